// The handshake: a challenge per connection, answered with a MAC that only a
// client that can use the platform's data protection can make.
#include <cstring>

#include "Handlers.h"
#include "KoraProtocol/Handshake.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "ServiceLog.h"
#include "Sessions.h"
#include "KoraCodec/KoraDataCrypto.h"

namespace KoraService {

namespace {

using namespace KoraProtocol;
using namespace Kora;

// Serves both handshake steps on one connection: Challenge stores a fresh server nonce in the
// caller's challenge, and Init consumes it, checks the client's MAC against one the service
// computes, and only then registers a client.
class HandshakeHandler final : public IHandler {
 public:
  explicit HandshakeHandler(Sessions& sessions) : m_sessions(sessions) {}

  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override {
    uint32_t operation = 0;
    KORA_Msg_GetNameID(request, &operation);
    // Every operation other than kOpChallenge is treated as Init.
    return operation == kOpChallenge ? Challenge(caller, reply) : Init(caller, request, reply);
  }

 private:
  int32_t Challenge(Caller& caller, KORA_DATA_HANDLE reply) {
    caller.challenge.assign(kNonceBytes, 0);
    // On failure the challenge is cleared, so a later Init finds no nonce and is refused rather
    // than checked against zeros.
    if (!RandomBytes(caller.challenge.data(), kNonceBytes)) {
      caller.challenge.clear();
      return kFail;
    }
    KORA_Msg_PutBinary(reply, Name::kServerNonce, caller.challenge.data(), kNonceBytes);
    return kSuccess;
  }

  int32_t Init(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
    // The challenge answers one Init, right or wrong.
    std::vector<uint8_t> serverNonce;
    // Swapping empties the connection's challenge before any check, so each nonce serves at most
    // one Init and a repeated answer finds nothing.
    serverNonce.swap(caller.challenge);
    uint8_t clientNonce[kNonceBytes], mac[kMacBytes], expected[kMacBytes];
    if (serverNonce.size() != kNonceBytes) return Refuse(caller, L"no challenge was asked for on this connection");
    if (!RecordAt(request, Name::kClientNonce, clientNonce, kNonceBytes) || !RecordAt(request, Name::kMac, mac, kMacBytes)) {
      return Refuse(caller, L"the answer is incomplete");
    }
    const std::vector<uint8_t> input = HandshakeInput(serverNonce.data(), clientNonce);
    boost::shared_array<uint8_t> protectedBytes;
    uint32_t protectedLength = 0;
    // The service protects the same handshake input itself, with the platform's data protection
    // and no extra entropy, and derives the expected MAC from those protected bytes and both
    // nonces.
    if (!KoraDataCrypto::Protect(KoraDataCrypto::kEncrypt, nullptr, input.data(), static_cast<uint32_t>(input.size()),
                                 protectedBytes, protectedLength)) {
      return Refuse(caller, L"the platform's data protection is not available to the service");
    }
    const std::vector<uint8_t> material(protectedBytes.get(), protectedBytes.get() + protectedLength);
    if (!HandshakeMac(material, serverNonce.data(), clientNonce, expected) || !SameMac(mac, expected, kMacBytes)) {
      return Refuse(caller, L"the MAC is wrong");
    }
    std::string client;
    // AddClient fills `client` with the new ID; a negative status is returned as it is, with no ID
    // in the reply.
    const int32_t status = m_sessions.AddClient(caller.peer, client);
    if (status < 0) {
      Log(L"process %u: no room for another client", caller.peer.processId);
      return status;
    }
    static const wchar_t kLine[] = L"client %hs: process %u, user %ls";
    LogRated(kLine, caller.peer.processId, kLine, client.c_str(), caller.peer.processId, caller.peer.userSid.c_str());
    KORA_Msg_PutString(reply, Name::kClientId, client.c_str(), static_cast<uint32_t>(client.size()));
    return kSuccess;
  }

  int32_t Refuse(const Caller& caller, const wchar_t* why) {
    static const wchar_t kLine[] = L"handshake of process %u (%ls) refused: %ls";
    LogRated(kLine, caller.peer.processId, kLine, caller.peer.processId, caller.peer.image.c_str(), why);
    // Every refusal returns kRefused without setting drop, so the connection stays open and may
    // ask for a new challenge.
    return kRefused;
  }

  Sessions& m_sessions;
};

}  // namespace

std::unique_ptr<IHandler> MakeHandshakeHandler(Sessions& sessions) {
  return std::unique_ptr<IHandler>(new HandshakeHandler(sessions));
}

}  // namespace KoraService
