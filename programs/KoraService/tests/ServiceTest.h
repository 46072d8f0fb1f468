// What the service's tests share: the platform settings, a service process
// of the test's own, the client library pointed at it, and the steps every
// test takes (handshake, product, context, a mail).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"
#include "kora/Commands.h"
#include "KoraCodec/KoraDataCrypto.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/MailFormat.h"

namespace ServiceTest {

using namespace Kora;

constexpr char kContextKey[] = "00000003-0002-0001-0000-000000000001";
constexpr uint32_t kDiagnostics = 0x06A4FFFF;
constexpr uint32_t kToolbar = 0x06A40017;
constexpr wchar_t kPassword[] = L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27";

inline void Fill(char* buffer, uint32_t size) { FillCallback(buffer, size); }
inline int32_t Encrypt(const char* password, const uint8_t* data, uint32_t length, uint8_t* output,
                       uint32_t capacity, uint32_t* outputLength) {
  return EncryptCallback(password, data, length, output, capacity, outputLength);
}

// Init, register the toolbar's product and make its context; the product ID.
inline std::string Register(KORA_Context& context, const wchar_t* name = L"c11t1100v1.1.0l1p1r1o1") {
  EXPECT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, name);
  product.uiNumber = 1700;
  product.uiValue5 = 5;
  product.uiValue1277 = 1277;
  KORA_PRODUCT_REGISTRATION registration = {};
  EXPECT_EQ(kSuccess, KORA_CLI_RegisterProductInfo(&product, &registration));
  EXPECT_EQ(36u, strlen(registration.szProductId));
  EXPECT_EQ(kSuccess, KORA_CLI_CreateContextWithContextKey(registration.szProductId, kContextKey, &context));
  return registration.szProductId;
}

// Sends one mail; ExecuteCommand's status, and the mail result and reply
// text through the outputs.
inline int32_t Mail(const KORA_Context& context, uint32_t target, uint32_t code, const std::wstring& json,
                    int32_t mode, int32_t* mailResult = nullptr, std::wstring* replyJson = nullptr) {
  KORA_DataHandleWrapper payload, mail;
  if (BuildMail(target, code, &json, mode, payload, mail) < 0) return kBadArgument;
  return ExecuteMail(context, mail, mailResult, replyJson);
}

// A batch of `count` URLs of `hosts`, in turn, as the rating command carries
// it; the command's status, and the reply in `reply`.
inline int32_t RateBatch(const KORA_Context& context, const std::vector<const char*>& hosts, uint32_t count,
                         KORA_DataHandleWrapper& reply) {
  KORA_DataHandleWrapper batch(0x10014);
  KORA_Msg_PutUInt32(batch.Get(), 0x20A38, count);
  for (uint32_t i = 0; i < count; ++i) {
    KORA_DataHandleWrapper url(0x101BA);
    KORA_Msg_PutUInt32(url.Get(), 0x20001, 0);
    KORA_Msg_PutUInt32(url.Get(), 0x207D0, 0);
    KORA_Msg_PutUInt32(url.Get(), 0x20A56, 0);
    KORA_Msg_PutString(url.Get(), 0x20B07, hosts[i % hosts.size()], KORA_MSG_NUL_TERMINATED);
    KORA_Msg_PutString(url.Get(), 0x20B08, "/page", KORA_MSG_NUL_TERMINATED);
    const uint16_t port = 80;
    KORA_Msg_PutBinary(url.Get(), 0x20A92, &port, 2);
    KORA_Msg_PutData(batch.Get(), url.Get());
  }
  return ExecuteCommand(context, 0x20E00016, nullptr, batch, reply);
}

// The score a one-URL batch gives `host`; -1 when the call failed.
inline int RateHost(const KORA_Context& context, const char* host) {
  KORA_DataHandleWrapper reply;
  if (RateBatch(context, {host}, 1, reply) < 0) return -1;
  KORA_DataHandleWrapper record;
  uint8_t score = 0;
  uint32_t length = 0;
  const bool read = KORA_Msg_GetDataAt(reply.Get(), 0x101B8, 0, record.Put()) >= 0 &&
                    KORA_Msg_GetBinaryAt(record.Get(), 0x20AA7, 0, &score, 1, &length) >= 0 && length == 1;
  return read ? score : -1;
}

// A service of the test's own with its test control on (`arguments` are
// added to its command line), and the platform's data protection password.
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(const std::wstring& arguments = std::wstring(), bool testControl = true)
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_setPassword((m_platform.SetString(L"DataProtectionKey", kPassword), true)),
        m_service(m_data.Path(), std::wstring(), arguments, testControl) {}
  ~ServiceFixture() override { KORA_CLI_UnInit(); }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  bool m_setPassword;
  TestSupport::ServiceProcess m_service;
};

}  // namespace ServiceTest
