// The product client helper against the real service process: the code
// integrity check, shared registration, mails on every layer, re-registration
// after a service restart, busy context creation.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <memory>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"
#include "kora/KORA_ClientHelper.h"

using namespace Kora;

namespace {

constexpr uint32_t kDiagnostics = 0x06A4FFFF;
constexpr uint32_t kProduct = 1700;
const wchar_t kName[] = L"c11t1100v1.1.0l1p1r1o1";

std::wstring ClientLibraryPath() {
  wchar_t path[261] = {};
  KORA_CLI_GetClientPath(path, 261);
  return path;
}

TEST(CodeIntegrityTest, AFileMustMatchItsRecordedDigest) {
  TestSupport::ScopedRegKey digests(HKEY_LOCAL_MACHINE, CodeIntegrity::kDigestKey);
  TestSupport::TempFolder folder;
  const std::wstring file = folder / L"Sample.dll";
  TestSupport::WriteFileBytes(file, std::string(100000, 'x'));

  EXPECT_FALSE(CodeIntegrity::VerifyFile(file)) << "no digest recorded yet";
  ASSERT_TRUE(CodeIntegrity::RecordFile(file));
  EXPECT_TRUE(CodeIntegrity::VerifyFile(file));

  std::string bytes(100000, 'x');
  bytes[54321] = 'y';
  TestSupport::WriteFileBytes(file, bytes);
  EXPECT_FALSE(CodeIntegrity::VerifyFile(file)) << "one changed byte";

  ::DeleteFileW(file.c_str());
  EXPECT_FALSE(CodeIntegrity::VerifyFile(file)) << "file gone";

  // The digest of the empty input is the well-known one.
  TestSupport::WriteFileBytes(file, "");
  std::wstring digest;
  ASSERT_TRUE(CodeIntegrity::FileDigest(file, digest));
  EXPECT_EQ(L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", digest);
}

class ClientHelperTest : public ::testing::Test {
 protected:
  ClientHelperTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, CodeIntegrity::kDigestKey),
        m_service(m_data.Path()) {
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  }

  void RecordDigests() {
    ASSERT_TRUE(CodeIntegrity::RecordFile(CodeIntegrity::OwnModulePath()));
    ASSERT_TRUE(CodeIntegrity::RecordFile(ClientLibraryPath()));
  }

  // A JSON-layer mail to the service's diagnostics plug-in, which echoes.
  int32_t Echo(KoraZKClientHelper& helper, int value, CJsonValue& reply) {
    CJsonValue request;
    request.Create();
    request.Member(L"value").PutInt(value);
    reply.Create();
    return helper.SendMail2ProductPlugin(kDiagnostics, 658, request, reply, false);
  }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ServiceProcess m_service;
};

TEST_F(ClientHelperTest, WithoutGenuineBinariesTheClientLibraryIsNeverUsed) {
  ASSERT_TRUE(m_service.Ready());
  // Only this module is recorded; the client library has no digest.
  ASSERT_TRUE(CodeIntegrity::RecordFile(CodeIntegrity::OwnModulePath()));
  KoraZKClientHelper helper(kProduct, kName, 0);
  EXPECT_EQ(HelperState::kNotInitialized, helper.State());
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, kName);
  EXPECT_EQ(HelperState::kNotInitialized, helper.RegisterProductInfo(&product));
  EXPECT_EQ(HelperState::kWrongState, helper.ProductLogoff());
  EXPECT_EQ(HelperState::kWrongState, helper.State());
  CJsonValue reply;
  EXPECT_GT(0, Echo(helper, 1, reply));
}

