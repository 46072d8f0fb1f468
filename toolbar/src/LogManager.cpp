#include "LogManager.h"

#include "CvCommon/DebugLog.h"
#include "Module.h"

namespace Tessaly {

CLogManager::CLogManager() {
  const Folders& folders = ModuleFolders();
  CvCommon::RunLoadTimeLogSetup(folders.toolbar, folders.components, kLogModule);
}

CLogManager::~CLogManager() { CvCommon::TheDebugLog().Uninitialize(); }

}  // namespace Tessaly
