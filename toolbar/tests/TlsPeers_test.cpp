// Feedback reports and certificate checks against real TLS peers on
// 127.0.0.1 (scripts/tls-peers.py, started by scripts/tls-fixture.sh peers):
// a test root trusted through the prefix's own root store, servers with a
// valid, an expired, a not-yet-valid, an other-name and a self-signed certificate, the
// site-rating service that checks what it receives, a server that closes
// after the headers, and a CONNECT proxy. Certificates are judged by the
// real service's plug-in.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "KoraCli.h"
#include "Mail.h"
#include "MsgComm.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "ToolbarRegistry.h"
#include "kora/CodeIntegrity.h"
#include "kora/JsonValue.h"

using namespace Tessaly;

namespace {

std::string Env(const char* name) {
  char value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return length && length < sizeof(value) ? std::string(value, length) : std::string();
}

int PeerPort(const char* name) { return std::atoi(Env((std::string("TESSALY_PEER_") + name).c_str()).c_str()); }

// The fixture's folder, a Unix path, as Wine's Z: drive shows it.
std::wstring PeersFolder() {
  std::wstring path = L"Z:";
  for (char c : Env("TESSALY_PEERS_DIR")) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

constexpr wchar_t kRootStore[] = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";

// Trusts the fixture's test root the way the machine's root store keeps a
// certificate: a "Blob" of (property 32, 1, DER length) and the DER bytes,
// under the upper-case SHA-1 thumbprint. Returns the key's path.
std::wstring TrustTestRoot() {
  const std::string der = TestSupport::ReadFileBytes(PeersFolder() + L"\\root.der");
  if (der.empty()) return std::wstring();
  BYTE hash[20] = {};
  DWORD hashSize = sizeof(hash);
  if (!::CryptHashCertificate(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(der.data()),
                              static_cast<DWORD>(der.size()), hash, &hashSize)) {
    return std::wstring();
  }
  std::wstring thumbprint;
  for (BYTE b : hash) {
    wchar_t hex[3];
    ::swprintf(hex, 3, L"%02X", b);
    thumbprint += hex;
  }
  std::string blob(12, '\0');
  const uint32_t header[3] = {32, 1, static_cast<uint32_t>(der.size())};
  memcpy(&blob[0], header, sizeof(header));
  blob += der;
  const std::wstring path = std::wstring(kRootStore) + thumbprint;
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
    return std::wstring();
  }
  ::RegSetValueExW(key, L"Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                   static_cast<DWORD>(blob.size()));
  ::RegCloseKey(key);
  return path;
}

class TlsPeersTest : public ::testing::Test {
 protected:
  TlsPeersTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey),
        m_service(m_data.Path()) {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    wchar_t client[261] = {};
    KORA_CLI_GetClientPath(client, 261);
    Kora::CodeIntegrity::RecordFile(Kora::CodeIntegrity::OwnModulePath());
    Kora::CodeIntegrity::RecordFile(client);
  }
  ~TlsPeersTest() override {
    ReleaseToolbarClientHelper();
    CvCommon::TheDebugLog().Uninitialize();
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    if (!m_root.empty()) TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, m_root);
  }
  void SetUp() override {
    if (Env("TESSALY_PEERS_DIR").empty() || !PeerPort("VALID")) {
      GTEST_SKIP() << "the TLS peers are not running (scripts/tls-fixture.sh peers)";
    }
    m_root = TrustTestRoot();
    ASSERT_FALSE(m_root.empty()) << "the test root could not be trusted";
    ASSERT_TRUE(m_service.Ready());
  }

  std::string ProxyLog() { return TestSupport::ReadFileBytes(PeersFolder() + L"\\proxy.log"); }
  std::string TakeJournal() {
    const std::string all = TestSupport::ReadFileBytes(m_data / L"mails.log");
    std::string fresh = all.substr(std::min(m_seen, all.size()));
    m_seen = all.size();
    return fresh;
  }
  bool Check(const std::wstring& url, const wchar_t* host, int port, const wchar_t* proxy) {
    IMsgComm& comm = m_comm;
    return comm.CheckSSLCert(url.c_str(), host, port, false, proxy).bBlock != 0;
  }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ServiceProcess m_service;
  std::wstring m_root;
  size_t m_seen = 0;
  CMsgComm m_comm;
};

