#include "FrwkCommon/Utility.h"

#include <cwchar>
#include <cstdlib>

#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "FrwkCommon/ZelkinRegistry.h"
#include "PeltraLanguageDetect.h"

namespace Frwk {
namespace Utility {

namespace {

constexpr uint32_t kUserProductId = 1700;
constexpr uint32_t kSystemProductId = 1;
constexpr uint32_t kDefaultSystemLocale = 1033;

uint32_t NativeView() {
  return CvCommon::Is64BitOS() ? CvCommon::Storage::kView64 : CvCommon::Storage::kViewProcess;
}

// Calls an LCIDToLocaleName-shaped export of a system library.
std::wstring LocaleNameFrom(const wchar_t* library, const char* function, uint32_t localeId) {
  using LcidToNameFn = int(WINAPI*)(LCID, LPWSTR, int, DWORD);
  // System folder only: a library planted beside the host is never picked up.
  CvCommon::unique_hmodule module(::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return std::wstring();
  auto convert = reinterpret_cast<LcidToNameFn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), function)));
  if (!convert) return std::wstring();
  wchar_t name[85] = {};
  const LANGID languageId = static_cast<LANGID>(localeId);
  if (convert(MAKELCID(languageId, SORT_DEFAULT), name, 85, 0) <= 0) return std::wstring();
  name[84] = L'\0';
  ::CharUpperBuffW(name, static_cast<DWORD>(wcslen(name)));
  return name;
}

}  // namespace

std::wstring GetLocaleName() {
  Storage::ZelkinRegistry misc(kUserProductId);
  misc.Open(L"MISC");
  return misc.ReadString(L"LocaleName", L"en-US");
}

std::wstring GetUserLocale() {
  using ProcessIdToSessionIdFn = BOOL(WINAPI*)(DWORD, DWORD*);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto toSession = kernel32 ? reinterpret_cast<ProcessIdToSessionIdFn>(reinterpret_cast<void*>(
                                  ::GetProcAddress(kernel32, "ProcessIdToSessionId")))
                            : nullptr;
  DWORD session = 0xFFFFFFFF;
  if (!toSession || !toSession(::GetCurrentProcessId(), &session)) return std::wstring();

  Storage::ZelkinRegistry sessionKey(kUserProductId);
  sessionKey.Open((L"MISC\\Session" + std::to_wstring(session)).c_str());
  std::wstring locale = sessionKey.ReadString(L"LocaleName", L"");
  if (!locale.empty()) return locale;

  if (!GetLocalCode(static_cast<int>(GetSystemLocaleId()), locale, std::wstring()) || locale.empty()) {
    locale = L"en-US";
  }
  return locale;
}

uint32_t GetSystemLocaleId() {
  Storage::ZelkinRegistry system(kSystemProductId);
  system.Open(L"SystemLocale");
  return system.ReadCurrentSystemLocale(kDefaultSystemLocale);
}

std::wstring GetLocaleMapKey(const std::wstring& locale) {
  return CvCommon::String::Format(L"%s_%s", L"localemap", locale.c_str());
}

std::wstring LcidToLocaleName(uint32_t localeId) {
  std::wstring name = LocaleNameFrom(L"kernel32.dll", "LCIDToLocaleName", localeId);
  if (name.empty()) name = LocaleNameFrom(L"nlsdl.dll", "DownlevelLCIDToLocaleName", localeId);
  return name;
}

std::wstring GetModulePath(HMODULE module) {
  // No Windows path is longer than 32,767 characters.
  constexpr size_t kLongestPath = 32768;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD capacity = static_cast<DWORD>(path.size());
    const DWORD length = ::GetModuleFileNameW(module, &path[0], capacity);
    if (length == 0) return std::wstring();
    if (length < capacity) {  // the whole name and its terminator fitted
      path.resize(length);
      return path;
    }
    if (path.size() >= kLongestPath) return std::wstring();
    path.resize(path.size() * 2);
  }
}

std::wstring GetModuleFolder(HMODULE module) {
  const std::wstring path = GetModulePath(module);
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring GetProcessFolder() { return GetModuleFolder(nullptr); }

std::wstring ReadProductString(const wchar_t* valueName, const wchar_t* defaultText) {
  return CvCommon::Storage::RegReadString(kProductKey, valueName, defaultText, NativeView());
}

}  // namespace Utility
}  // namespace Frwk
