// The handshake's cryptography (see Wire.h for the exchange).
//
// The client proves that it can use the platform's data protection (the
// encrypt callback its caller gave KORA_CLI_InitWithPrepare) on a challenge
// the service chose: material = protect(server nonce || client nonce);
// key = SHA-256(material); MAC = HMAC-SHA-256(key, label || server nonce ||
// client nonce). The service computes the same from its own protection and
// compares. The MAC reveals nothing of the protection's output (a stream
// cipher's keystream, when the protection is one), a server nonce is used
// for one Init only, and the client nonce keeps a client from being made to
// sign a value of the server's choosing alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KoraProtocol/Wire.h"

namespace KoraProtocol {

// Fills `bytes` from the system's random number generator; false when it fails.
bool RandomBytes(uint8_t* bytes, size_t count);

bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]);

// server nonce || client nonce: what the data protection is applied to.
std::vector<uint8_t> HandshakeInput(const uint8_t serverNonce[kNonceBytes], const uint8_t clientNonce[kNonceBytes]);

// The MAC for the two nonces from the protected material (above).
bool HandshakeMac(const std::vector<uint8_t>& material, const uint8_t serverNonce[kNonceBytes],
                  const uint8_t clientNonce[kNonceBytes], uint8_t mac[kMacBytes]);

// Compares two MACs in time that does not depend on where they differ.
bool SameMac(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace KoraProtocol
