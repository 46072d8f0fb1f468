// Product paths, locale and the online help address.
//
// Every lookup falls back to its default; nothing throws.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace Frwk {
namespace Utility {

// The product's machine key, HKLM.
constexpr const wchar_t kProductKey[] = L"Software\\Corvane\\Peltra";
// The product version written into the help address.
constexpr const wchar_t kProductVersion[] = L"11.0";

// The online help address ("OLHURL") with OS, PID, Locale and FunID
// parameters; empty when "OLHURL" is missing.
std::wstring GetURL(const std::wstring& functionId);

// "LocaleName" of the platform's MISC key; "en-US" when missing.
std::wstring GetLocaleName();
// The locale of the current Windows session, falling back to the system
// locale through the language map; empty when the session is unknown.
std::wstring GetUserLocale();
// "CurrentSystemLocale" of the platform; 1033 when it cannot be read.
uint32_t GetSystemLocaleId();
// "localemap_<locale>".
std::wstring GetLocaleMapKey(const std::wstring& locale);
// The system's locale name for a language id, upper case; empty when none.
std::wstring LcidToLocaleName(uint32_t localeId);

// The full file name of `module` (null: the process's executable), however
// long; empty when the system has none.
std::wstring GetModulePath(HMODULE module);
// The folder of `module` (drive and directory, ending in "\"), however long;
// empty when its name is unknown.
std::wstring GetModuleFolder(HMODULE module);
std::wstring GetProcessFolder();

// A text value of the product key (native registry view).
std::wstring ReadProductString(const wchar_t* valueName, const wchar_t* defaultText);

}  // namespace Utility
}  // namespace Frwk
