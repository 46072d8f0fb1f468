// The service platform's installation and debug folders.
#pragma once

#include <cstdint>
#include <string>

namespace ZelkinUtility {

namespace Installation {
// The platform's installed folder into `buffer` (*length characters in, the
// characters with NUL out), through the platform's installation library
// (KoraInstall.dll) and installer library (KoraInstaller.dll), both loaded
// from this module's folder. The first folder found is cached for the
// process. Statuses: 0x20FF0000; 0xE0FF0007 no length; 0xE0190001 no
// installation library function; 0xE012000C not installed; 0xE012001B
// buffer too short.
int32_t GetKORAInstalledFolder(wchar_t* buffer, uint32_t* length);
}  // namespace Installation

// The installed folder + "\debug", as a full path.
int32_t GetKORADebugFolder(std::wstring& path);

namespace File {
// The full path of `path` (the system's full-path conversion); false for an
// empty path or a failed conversion.
bool NormalizeFilePath(const std::wstring& path, std::wstring& fullPath);
}  // namespace File

}  // namespace ZelkinUtility
