/*
 * Encrypts or decrypts a buffer with a key derived from a password. Protect uses the given
 * password, or the default one read from the 64-bit registry view. It hashes that password with
 * MD5 under a verify-only CryptoAPI context, derives a 128-bit RC4 key, and runs the data through
 * CryptEncrypt or CryptDecrypt in pieces of at most 1000 bytes. Each failed step is logged at
 * severity 5 and yields false, and progress goes out at severity 2. The context, hash and key are
 * held by owners whose close failures are logged without changing the result.
 */
#include "KoraCodec/KoraDataCrypto.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <new>
#include <string>

#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "KoraCodec/PlatformLog.h"

namespace Kora {
namespace KoraDataCrypto {

namespace {

const wchar_t kModule[] = L"Util COMMON";
constexpr DWORD kPiece = 1000;
// The work buffer is 8 bytes larger than a piece, leaving room for whatever the final encrypt call
// may add.
constexpr DWORD kWorkBuffer = 1008;

std::wstring SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  CvCommon::unique_hlocal owner(text);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
  return message;
}

// Logs a failed step as two lines at severity 5; returns false.
bool Fail(const wchar_t* step, DWORD error = ::GetLastError()) {
  KORA_LOG(kModule, 5) << L"KoraDataCrypto error. " << step;
  KORA_LOG(kModule, 5) << L"error(" << static_cast<uint32_t>(error) << L"). Msg = \"" << SystemMessage(error) << L"\"";
  return false;
}

void Progress(const wchar_t* step) { KORA_LOG(kModule, 2) << step; }

// The clean-up calls: failures are logged, results are not changed.
void HashNotDestroyed() { Fail(L"Error during CryptDestroyHash"); }
void KeyNotDestroyed() { Fail(L"Error during CryptDestroyKey"); }
void ContextNotReleased() { Fail(L"Error during CryptReleaseContext"); }
using CvCommon::handle_traits::report_close_failure;
using HashOwner = CvCommon::unique_any<report_close_failure<CvCommon::handle_traits::crypt_hash, HashNotDestroyed>>;
using KeyOwner = CvCommon::unique_any<report_close_failure<CvCommon::handle_traits::crypt_key, KeyNotDestroyed>>;
using ContextOwner =
    CvCommon::unique_any<report_close_failure<CvCommon::handle_traits::crypt_prov, ContextNotReleased>>;

bool ReadDefaultPassword(std::string& password) {
  uint32_t error = 0;
  const std::wstring text = CvCommon::Storage::RegReadString(kPasswordKey, kPasswordValue, L"",
                                                             CvCommon::Storage::kView64, &error);
  // An empty value counts as not configured, and the registry error is logged with it.
  if (text.empty()) {
    KORA_LOG(kModule, 5) << L"KoraDataCrypto error. The data protection key is not configured ("
                         << kPasswordKey << L"\\" << kPasswordValue << L", error " << error << L").";
    return false;
  }
  return CvCommon::String::WideToMultiByte(text, CP_ACP, password);
}

}  // namespace

bool Protect(int mode, const char* password, const uint8_t* data, uint32_t length,
             boost::shared_array<uint8_t>& output, uint32_t& outputLength) {
  output.reset();
  outputLength = 0;
  // A null data pointer is accepted only together with a zero length.
  if (data == nullptr && length != 0) return false;
  try {
    std::string secret;
    if (password != nullptr) {
      secret = password;
    } else if (!ReadDefaultPassword(secret)) {
      return false;
    }

    ContextOwner context;
    if (!::CryptAcquireContextW(context.put(), nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
      return Fail(L"Error during CryptAcquireContext!");
    }
    Progress(L"A cryptographic provider has been acquired.");
    KeyOwner key;
    {
      // The hash lives only in this block and is released once the key has been derived from it.
      HashOwner hash;
      if (!::CryptCreateHash(context.get(), CALG_MD5, 0, 0, hash.put())) return Fail(L"Error during CryptCreateHash!");
      Progress(L"A hash object has been created.");
      if (!::CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()),
                           0)) {
        return Fail(L"Error during CryptHashData.");
      }
      Progress(L"The password has been added to the hash.");
      if (!::CryptDeriveKey(context.get(), CALG_RC4, hash.get(), 128u << 16, key.put())) {
        return Fail(L"Error during CryptDeriveKey!");
      }
      Progress(L"An encryption key is derived from the password hash.");
    }

    DWORD capacity = length;
    if (mode == kEncrypt) {
      DWORD size = 0;
      // With a null buffer this call only reports the size the final step adds.
      if (!::CryptEncrypt(key.get(), 0, TRUE, 0, nullptr, &size, 0)) {
        return Fail(L"Error during CryptEncrypt - count crypto size.");
      }
      capacity = length + size;  // a stream cipher adds nothing, a block cipher at most one block
    }
    // Empty input still gets a 1-byte allocation, so the result is never null on success.
    boost::shared_array<uint8_t> result(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    if (!result) return Fail(L"Out of memory.", ERROR_NOT_ENOUGH_MEMORY);
    Progress(L"Memory has been allocated for output buffer.");
    uint8_t work[kWorkBuffer];
    Progress(L"Memory has been allocated for the buffer.");

    DWORD produced = 0;
    DWORD offset = 0;
    // The do-while runs once even for empty input, so a final call is always made. A length of
    // 2500 gives pieces of 1000, 1000 and 500, and only the last is marked final.
    do {
      const DWORD piece = length - offset > kPiece ? kPiece : length - offset;
      const BOOL final = length - offset <= kPiece;
      if (piece) memcpy(work, data + offset, piece);
      DWORD size = piece;
      const BOOL ok = mode == kEncrypt ? ::CryptEncrypt(key.get(), 0, final, 0, work, &size, kWorkBuffer)
                                       : ::CryptDecrypt(key.get(), 0, final, 0, work, &size);
      if (!ok) return Fail(mode == kEncrypt ? L"Error during CryptEncrypt." : L"Error during CryptDecrypt.");
      // The bound is checked before copying, so the output buffer is never overrun.
      if (produced + size > capacity) {
        KORA_LOG(kModule, 5) << L"KoraDataCrypto error. Output buffer is not enough.";
        return false;
      }
      memcpy(result.get() + produced, work, size);
      produced += size;
      offset += piece;
    } while (offset < length);

    // The output parameters are set only on success.
    output = result;
    outputLength = produced;
    return true;
  } catch (...) {
    // Any exception, including those from copying the password or reading the registry, is
    // reported as out of memory.
    return Fail(L"Out of memory.", ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace KoraDataCrypto
}  // namespace Kora