TEST_F(TlsPeersTest, CertificatesAreJudgedDirectlyAndThroughTheProxy) {
  const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(PeerPort("PROXY"));
  const struct {
    const char* peer;
    bool block;
  } cases[] = {{"VALID", false}, {"EXPIRED", true}, {"NOTYET", true}, {"OTHERNAME", true}, {"SELFSIGNED", true}};
  for (const auto& c : cases) {
    const int port = PeerPort(c.peer);
    const std::wstring url = L"https://localhost:" + std::to_wstring(port) + L"/";
    EXPECT_EQ(c.block, Check(url, L"localhost", port, nullptr)) << c.peer << " directly";
    const std::string target = "localhost:" + std::to_string(port) + "\n";
    const size_t seen = ProxyLog().size();
    EXPECT_EQ(c.block, Check(url, L"localhost", port, proxy.c_str())) << c.peer << " through the proxy";
    EXPECT_EQ(target, ProxyLog().substr(seen)) << c.peer << ": the proxy was used";
  }
}

TEST_F(TlsPeersTest, UnreachableHostsAndMalformedRequestsAreNotBlocked) {
  // A port nobody listens on, a proxy that refuses, a name that does not resolve.
  const int closed = PeerPort("VALID") == 1 ? 2 : 1;
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", closed, nullptr));
  int port = PeerPort("VALID");
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", port, L"127.0.0.1:1"));
  EXPECT_FALSE(Check(L"https://x.invalid/", L"x.invalid", port, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", 0, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", 70000, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"local host/x", port, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", std::wstring(300, L'a').c_str(), port, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", port, L"a:1;b:2"));
  // A blocked peer still answers "block" after all those.
  port = PeerPort("EXPIRED");
  EXPECT_TRUE(Check(L"https://localhost/", L"localhost", port, nullptr));
}

// The plug-in's own answers: a verdict only when the certificate was seen.
TEST_F(TlsPeersTest, PluginAnswersAVerdictOnlyForACertificateItSaw) {
  constexpr int32_t kNotReached = static_cast<int32_t>(0xE0FF0001);
  constexpr int32_t kMalformed = static_cast<int32_t>(0xE0FF0007);
  const struct {
    std::wstring request;
    int32_t status;
    const wchar_t* reply;
  } cases[] = {
      {L"{\"URL\":\"\",\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("VALID")) +
           L",\"PROXY\":\"\"}",
       0x20FF0000, L"{\"CERT_BLOCK\":false}"},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("OTHERNAME")) + L"}", 0x20FF0000,
       L"{\"CERT_BLOCK\":true}"},
      // A host that accepts and stays silent: bounded by the stage time-outs.
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("SILENT")) + L"}", kNotReached, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("CLOSING")) +
           L",\"PROXY\":\"127.0.0.1:1\"}",
       kNotReached, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":\"443\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":7,\"PORT\":443}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":[1]}", kMalformed, nullptr},
      {L"[1,2]", kMalformed, nullptr},
  };
  for (const auto& c : cases) {
    CJsonValue request, reply;
    request.Create();
    reply.Create();
    ASSERT_GE(request.Parse(c.request.c_str()), 0);
    const int32_t status = SendMailToToolbarDirectly(686, request, reply, false);
    EXPECT_EQ(c.status, status) << std::string(c.request.begin(), c.request.end());
    if (c.reply) {
      EXPECT_EQ(c.reply, reply.FastText());
    } else {
      EXPECT_FALSE(reply.IsMember(L"CERT_BLOCK"));
    }
  }
}

TEST_F(TlsPeersTest, EndpointTablesOverrideTheProxy) {
  TestSupport::ScopedRegKey toolbar(HKEY_LOCAL_MACHINE, kToolbarKey);
  toolbar.SetString(L"CertCheckHostsA", L"a.tables.example");
  toolbar.SetString(L"CertCheckHostsB", L"b.tables.example");
  toolbar.SetString(L"CertCheckEndpoint", L"127.0.0.1");
  const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(PeerPort("PROXY"));
  const std::string before = ProxyLog();
  TakeJournal();
  EXPECT_FALSE(Check(L"https://a.tables.example/?b.tables.example", L"localhost", PeerPort("VALID"), proxy.c_str()));
  EXPECT_FALSE(Check(L"https://a.tables.example/", L"localhost", PeerPort("VALID"), proxy.c_str()));
  const std::string journal = TakeJournal();
  EXPECT_NE(std::string::npos, journal.find("\"PROXY\":\"127.0.0.1:50000\"")) << journal;
  EXPECT_NE(std::string::npos, journal.find("\"PROXY\":\"127.0.0.1:60000\"")) << journal;
  EXPECT_EQ(before, ProxyLog()) << "the given proxy is not used";
}

TEST_F(TlsPeersTest, PluginUnreachableIsNotBlocked) {
  m_service.Kill();
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", PeerPort("EXPIRED"), nullptr));
}

