/*
 * Finds the product's installation folder through the platform's install libraries, builds its
 * debug folder from it, and normalises paths. GetKORAInstalledFolder answers from a cached copy
 * under g_cacheLock when the caller's buffer is large enough. Otherwise it loads both libraries
 * beside this module, has GetInstalledFolderW write into the caller's buffer, checks the
 * installation, and stores the result in the cache. GetKORADebugFolder asks it for the folder with
 * a MAX_PATH+1 buffer, appends "debug" and returns the full path from NormalizeFilePath.
 * Exceptions are turned into kNotInstalled.
 */
#include "kora/utilFile.h"

#include <windows.h>

#include <cwchar>
#include <mutex>

#include "CvCommon/OwnLibraries.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "KoraInstall.h"
#include "KoraStatus.h"
#include "KoraCodec/PlatformLog.h"

namespace ZelkinUtility {

namespace {

const wchar_t kModule[] = L"helperZKUtility";
const wchar_t kInstallLibrary[] = L"KoraInstall.dll";
const wchar_t kInstallerLibrary[] = L"KoraInstaller.dll";

using Kora::kBadArgument;
using Kora::kSuccess;
// Statuses of the installation-folder lookup alone.
constexpr int32_t kNoFunction = static_cast<int32_t>(0xE0190001);
constexpr int32_t kNotInstalled = static_cast<int32_t>(0xE012000C);
constexpr int32_t kBufferTooShort = static_cast<int32_t>(0xE012001B);
// The install library's own "buffer too short" status; it is reported to the caller as
// kBufferTooShort.
constexpr int32_t kLibraryBufferTooShort = static_cast<int32_t>(0x60FF001A);

// Guards g_installedFolder.
std::mutex g_cacheLock;
std::wstring g_installedFolder;

// The platform libraries come from our own folder only, never from the
// search path.
CvCommon::unique_hmodule LoadPlatformLibrary(const wchar_t* name) {
  // The module is released when the unique_hmodule goes, so the function pointers taken from it
  // are used only within GetKORAInstalledFolder.
  CvCommon::unique_hmodule module(CvCommon::OwnLibraries::LoadBesideThisModule(name));
  if (!module) KORA_LOG(kModule, 5) << L"load dll fail, file name=" << name;
  return module;
}

template <typename Fn>
Fn Function(const CvCommon::unique_hmodule& module, const char* name) {
  // A module that failed to load gives a null function, as does a name the module does not export.
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), name))) : nullptr;
}

}  // namespace

namespace Installation {

int32_t GetKORAInstalledFolder(wchar_t* buffer, uint32_t* length) {
  if (length == nullptr) {
    KORA_LOG(kModule, 5) << L"the parameter pLength can not be NULL";
    return kBadArgument;
  }
  try {
    {
      std::lock_guard<std::mutex> guard(g_cacheLock);
      if (!g_installedFolder.empty()) {
        // needed counts the terminator: a 20-character folder needs `*length` of at least 21.
        const uint32_t needed = static_cast<uint32_t>(g_installedFolder.size() + 1);
        if (buffer != nullptr && *length >= needed) {
          wmemcpy(buffer, g_installedFolder.c_str(), needed);
          *length = needed;
          return kSuccess;
        }
        // A buffer that is too small, or null, does not end the call: it goes on to the library
        // lookup, which answers for the caller's buffer.
        KORA_LOG(kModule, 3) << L"buffer is too short, actual size=" << *length << L", expect size=" << needed;
      }
    }

    const CvCommon::unique_hmodule install = LoadPlatformLibrary(kInstallLibrary);
    const CvCommon::unique_hmodule installer = LoadPlatformLibrary(kInstallerLibrary);
    auto getFolder = Function<PFN_GetInstalledFolderW>(install, "GetInstalledFolderW");
    auto isInstalled = Function<PFN_KORA_INST_IsPreviousKoraExist>(installer, "KORA_INST_IsPreviousKoraExist");
    if (getFolder == nullptr) {
      KORA_LOG(kModule, 5) << L"get function pointer fail, function name=" << L"IsInstalledKORA";
      return kNoFunction;
    }
    const int32_t status = getFolder(buffer, length);
    if (status == kLibraryBufferTooShort) {
      KORA_LOG(kModule, 3) << L"buffer is too short, expect size=" << *length;
      return kBufferTooShort;
    }
    // A missing KORA_INST_IsPreviousKoraExist is not an error; the installation check runs only
    // when the function was found.
    if (status < 0 || (isInstalled != nullptr && !isInstalled())) {
      KORA_LOG(kModule, 5) << L"can't find KORA installed folder!!";
      return kNotInstalled;
    }
    if (buffer != nullptr) {
      std::lock_guard<std::mutex> guard(g_cacheLock);
      // wcsnlen keeps the copy within the `*length` characters the caller's buffer holds.
      g_installedFolder.assign(buffer, wcsnlen(buffer, *length));
    }
    return kSuccess;
  } catch (...) {
    return kNotInstalled;
  }
}

}  // namespace Installation

int32_t GetKORADebugFolder(std::wstring& path) {
  try {
    wchar_t folder[MAX_PATH + 1] = {};
    // The buffer size goes in as `length`, so a folder of up to MAX_PATH characters plus its
    // terminator fits.
    uint32_t length = MAX_PATH + 1;
    const int32_t status = Installation::GetKORAInstalledFolder(folder, &length);
    if (status < 0) {
      KORA_LOG(kModule, 5) << L"GetKORABaseFolder() failed to get KoraInstallFolder! ret = " << status;
      return status;
    }
    std::wstring debug = folder;
    CvCommon::Path::AppendBackslash(debug);
    debug += L"debug";
    if (!File::NormalizeFilePath(debug, path)) return kNotInstalled;
    return kSuccess;
  } catch (...) {
    return kNotInstalled;
  }
}

namespace File {

bool NormalizeFilePath(const std::wstring& path, std::wstring& fullPath) {
  if (path.empty()) {
    KORA_LOG(kModule, 5) << L"The input path is empty.";
    return false;
  }
  // With a 0 buffer the call returns the size needed including the terminator, or 0 on failure.
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring result(needed, L'\0');
  const DWORD written = needed ? ::GetFullPathNameW(path.c_str(), needed, &result[0], nullptr) : 0;
  // On success the second call returns the characters written without the terminator, so anything
  // at or above needed counts as failure. The output is swapped in only on success.
  if (written == 0 || written >= needed) {
    KORA_LOG(kModule, 5) << L"Failed to normalize fullpath. LastError=" << ::GetLastError() << L", original path="
                         << path;
    return false;
  }
  result.resize(written);
  fullPath.swap(result);
  return true;
}

}  // namespace File
}  // namespace ZelkinUtility
