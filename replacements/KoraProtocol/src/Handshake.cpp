/*
 * Carries out the handshake's cryptography through the Windows CNG (BCrypt) API. Digest opens a
 * SHA-256 provider, as a plain hash when no key is given or as HMAC when one is. It hashes its
 * parts in order and writes 32 bytes. Sha256 and HandshakeMac both go through Digest. HandshakeMac
 * first turns the material into a 32-byte key, then computes the HMAC of the label and both
 * nonces, and wipes the key. RandomBytes draws from the system-preferred generator, and SameMac
 * compares without stopping early.
 */
#include "KoraProtocol/Handshake.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "CvCommon/UniqueHandle.h"

namespace KoraProtocol {

namespace {

// Hashed without its terminating NUL. Both ends must use the same text, or no MAC will match.
const char kLabel[] = "KoraService handshake v1";

bool Digest(const uint8_t* key, size_t keySize, const std::vector<std::pair<const uint8_t*, size_t>>& parts,
            uint8_t out[32]) {
  CvCommon::unique_bcrypt_algorithm algorithm;
  CvCommon::unique_bcrypt_hash hash;
  // A null key gives a plain SHA-256. With the HMAC flag, the key goes to BCryptCreateHash.
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)) ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, const_cast<uint8_t*>(key),
                                         static_cast<ULONG>(keySize), 0))) {
    return false;
  }
  // The parts are hashed one after another, so the result is that of their concatenation.
  for (const auto& part : parts) {
    if (!BCRYPT_SUCCESS(
            ::BCryptHashData(hash.get(), const_cast<uint8_t*>(part.first), static_cast<ULONG>(part.second), 0))) {
      return false;
    }
  }
  // Always 32 bytes, the SHA-256 digest size; `out` must hold that many.
  return BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), out, 32, 0));
}

}  // namespace

bool RandomBytes(uint8_t* bytes, size_t count) {
  return BCRYPT_SUCCESS(
      ::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]) {
  return Digest(nullptr, 0, {{data, size}}, digest);
}

std::vector<uint8_t> HandshakeInput(const uint8_t serverNonce[kNonceBytes], const uint8_t clientNonce[kNonceBytes]) {
  std::vector<uint8_t> input(2 * kNonceBytes);
  memcpy(input.data(), serverNonce, kNonceBytes);
  memcpy(input.data() + kNonceBytes, clientNonce, kNonceBytes);
  return input;
}

bool HandshakeMac(const std::vector<uint8_t>& material, const uint8_t serverNonce[kNonceBytes],
                  const uint8_t clientNonce[kNonceBytes], uint8_t mac[kMacBytes]) {
  // Empty material fails outright instead of producing a key from nothing.
  if (material.empty()) return false;
  uint8_t key[32];
  if (!Sha256(material.data(), material.size(), key)) return false;
  const bool made = Digest(key, sizeof(key),
                           {{reinterpret_cast<const uint8_t*>(kLabel), sizeof(kLabel) - 1},
                            {serverNonce, kNonceBytes},
                            {clientNonce, kNonceBytes}},
                           mac);
  ::SecureZeroMemory(key, sizeof(key));
  return made;
}

bool SameMac(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t difference = 0;
  // ORing each XOR collects any difference. The loop always runs the full length, so its time does
  // not depend on where the bytes differ.
  for (size_t i = 0; i < size; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace KoraProtocol
