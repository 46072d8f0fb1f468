#include "TestSupport/KoraWire.h"

#include "KoraProtocol/Channel.h"
#include "KoraProtocol/Handshake.h"
#include "KoraProtocol/Wire.h"

namespace TestSupport {

using namespace KoraProtocol;

int32_t RawRequest(HANDLE pipe, KORA_DATA_HANDLE request, Kora::KORA_DataHandleWrapper& reply, DWORD timeoutMs) {
  if (Exchange(pipe, request, reply.Put(), timeoutMs) != Io::kOk) return -1;
  int32_t status = -1;
  KORA_Msg_GetInt32At(reply.Get(), Name::kStatus, 0, &status);
  return status;
}

int32_t RawChallenge(HANDLE pipe, std::vector<uint8_t>& serverNonce) {
  Kora::KORA_DataHandleWrapper request(kOpChallenge), reply;
  const int32_t status = RawRequest(pipe, request.Get(), reply);
  serverNonce.assign(kNonceBytes, 0);
  uint32_t length = 0;
  if (KORA_Msg_GetBinaryAt(reply.Get(), Name::kServerNonce, 0, serverNonce.data(), kNonceBytes, &length) < 0 ||
      length != kNonceBytes) {
    serverNonce.clear();
  }
  return status;
}

int32_t RawInit(HANDLE pipe, const std::vector<uint8_t>& clientNonce, const std::vector<uint8_t>& mac,
                std::string* clientId) {
  Kora::KORA_DataHandleWrapper request(kOpInit), reply;
  KORA_Msg_PutBinary(request.Get(), Name::kClientNonce, clientNonce.data(), static_cast<uint32_t>(clientNonce.size()));
  KORA_Msg_PutBinary(request.Get(), Name::kMac, mac.data(), static_cast<uint32_t>(mac.size()));
  const int32_t status = RawRequest(pipe, request.Get(), reply);
  if (clientId) {
    char text[kIdLength + 1] = {};
    uint32_t length = 0;
    KORA_Msg_GetStringAt(reply.Get(), Name::kClientId, 0, text, sizeof(text), &length);
    *clientId = text;
  }
  return status;
}

std::vector<uint8_t> HandshakeMacWith(KORA_ENCRYPT_CALLBACK encrypt, const std::vector<uint8_t>& serverNonce,
                                      const std::vector<uint8_t>& clientNonce) {
  if (serverNonce.size() != kNonceBytes || clientNonce.size() != kNonceBytes) return {};
  const std::vector<uint8_t> input = HandshakeInput(serverNonce.data(), clientNonce.data());
  std::vector<uint8_t> material(input.size() + 64);
  uint32_t length = 0;
  if (encrypt(nullptr, input.data(), static_cast<uint32_t>(input.size()), material.data(),
              static_cast<uint32_t>(material.size()), &length) < 0) {
    return {};
  }
  material.resize(length);
  std::vector<uint8_t> mac(kMacBytes);
  if (!HandshakeMac(material, serverNonce.data(), clientNonce.data(), mac.data())) return {};
  return mac;
}

int32_t RawHandshake(HANDLE pipe, KORA_ENCRYPT_CALLBACK encrypt, std::string& clientId) {
  std::vector<uint8_t> serverNonce, clientNonce(kNonceBytes);
  const int32_t status = RawChallenge(pipe, serverNonce);
  if (status < 0) return status;
  RandomBytes(clientNonce.data(), clientNonce.size());
  return RawInit(pipe, clientNonce, HandshakeMacWith(encrypt, serverNonce, clientNonce), &clientId);
}

}  // namespace TestSupport