class FeedbackTest : public TlsPeersTest {
 protected:
  void SetUp() override {
    TlsPeersTest::SetUp();
    if (IsSkipped()) return;
    m_toolbar.reset(new TestSupport::ScopedRegKey(HKEY_LOCAL_MACHINE, kToolbarKey));
    m_toolbar->SetString(L"TB_QN_USER", L"plemno");
    m_toolbar->SetString(L"TB_QN_PASSWORD", L"kavo@lex");
    Server(PeerPort("FEEDBACK"));
    ASSERT_TRUE(TestSupport::StartDebugLog(m_logs.Path(), L"VEDevozur"));
  }
  void TearDown() override { m_toolbar.reset(); }
  void Server(int port) {
    m_toolbar->SetString(L"TB_QN_SERVER_URL", L"https://localhost:" + std::to_wstring(port) + L"/api/v1/submit");
  }
  std::string Log() {
    CvCommon::TheDebugLog().Uninitialize();
    return TestSupport::ReadFileBytes(m_logs / L"pccVEDevozur.log");
  }
  std::string Recorded(const wchar_t* name) { return TestSupport::ReadFileBytes(PeersFolder() + L"\\" + name); }
  static FeedbackRecord Record() {
    FeedbackRecord record;
    record.url = "a";
    record.score = "3";
    record.site_owner = "0";
    return record;
  }

  TestSupport::TempFolder m_logs;
  std::unique_ptr<TestSupport::ScopedRegKey> m_toolbar;
};

TEST_F(FeedbackTest, DocumentsArriveByteForByte) {
  IMsgComm& comm = m_comm;
  FeedbackRecord record = Record();
  ASSERT_EQ(1, comm.Feedback2Quillon(record));
  EXPECT_EQ("ok", Recorded(L"feedback.check"));
  const std::string tail = "<product_info><name>Halcyra</name><version>11.0</version><language>" + record.language +
                           "</language><spn_guid>" + record.spn_guid + "</spn_guid><lic_type>" + record.lic_type +
                           "</lic_type></product_info></silentfeedbackrequest>";
  EXPECT_EQ("<silentfeedbackrequest><url>a</url><score>3</score><dont_block>0</dont_block><submitter_info>"
            "<site_owner>0</site_owner></submitter_info>" + tail,
            Recorded(L"feedback.body"));

  record = Record();
  record.url = "https://s.example/?a=1&b='2'";
  record.description = "x<y \"\xC3\xA9\"";
  record.email = "a>b@example";
  ASSERT_EQ(1, comm.Feedback2Quillon(record));
  EXPECT_EQ("ok", Recorded(L"feedback.check")) << "Content-Length counts the escaped bytes";
  EXPECT_EQ("<silentfeedbackrequest><url>https://s.example/?a=1&amp;b=&apos;2&apos;</url><score>3</score>"
            "<dont_block>0</dont_block><description>x&lt;y &quot;\xC3\xA9&quot;</description><submitter_info>"
            "<site_owner>0</site_owner><email>a&gt;b@example</email></submitter_info>" + tail,
            Recorded(L"feedback.body"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("CHttpConnection::DoSendFeedback() Received Result: received"));
  EXPECT_NE(std::string::npos, log.find("Successed send to quillon backend!"));
  EXPECT_EQ(std::string::npos, log.find("kavo@lex")) << "the password is never logged";
}

TEST_F(FeedbackTest, FailuresGiveZeroWithTheirLine) {
  IMsgComm& comm = m_comm;
  const std::wstring untrusted = L"https://localhost:" + std::to_wstring(PeerPort("SELFSIGNED")) + L"/api/v1/submit";
  const struct {
    int port;
    const wchar_t* url;
    const char* line;
  } cases[] = {
      {PeerPort("VALID") == 1 ? 2 : 1, nullptr, "CHttpConnection::DoSendFeedback() Request Failed!"},
      {PeerPort("CLOSING"), nullptr, "CHttpConnection::DoSendFeedback() Request Failed!"},
      {0, untrusted.c_str(), "CHttpConnection::DoSendFeedback() Request Failed!"},
  };
  for (const auto& c : cases) {
    if (c.url) {
      m_toolbar->SetString(L"TB_QN_SERVER_URL", c.url);
    } else {
      Server(c.port);
    }
    ASSERT_TRUE(TestSupport::StartDebugLog(m_logs.Path(), L"VEDevozur"));
    FeedbackRecord record = Record();
    EXPECT_EQ(0, comm.Feedback2Quillon(record)) << c.line;
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to send to quillon backend!"));
    ::DeleteFileW((m_logs / L"pccVEDevozur.log").c_str());
  }
}

}  // namespace
