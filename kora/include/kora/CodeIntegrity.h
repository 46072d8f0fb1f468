// Code integrity of the binaries the product client helper trusts.
//
// The installation records a SHA-256 digest of each binary it installs in
// HKLM "SOFTWARE\Corvane\Peltra\CodeIntegrity" (64-bit view): one REG_SZ
// value per file, named by the file's name ("Tessaly.dll", "KoraCli.dll"),
// holding 64 lowercase hexadecimal digits. Only administrators can write
// below HKLM\SOFTWARE, so a user who can replace a file cannot also bless it.
// The check reads the file that is loaded and compares; a missing digest, an
// unreadable file or any changed byte fails it.
#pragma once

#include <windows.h>

#include <string>

namespace Kora {
namespace CodeIntegrity {

constexpr wchar_t kDigestKey[] = L"SOFTWARE\\Corvane\\Peltra\\CodeIntegrity";

// The SHA-256 digest of the file at `path` as 64 lowercase hexadecimal
// digits; false when the file cannot be read or hashed.
bool FileDigest(const std::wstring& path, std::wstring& digest);

// True when the file at `path` has the digest recorded for its file name.
// Logs (platform log, severity 5) why a file fails.
bool VerifyFile(const std::wstring& path);

// The installation step: records the digest of the file at `path` under its
// file name. Needs write access to the key (an administrator).
bool RecordFile(const std::wstring& path);

// The full path of the module that holds this code (the library or program
// the product client helper is linked into).
std::wstring OwnModulePath();

// Verifies this code's own module and the client library (`clientPath`).
// A module image cannot change while it is loaded, so a pass is remembered
// for the process; a failure is checked again on the next call.
bool VerifyClientBinaries(const std::wstring& clientPath);

}  // namespace CodeIntegrity
}  // namespace Kora