TEST_F(ClientHelperTest, HelpersShareOneRegistrationAndMailOnEveryLayer) {
  ASSERT_TRUE(m_service.Ready());
  RecordDigests();
  auto first = std::make_unique<KoraZKClientHelper>(kProduct, kName, 0);
  ASSERT_EQ(HelperState::kRegistered, first->State());
  const KORA_Context context = KoraZKClientHelper::ProductContext();
  EXPECT_EQ(36u, strlen(context.szContextKey));

  {
    KoraZKClientHelper second(kProduct, kName, 0);
    EXPECT_EQ(HelperState::kAlreadyInitialized, second.InitProduct(kProduct, kName));
    EXPECT_EQ(0, memcmp(&context, &KoraZKClientHelper::ProductContext(), sizeof(context)));
  }
  // The second one's going left the registration in place.
  EXPECT_EQ(0, memcmp(&context, &KoraZKClientHelper::ProductContext(), sizeof(context)));

  CJsonValue reply;
  ASSERT_EQ(kSuccess, Echo(*first, 42, reply));
  EXPECT_EQ(658, reply.Member(L"code").GetInt());
  EXPECT_EQ(42, reply.Member(L"request").Member(L"value").GetInt());
  EXPECT_EQ(static_cast<int32_t>(::GetCurrentProcessId()), reply.Member(L"pid").GetInt());
  EXPECT_LE(0, reply.Result()) << "the parse result is kept in the reply";

  // The text layer with a reply long enough for the heap buffer.
  const std::wstring text = L"{\"long\":\"" + std::wstring(5000, L'z') + L"\"}";
  std::wstring replyText;
  ASSERT_EQ(kSuccess, first->SendMail2ProductPlugin(kDiagnostics, 659, &text, replyText, true));
  EXPECT_NE(std::wstring::npos, replyText.find(std::wstring(5000, L'z')));
  EXPECT_NE(std::wstring::npos, replyText.find(L"\"mode\":1"));

  // The last helper's going logs the product off and clears the records.
  first.reset();
  EXPECT_EQ('\0', KoraZKClientHelper::ProductContext().szContextKey[0]);
}

// The last product helper logs the product off even while the client
// library stays initialised for another user of it (the process's other
// helpers overlap): registering again and again never reaches the
// service's cap on products per client.
TEST_F(ClientHelperTest, TheLastHelperLogsOffWhileTheClientLibraryStaysInUse) {
  ASSERT_TRUE(m_service.Ready());
  RecordDigests();
  KoraClientHelper library(0);  // keeps the client identity alive
  ASSERT_LE(0, library.State());
  for (int i = 0; i < 100; ++i) {
    KoraZKClientHelper helper(kProduct, kName, 0);
    ASSERT_EQ(HelperState::kRegistered, helper.State()) << "registration " << i;
  }
}

TEST_F(ClientHelperTest, AMailAfterAServiceRestartRegistersAgain) {
  ASSERT_TRUE(m_service.Ready());
  RecordDigests();
  KoraZKClientHelper helper(kProduct, kName, 0);
  ASSERT_EQ(HelperState::kRegistered, helper.State());
  const std::string before = KoraZKClientHelper::ProductContext().szProductId;

  m_service.Kill();
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  CJsonValue reply;
  ASSERT_EQ(kSuccess, Echo(helper, 7, reply));
  EXPECT_EQ(7, reply.Member(L"request").Member(L"value").GetInt());
  EXPECT_NE(before, KoraZKClientHelper::ProductContext().szProductId) << "registered afresh";

  // "Not registered" twice in a row: re-registration, one resend, then the failure.
  m_service.Control(TestSupport::ServiceControl::kControlNotRegistered, 2, TestSupport::ServiceControl::kOpExecuteCommand);
  EXPECT_EQ(kNotRegistered, Echo(helper, 8, reply));
  EXPECT_EQ(kSuccess, Echo(helper, 9, reply));
}

TEST_F(ClientHelperTest, ABusyServiceDelaysContextCreation) {
  ASSERT_TRUE(m_service.Ready());
  RecordDigests();
  m_service.Control(TestSupport::ServiceControl::kControlBusy, 2, TestSupport::ServiceControl::kOpCreateContext);
  const auto start = std::chrono::steady_clock::now();
  KoraZKClientHelper helper(kProduct, kName, 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(HelperState::kRegistered, helper.State());
  EXPECT_EQ(36u, strlen(KoraZKClientHelper::ProductContext().szContextKey));
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "two pauses of 500 ms";
}

}  // namespace
