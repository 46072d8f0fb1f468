/*
 * Reads values from the toolbar's HKLM key. ReadToolbarValue opens the key and runs one read,
 * returning the caller's default, with an [INFO] line, when either step throws a Storage
 * exception. The public readers wrap it in a catch-all, so they never throw.
 * ReadToolbarDwordQuietly uses the Win32 calls directly and logs nothing. All of them open the
 * view NativeRegistryView picks.
 */
#include "ToolbarRegistry.h"

#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "CvCommon/UniqueHandle.h"
#include "Module.h"

namespace Tessaly {

namespace {

// Opens the toolbar key and runs `read` on it; the default when either step
// throws, with the [INFO] line that names the failing step.
template <typename T, typename Read>
T ReadToolbarValue(const wchar_t* valueName, T defaultValue, Read read) {
  CvCommon::Storage::Registry registry;
  try {
    CvCommon::Storage::OpenLocalMachine(registry, kToolbarKey, NativeRegistryView());
  } catch (CvCommon::Storage::Exception* e) {
    // The exception is thrown as a pointer; owned holds it while its code is logged.
    auto owned = CvCommon::Adopt(e);
    CV_LOG_STREAM(kLogModule, kInfo) << L"Open HKEY_LOCAL_MACHINE" << kToolbarKey
                                     << L" failed!Error code is " << owned->Code();
    return defaultValue;
  }
  try {
    return read(registry);
  } catch (CvCommon::Storage::Exception* e) {
    auto owned = CvCommon::Adopt(e);
    CV_LOG_STREAM(kLogModule, kInfo) << L"Query value to HKEY_LOCAL_MACHINE" << kToolbarKey << L"\\"
                                     << (valueName ? valueName : L"") << L" failed!Error code is "
                                     << owned->Code();
    return defaultValue;
  }
}

}  // namespace

uint32_t NativeRegistryView() {
  return CvCommon::Is64BitOS() ? CvCommon::Storage::kView64 : CvCommon::Storage::kViewProcess;
}

uint32_t ReadToolbarDword(const wchar_t* valueName, uint32_t defaultValue) {
  try {
    return ReadToolbarValue<uint32_t>(valueName, defaultValue, [&](CvCommon::Storage::Registry& r) {
      return r.ReadDWord(valueName, defaultValue);
    });
  } catch (...) {
    return defaultValue;
  }
}

uint32_t ReadToolbarDwordQuietly(const wchar_t* valueName, uint32_t defaultValue) {
  // KEY_WOW64_64KEY only on a 64-bit system; 0 opens the process's own view, as kViewProcess does.
  const REGSAM view = NativeRegistryView() == CvCommon::Storage::kView64 ? KEY_WOW64_64KEY : 0;
  CvCommon::unique_hkey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kToolbarKey, 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) {
    return defaultValue;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  // A REG_DWORD stored with fewer than 4 bytes still succeeds with a smaller size; the size test
  // rejects it.
  if (::RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return defaultValue;
  }
  return value;
}

std::wstring ReadToolbarString(const wchar_t* valueName, const wchar_t* defaultText) {
  try {
    // A null default becomes empty text for the failure paths, while ReadString still gets the raw
    // pointer.
    const std::wstring fallback = defaultText ? defaultText : L"";
    return ReadToolbarValue<std::wstring>(valueName, fallback, [&](CvCommon::Storage::Registry& r) {
      return r.ReadString(valueName, defaultText);
    });
  } catch (...) {
    // Building the string can itself throw, for example bad_alloc; then an empty string is
    // returned.
    try {
      return defaultText ? defaultText : L"";
    } catch (...) {
      return std::wstring();
    }
  }
}

}  // namespace Tessaly
