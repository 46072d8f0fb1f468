// Symmetric protection of a buffer with a password (MD5 of the password,
// an RC4 key derived from it, CryptoAPI's Enhanced provider), in pieces of
// at most 1,000 bytes. Keeps no state; any thread may call it.
#pragma once

#include <boost/shared_array.hpp>

#include <cstdint>

namespace Kora {
namespace KoraDataCrypto {

enum Mode { kDecrypt = 0, kEncrypt = 1 };

// The registry setting that holds the default password, written by the
// installation: HKLM "Software\Corvane\Zelkin", value "DataProtectionKey".
constexpr const wchar_t kPasswordKey[] = L"Software\\Corvane\\Zelkin";
constexpr const wchar_t kPasswordValue[] = L"DataProtectionKey";

// Encrypts or decrypts `data`. `password` null: the default password from
// the setting above (protection fails, with a log line, when it is
// missing). False, with `output` empty, on any failure.
bool Protect(int mode, const char* password, const uint8_t* data, uint32_t length,
             boost::shared_array<uint8_t>& output, uint32_t& outputLength);

}  // namespace KoraDataCrypto
}  // namespace Kora
