// The helper factory: tb_newHelper and tb_deleteHelper.
#include <windows.h>

#include <new>

#include "CvCommon/DebugLog.h"
#include "LogManager.h"
#include "Module.h"
#include "Tessaly/Interfaces.h"

using namespace Tessaly;

namespace {

// Makes the object for `type`; null for types this build cannot make.
void* MakeHelper(uint32_t type) {
  switch (type) {
    case kLogManager:
      return static_cast<ILogManager*>(new (std::nothrow) CLogManager());
    case kURLRating:
    case kMsgComm:
    case kResourceLoader:
    case kConfig:
      CV_TRACE(CvCommon::LogLevel::kError, L"tb_newHelper: interface type %u is not available", type);
      return nullptr;
    default:
      CV_TRACE(CvCommon::LogLevel::kError, L"tb_newHelper: unknown interface type %u", type);
      return nullptr;
  }
}

void FreeHelper(uint32_t type, void* helper) {
  switch (type) {
    case kLogManager:
      delete static_cast<ILogManager*>(helper);
      break;
    default:
      // Types this build never makes: a non-null pointer is not ours to free.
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
