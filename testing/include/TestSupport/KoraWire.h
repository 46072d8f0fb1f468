// Raw requests to the Kora service over its pipe protocol, for tests and
// the attacker program: what a client library would send, or what one that
// is not ours could.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KoraCli.h"
#include "KoraDataHandleWrapper.h"

namespace TestSupport {

// Sends `request` on `pipe` (opened with KoraProtocol::OpenPipe) and reads
// the reply: its status, or -1 when the exchange failed.
int32_t RawRequest(HANDLE pipe, KORA_DATA_HANDLE request, Kora::KORA_DataHandleWrapper& reply, DWORD timeoutMs = 10000);

// The handshake's two steps, taken apart.
int32_t RawChallenge(HANDLE pipe, std::vector<uint8_t>& serverNonce);
int32_t RawInit(HANDLE pipe, const std::vector<uint8_t>& clientNonce, const std::vector<uint8_t>& mac,
                std::string* clientId = nullptr);
// The MAC a client makes with `encrypt` for the two nonces.
std::vector<uint8_t> HandshakeMacWith(KORA_ENCRYPT_CALLBACK encrypt, const std::vector<uint8_t>& serverNonce,
                                      const std::vector<uint8_t>& clientNonce);
// A whole handshake on `pipe`; the client ID on success.
int32_t RawHandshake(HANDLE pipe, KORA_ENCRYPT_CALLBACK encrypt, std::string& clientId);

}  // namespace TestSupport
