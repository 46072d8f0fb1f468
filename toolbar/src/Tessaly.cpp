// The helper factory (tb_newHelper, tb_deleteHelper) and its side of
// module unload (Factory.h).
#include <windows.h>

#include <cstdint>
#include <new>

#include "CvCommon/DebugLog.h"
#include "Config.h"
#include "Factory.h"
#include "LogManager.h"
#include "Mail.h"
#include "Module.h"
#include "MsgComm.h"
#include "ResourceLoader.h"
#include "Tessaly/Interfaces.h"
#include "URLRating.h"

using namespace Tessaly;

namespace {

// Makes the object for `type`; null for types this build cannot make.
void* MakeHelper(uint32_t type) {
  switch (type) {
    case kMsgComm:
      return static_cast<IMsgComm*>(new (std::nothrow) CMsgComm());
    case kResourceLoader:
      return static_cast<IResourceLoader*>(new (std::nothrow) CResourceLoader());
    case kConfig:
      return static_cast<IConfig*>(new (std::nothrow) CConfig());
    case kLogManager:
      return static_cast<ILogManager*>(new (std::nothrow) CLogManager());
    case kURLRating:
      return static_cast<IURLRating*>(new (std::nothrow) CURLRatingCVufe());
    default:
      CV_TRACE(CvCommon::LogLevel::kError, L"tb_newHelper: unknown interface type %u", type);
      return nullptr;
  }
}

// Frees as the table of types says: the stateless types as their concrete
// class, the loader after its strings, the log manager through its
// destructor. Pointers of unknown types are not ours to free.
void FreeHelper(uint32_t type, void* helper) {
  switch (type) {
    case kMsgComm:
      delete static_cast<CMsgComm*>(static_cast<IMsgComm*>(helper));
      break;
    case kResourceLoader:
      if (helper != nullptr) {
        CResourceLoader* loader = static_cast<CResourceLoader*>(static_cast<IResourceLoader*>(helper));
        loader->ReleaseStrings();
        delete loader;
      }
      break;
    case kConfig:
      delete static_cast<CConfig*>(static_cast<IConfig*>(helper));
      break;
    case kLogManager:
      delete static_cast<ILogManager*>(helper);
      break;
    case kURLRating:
      delete static_cast<CURLRatingCVufe*>(static_cast<IURLRating*>(helper));
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" void* tb_newHelper(uint32_t type) {
  IncrementInstanceCount();
  try {
    return MakeHelper(type);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void tb_deleteHelper(uint32_t type, void* helper) {
  try {
    FreeHelper(type, helper);
  } catch (...) {
  }
  if (DecrementInstanceCount() <= 0) ReleaseToolbarClientHelper();
}

namespace Tessaly {

void DeleteHelperAtUnload(uint32_t type, void* helper, bool processEnding) {
  FreeHelper(type, helper);
  if (DecrementInstanceCount() > 0 || processEnding) return;
  // A mail under way on another thread (the host unloads the library while
  // still calling it) may need the loader lock we hold: then the helper is
  // left as it is rather than waited for.
  ReleaseToolbarClientHelperUnlessMailing();
}

void DeleteHelperWithoutWaiting(uint32_t type, void* helper) {
  try {
    FreeHelper(type, helper);
  } catch (...) {
  }
  if (DecrementInstanceCount() <= 0) ReleaseToolbarClientHelperUnlessMailing();
}

}  // namespace Tessaly
