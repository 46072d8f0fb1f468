// The platform's installation record, shared by both libraries.
#pragma once

#include <string>

namespace KoraInstall {
constexpr const wchar_t kRecordKey[] = L"Software\\Corvane\\Zelkin";
constexpr const wchar_t kRecordValue[] = L"InstallPath";
// The recorded folder; empty when none.
std::wstring RecordedFolder();
}  // namespace KoraInstall
