#include "kora/CodeIntegrity.h"

#include <wincrypt.h>

#include <atomic>
#include <vector>

#include "CvCommon/UniqueHandle.h"
#include "KoraCodec/PlatformLog.h"

namespace Kora {
namespace CodeIntegrity {

namespace {

const wchar_t kModule[] = L"Client Helper ClientLib";
constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kSha256Bytes = 32;
constexpr DWORD kDigestChars = kSha256Bytes * 2;

std::wstring FileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool ReadRecordedDigest(const std::wstring& name, std::wstring& digest) {
  CvCommon::unique_hkey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDigestKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS) {
    return false;
  }
  wchar_t text[kDigestChars + 2] = {};
  DWORD type = 0, size = sizeof(text) - sizeof(wchar_t);
  if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  digest.assign(text, size / sizeof(wchar_t));
  while (!digest.empty() && digest.back() == L'\0') digest.pop_back();
  return true;
}

bool EqualDigests(const std::wstring& a, const std::wstring& b) {
  if (a.size() != kDigestChars || b.size() != kDigestChars) return false;
  wchar_t difference = 0;  // no early exit: the time taken says nothing about the digest
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<wchar_t>(::towlower(a[i]) ^ ::towlower(b[i]));
  return difference == 0;
}

}  // namespace

bool FileDigest(const std::wstring& path, std::wstring& digest) {
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return false;
  CvCommon::unique_hcryptprov provider;
  CvCommon::unique_hcrypthash hash;
  if (!::CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
      !::CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, hash.put())) {
    return false;
  }
  std::vector<BYTE> chunk(kChunk);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk.data(), kChunk, &read, nullptr)) return false;
    if (read == 0) break;
    if (!::CryptHashData(hash.get(), chunk.data(), read, 0)) return false;
  }
  BYTE value[kSha256Bytes] = {};
  DWORD size = sizeof(value);
  if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, value, &size, 0) || size != kSha256Bytes) return false;
  static const wchar_t kHex[] = L"0123456789abcdef";
  digest.clear();
  for (BYTE b : value) {
    digest.push_back(kHex[b >> 4]);
    digest.push_back(kHex[b & 0xF]);
  }
  return true;
}

bool VerifyFile(const std::wstring& path) {
  std::wstring recorded, actual;
  if (!ReadRecordedDigest(FileName(path), recorded)) {
    KORA_LOG(kModule, 5) << L"code integrity: no digest recorded for " << path;
    return false;
  }
  if (!FileDigest(path, actual)) {
    KORA_LOG(kModule, 5) << L"code integrity: cannot read " << path << L", err=" << ::GetLastError();
    return false;
  }
  if (!EqualDigests(recorded, actual)) {
    KORA_LOG(kModule, 5) << L"code integrity: " << path << L" does not match its recorded digest";
    return false;
  }
  return true;
}

bool RecordFile(const std::wstring& path) {
  std::wstring digest;
  if (!FileDigest(path, digest)) return false;
  CvCommon::unique_hkey key;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDigestKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring name = FileName(path);
  return ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(digest.c_str()),
                          static_cast<DWORD>((digest.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring OwnModulePath() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const wchar_t*>(&OwnModulePath), &self)) {
    return std::wstring();
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

bool VerifyClientBinaries(const std::wstring& clientPath) {
  static std::atomic<bool> s_bVerified{false};
  if (s_bVerified.load(std::memory_order_acquire)) return true;
  const std::wstring own = OwnModulePath();
  if (own.empty() || clientPath.empty()) {
    KORA_LOG(kModule, 5) << L"code integrity: module path unknown";
    return false;
  }
  if (!VerifyFile(own) || !VerifyFile(clientPath)) return false;
  s_bVerified.store(true, std::memory_order_release);
  return true;
}

}  // namespace CodeIntegrity
}  // namespace Kora
