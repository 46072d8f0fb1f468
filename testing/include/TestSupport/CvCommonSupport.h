// Test helpers over the common library.
#pragma once

#include <string>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Exception.h"

namespace TestSupport {

// Runs `f`; the code of the storage exception it throws (0 when none). The
// exception is deleted.
template <typename F>
uint32_t StorageCodeOf(F f) {
  try {
    f();
  } catch (CvCommon::Storage::Exception* e) {
    auto owned = CvCommon::Adopt(e);
    return owned->Code();
  }
  return 0;
}

// Switches the process's debug log on: writes "<folder>\components\cvdbg.ini"
// (both session sections, Enable=1, the given level, LogFolder=<folder>),
// copies CvDbgLog.dll beside it and initializes the log for `module`. The
// lines then go to "<folder>\pcc<module>.log". True when the log started.
bool StartDebugLog(const std::wstring& folder, const wchar_t* module, const char* level = "0x111");

}  // namespace TestSupport
