// Feedback reports and certificate checks against real TLS peers on
// 127.0.0.1, started by scripts/tls-fixture.sh peers: a test root trusted
// through the prefix's own root store; `openssl s_server` serving every
// certificate kind (valid, expired, not yet valid, another name, self-signed,
// under an untrusted root) as every server kind (TLS 1.2 only and TLS 1.3
// only with RSA and ECDSA keys, a chain through an intermediate, a server
// that gives the certificate only to a client naming it by SNI); and the
// peers of scripts/tls-peers.py: the site-rating service that checks what it
// receives, a server that closes after the headers, one that hangs up in the
// handshake, a silent one, and a CONNECT proxy. Certificates are judged by
// the real service's plug-in.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <ntdef.h>  // UNICODE_STRING, which SCH_CREDENTIALS needs
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <string>

#include "KoraCli.h"
#include "KoraStatus.h"
#include "Mail.h"
#include "MsgComm.h"
#include "Tessaly/CertCheck.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "ToolbarRegistry.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"

using namespace Tessaly;

namespace {

// Returns the variable's value, or an empty string when it is unset or does not fit:
// GetEnvironmentVariableA reports a size of 1024 or more when the buffer is too small, and that
// length is refused.
std::string Env(const char* name) {
  char value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return length && length < sizeof(value) ? std::string(value, length) : std::string();
}

// Reads TESSALY_PEER_<name>; an unset variable gives atoi("") and so 0, which the tests take as
// "not running".
int PeerPort(const char* name) { return std::atoi(Env((std::string("TESSALY_PEER_") + name).c_str()).c_str()); }

// The fixture's folder, a Unix path, as Wine's Z: drive shows it.
std::wstring PeersFolder() {
  // "/tmp/peers" becomes "Z:\tmp\peers"; each byte is widened on its own, so only an ASCII path
  // comes through as written.
  std::wstring path = L"Z:";
  for (char c : Env("TESSALY_PEERS_DIR")) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

constexpr wchar_t kRootStore[] = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";

// Trusts the fixture's test root the way the machine's root store keeps a
// certificate: a "Blob" of (property 32, 1, DER length) and the DER bytes,
// under the upper-case SHA-1 thumbprint. Returns the key's path.
std::wstring TrustTestRoot() {
  // Returns an empty path on any failure, which SetUp turns into a failed assertion; the returned
  // path is what the destructor deletes.
  const std::string der = TestSupport::ReadFileBytes(PeersFolder() + L"\\root.der");
  if (der.empty()) return std::wstring();
  BYTE hash[20] = {};
  DWORD hashSize = sizeof(hash);
  // SHA-1 of the DER bytes, 20 bytes, written below as 40 upper-case hex digits for the key name.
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
  // Twelve bytes of header, three 32-bit values in the machine's byte order, then the certificate:
  // for a 900-byte DER the header holds 32, 1 and 900 and the blob is 912 bytes.
  std::string blob(12, '\0');
  const uint32_t header[3] = {32, 1, static_cast<uint32_t>(der.size())};
  memcpy(&blob[0], header, sizeof(header));
  blob += der;
  const std::wstring path = std::wstring(kRootStore) + thumbprint;
  HKEY key = nullptr;
  // KEY_WOW64_64KEY writes to the 64-bit view of the registry, whatever the bitness of this test
  // program.
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
    return std::wstring();
  }
  ::RegSetValueExW(key, L"Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                   static_cast<DWORD>(blob.size()));
  ::RegCloseKey(key);
  return path;
}

// Whether this system's Schannel offers TLS 1.3 to a client, asked the way
// the service's handshake asks for credentials (SCH_CREDENTIALS, else
// SCHANNEL_CRED). Wine 8 offers at most TLS 1.2.
bool SchannelOffersTls13() {
  // Tries the newer SCH_CREDENTIALS first and falls back to SCHANNEL_CRED when the package refuses
  // it; if neither gives a handle, TLS 1.3 is taken as not offered.
  CredHandle handle = {};
  TimeStamp expiry;
  SCH_CREDENTIALS modern = {};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                       SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr, nullptr,
                                                       &handle, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED classic = {};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &classic, nullptr, nullptr, &handle, &expiry);
  }
  if (status != SEC_E_OK) return false;
  SecPkgCred_SupportedProtocols protocols = {};
  const bool known =
      ::QueryCredentialsAttributesW(&handle, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &protocols) == SEC_E_OK;
  ::FreeCredentialsHandle(&handle);
  // Only the client bit for TLS 1.3 counts; a failed attribute query also means false.
  return known && (protocols.grbitProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
}

// The words match those the host program prints, so tests compare verdicts as text; every value
// other than allow and block reads as "not checked".
const char* Name(CertVerdict verdict) {
  switch (verdict) {
    case CertVerdict::kAllow:
      return "allow";
    case CertVerdict::kBlock:
      return "block";
    default:
      return "not checked";
  }
}

// Prints a status as eight hex digits, so a negative one such as kNotReached below shows as
// 0xE0FF0001 rather than a signed decimal.
std::string Hex(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Counts occurrences of start that begin a line: in "686\tA\nx686\tB\n686\tC" the middle one
// follows "x", so the count is 2.
size_t CountLines(const std::string& text, const std::string& start) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size()) {
    if (at == 0 || text[at - 1] == '\n') ++count;
  }
  return count;
}

// Each test runs against a fresh service process with its own data folder, a cleared toolbar key
// and the fixture's root trusted; TakeJournal hands out only what was added to that folder's
// mails.log since its last call.
class TlsPeersTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so m_data exists before m_service is given its path.
  TlsPeersTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey),
        m_service(m_data.Path()) {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    // KORA_CLI_GetClientPath fills in the client library's path; that file and this module get
    // their digests recorded before any check is made.
    wchar_t client[261] = {};
    KORA_CLI_GetClientPath(client, 261);
    Kora::CodeIntegrity::RecordFile(Kora::CodeIntegrity::OwnModulePath());
    Kora::CodeIntegrity::RecordFile(client);
  }
  // Runs even when SetUp skipped: m_root is then empty and only the toolbar key is removed.
  ~TlsPeersTest() override {
    ReleaseToolbarClientHelper();
    CvCommon::TheDebugLog().Uninitialize();
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    if (!m_root.empty()) TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, m_root);
  }
  void SetUp() override {
    // The whole fixture is skipped, not failed, when the peers' folder or either of two peers is
    // missing from the environment.
    if (Env("TESSALY_PEERS_DIR").empty() || !PeerPort("VALID_RSA12") || !PeerPort("SILENT")) {
      GTEST_SKIP() << "the TLS peers are not running (scripts/tls-fixture.sh peers)";
    }
    m_root = TrustTestRoot();
    ASSERT_FALSE(m_root.empty()) << "the test root could not be trusted";
    ASSERT_TRUE(m_service.Ready());
  }

  std::string ProxyLog() { return TestSupport::ReadFileBytes(PeersFolder() + L"\\proxy.log"); }
  // std::min keeps substr in range when the journal is now shorter than what was seen before, as
  // when the file has shrunk or reads empty.
  std::string TakeJournal() {
    const std::string all = TestSupport::ReadFileBytes(m_data / L"mails.log");
    std::string fresh = all.substr(std::min(m_seen, all.size()));
    m_seen = all.size();
    return fresh;
  }
  // Goes through the IMsgComm interface and reduces the answer to whether bBlock is set.
  bool Check(const std::wstring& url, const wchar_t* host, int port, const wchar_t* proxy) {
    IMsgComm& comm = m_comm;
    return comm.CheckSSLCert(url.c_str(), host, port, false, proxy).bBlock != 0;
  }
  // The check CheckSSLCert makes of localhost:port, with what its answer was.
  CertCheckOutcome Outcome(int port, const wchar_t* proxy) {
    CJsonValue request, reply;
    request.Create();
    reply.Create();
    const std::wstring url = L"https://localhost:" + std::to_wstring(port) + L"/";
    BuildCertCheckRequest(url.c_str(), L"localhost", port, false, proxy, request);
    return ReadCertCheckReply(SendMailToToolbar(ToolbarMail::kCertCheck, request, reply, false), reply);
  }
  // The CONNECT proxy peer, given as host:port.
  std::wstring Proxy() { return L"127.0.0.1:" + std::to_wstring(PeerPort("PROXY")); }

  // The service's data folder; mails.log in it is what TakeJournal reads.
  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ServiceProcess m_service;
  std::wstring m_root;
  // Byte offset in mails.log up to which TakeJournal has already returned text.
  size_t m_seen = 0;
  CMsgComm m_comm;
};

// Every certificate kind served by every kind of server, directly and
// through the CONNECT proxy. A TLS 1.3-only server cannot be reached by a
// Schannel that offers at most TLS 1.2 (Wine 8): its check is "not checked",
// never a verdict.
TEST_F(TlsPeersTest, CertificateKindsTimesServerKindsDirectlyAndThroughTheProxy) {
  // The expected verdict per certificate kind: only a valid certificate is allowed.
  const struct {
    const char* name;
    CertVerdict verdict;
  } kinds[] = {{"VALID", CertVerdict::kAllow},     {"EXPIRED", CertVerdict::kBlock},
               {"NOTYET", CertVerdict::kBlock},    {"OTHERNAME", CertVerdict::kBlock},
               {"SELFSIGNED", CertVerdict::kBlock}, {"UNTRUSTED", CertVerdict::kBlock}};
  // Peer names are <kind>_<server>, for example EXPIRED_RSA13, giving 36 peers in all.
  const struct {
    const char* name;
    bool tls13Only;
  } servers[] = {{"RSA12", false}, {"EC12", false}, {"RSA13", true}, {"EC13", true}, {"CHAIN", false}, {"SNI", false}};
  const bool tls13 = SchannelOffersTls13();
  const std::wstring proxy = Proxy();
  for (const auto& kind : kinds) {
    for (const auto& server : servers) {
      const std::string peer = std::string(kind.name) + "_" + server.name;
      const int port = PeerPort(peer.c_str());
      ASSERT_NE(0, port) << peer << " is not running";
      // A TLS 1.3-only server is expected as "not checked" when this Schannel lacks TLS 1.3:
      // EXPIRED_RSA13 then yields "not checked" rather than "block".
      const CertVerdict expected = server.tls13Only && !tls13 ? CertVerdict::kNotChecked : kind.verdict;
      for (bool viaProxy : {false, true}) {
        // The proxy log's size before the call, so the text appended by this check alone can be
        // compared.
        const size_t seen = ProxyLog().size();
        const CertCheckOutcome outcome = Outcome(port, viaProxy ? proxy.c_str() : nullptr);
        EXPECT_STREQ(Name(expected), Name(outcome.verdict))
            << peer << (viaProxy ? " through the proxy" : " directly") << ", status " << Hex(outcome.status);
        // A "not checked" outcome must carry Kora::kFail, never a success status with no verdict.
        if (outcome.verdict == CertVerdict::kNotChecked) {
          EXPECT_EQ(Kora::kFail, outcome.status) << peer;
        }
        if (viaProxy) {
          // Exactly one line appended per check: the proxy was asked once, for the peer being
          // checked.
          EXPECT_EQ("localhost:" + std::to_string(port) + "\n", ProxyLog().substr(seen)) << peer << ": the proxy was used";
        }
      }
    }
  }
}

// What the add-on reads: one boolean, true only for a verdict "block".
TEST_F(TlsPeersTest, CheckSSLCertBlocksOnlyWhatItSaw) {
  // Only cases whose certificate was seen and judged bad return true; OTHERNAME_RSA13 is a bad
  // certificate that a Schannel without TLS 1.3 never reaches, so it is not blocked.
  const std::wstring proxy = Proxy();
  const struct {
    const char* peer;
    const wchar_t* proxy;
    bool block;
  } cases[] = {
      {"VALID_RSA12", nullptr, false},      {"UNTRUSTED_CHAIN", nullptr, true}, {"EXPIRED_SNI", proxy.c_str(), true},
      {"SELFSIGNED_EC12", proxy.c_str(), true}, {"OTHERNAME_RSA13", nullptr, false},  // not reached under Wine
  };
  for (const auto& c : cases) {
    const int port = PeerPort(c.peer);
    EXPECT_EQ(c.block, Check(L"https://localhost:" + std::to_wstring(port) + L"/", L"localhost", port, c.proxy))
        << c.peer;
  }
}

// One check, one time-out: a peer that never answers costs one check, which
// the mail retry does not send again; peers that hang up are not reached at
// once; a peer that closes after the handshake was still seen.
TEST_F(TlsPeersTest, ACheckThatTimesOutIsSentOnce) {
  const struct {
    const char* peer;
    CertVerdict verdict;
  } cases[] = {{"SILENT", CertVerdict::kNotChecked}, {"HANGUP", CertVerdict::kNotChecked},
               {"CLOSING", CertVerdict::kAllow}};
  // The journal is drained before each case so the count after it covers that single check; even
  // the silent peer, whose check times out, must give exactly one line beginning "686\t", so no
  // retry sends it twice.
  for (const auto& c : cases) {
    TakeJournal();
    const CertCheckOutcome outcome = Outcome(PeerPort(c.peer), nullptr);
    EXPECT_STREQ(Name(c.verdict), Name(outcome.verdict)) << c.peer << ", status " << Hex(outcome.status);
    EXPECT_EQ(1u, CountLines(TakeJournal(), "686\t")) << c.peer << ": the check was sent once";
  }
  TakeJournal();
  // The hang-up reached through the proxy is likewise not checked and sent once.
  EXPECT_STREQ("not checked", Name(Outcome(PeerPort("HANGUP"), Proxy().c_str()).verdict));
  EXPECT_EQ(1u, CountLines(TakeJournal(), "686\t"));
}

TEST_F(TlsPeersTest, UnreachableHostsAndMalformedRequestsAreNotBlocked) {
  // A port nobody listens on, a proxy that refuses, a name that does not resolve.
  const int closed = PeerPort("VALID_RSA12") == 1 ? 2 : 1;
  // Neither an unreachable peer nor a malformed argument may be read as a block: each of these
  // checks returns false.
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", closed, nullptr));
  int port = PeerPort("VALID_RSA12");
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", port, L"127.0.0.1:1"));
  EXPECT_FALSE(Check(L"https://x.invalid/", L"x.invalid", port, nullptr));
  // Ports 0 and 70000 lie outside 1 to 65535; the host with a space and slash, the 300-character
  // host and the ";"-separated proxy list are malformed.
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", 0, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", 70000, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"local host/x", port, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", std::wstring(300, L'a').c_str(), port, nullptr));
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", port, L"a:1;b:2"));
  // A blocked peer still answers "block" after all those.
  port = PeerPort("EXPIRED_RSA12");
  // The earlier failures leave nothing behind: a bad certificate is still blocked.
  EXPECT_TRUE(Check(L"https://localhost/", L"localhost", port, nullptr));
}

// The plug-in's own answers: a verdict only when the certificate was seen.
TEST_F(TlsPeersTest, PluginAnswersAVerdictOnlyForACertificateItSaw) {
  // Status values the plug-in returns for a peer it did not reach and for a request it cannot
  // read; neither comes with CERT_BLOCK.
  constexpr int32_t kNotReached = static_cast<int32_t>(0xE0FF0001);
  constexpr int32_t kMalformed = static_cast<int32_t>(0xE0FF0007);
  const struct {
    std::wstring request;
    int32_t status;
    const wchar_t* reply;
  } cases[] = {
      {L"{\"URL\":\"\",\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("VALID_RSA12")) +
           L",\"PROXY\":\"\"}",
       0x20FF0000, L"{\"CERT_BLOCK\":false}"},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("OTHERNAME_EC12")) + L"}", 0x20FF0000,
       L"{\"CERT_BLOCK\":true}"},
      // The proxy with its port, and without one (port 80, where nobody listens).
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("EXPIRED_CHAIN")) +
           L",\"PROXY\":\"localhost:" + std::to_wstring(PeerPort("PROXY")) + L"\"}",
       0x20FF0000, L"{\"CERT_BLOCK\":true}"},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("VALID_RSA12")) +
           L",\"PROXY\":\"127.0.0.1\"}",
       kNotReached, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":" + std::to_wstring(PeerPort("CLOSING")) +
           L",\"PROXY\":\"127.0.0.1:1\"}",
       kNotReached, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":\"443\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":7,\"PORT\":443}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":[1]}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":\"p:0\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":\"p:8o\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":\"http://p:80\"}", kMalformed, nullptr},
      {L"{\"HOSTNAME\":\"localhost\",\"PORT\":443,\"PROXY\":\"[::1:80\"}", kMalformed, nullptr},
      {L"[1,2]", kMalformed, nullptr},
  };
  // Each case sends raw JSON text straight to the plug-in and expects its status and, when a
  // verdict was reached, the reply text exactly.
  for (const auto& c : cases) {
    CJsonValue request, reply;
    request.Create();
    reply.Create();
    ASSERT_GE(request.Parse(c.request.c_str()), 0);
    // 686 is passed here as a bare number; the journal counts in other tests look for lines
    // starting with the same number.
    const int32_t status = SendMailToToolbarDirectly(686, request, reply, false);
    EXPECT_EQ(c.status, status) << std::string(c.request.begin(), c.request.end());
    if (c.reply) {
      // FastText must give the reply exactly, e.g. {"CERT_BLOCK":false}, with no extra members or
      // spaces.
      EXPECT_EQ(c.reply, reply.FastText());
    } else {
      EXPECT_FALSE(reply.IsMember(L"CERT_BLOCK"));
    }
  }
}

// The toolbar key names two host tables and an endpoint; for URLs that mention the table hosts the
// journal must show PROXY values with ports 50000 and 60000, and the proxy peer's log must not
// grow.
TEST_F(TlsPeersTest, EndpointTablesOverrideTheProxy) {
  TestSupport::ScopedRegKey toolbar(HKEY_LOCAL_MACHINE, kToolbarKey);
  toolbar.SetString(L"CertCheckHostsA", L"a.tables.example");
  toolbar.SetString(L"CertCheckHostsB", L"b.tables.example");
  toolbar.SetString(L"CertCheckEndpoint", L"127.0.0.1");
  const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(PeerPort("PROXY"));
  const std::string before = ProxyLog();
  TakeJournal();
  // The first URL names both table hosts, the second only host A; both come back as not blocked.
  EXPECT_FALSE(Check(L"https://a.tables.example/?b.tables.example", L"localhost", PeerPort("VALID_RSA12"), proxy.c_str()));
  EXPECT_FALSE(Check(L"https://a.tables.example/", L"localhost", PeerPort("VALID_RSA12"), proxy.c_str()));
  const std::string journal = TakeJournal();
  EXPECT_NE(std::string::npos, journal.find("\"PROXY\":\"127.0.0.1:50000\"")) << journal;
  EXPECT_NE(std::string::npos, journal.find("\"PROXY\":\"127.0.0.1:60000\"")) << journal;
  // The proxy peer's log is byte for byte what it was before both checks.
  EXPECT_EQ(before, ProxyLog()) << "the given proxy is not used";
}

// With the service process killed the check cannot be made, and even an expired certificate is not
// blocked.
TEST_F(TlsPeersTest, PluginUnreachableIsNotBlocked) {
  m_service.Kill();
  EXPECT_FALSE(Check(L"https://localhost/", L"localhost", PeerPort("EXPIRED_RSA12"), nullptr));
}

// The host program's cert command: block, allow or not checked, told by its
// line and its exit code; a port that is not a number from 1 to 65535 is a
// usage error before any mail is sent.
TEST_F(TlsPeersTest, HostCommandTellsTheOutcome) {
  // Records the digest of Tessaly.dll from the executable folder, alongside the two the fixture
  // records.
  Kora::CodeIntegrity::RecordFile(TestSupport::ExeFolder() + L"Tessaly.dll");
  const std::wstring host = TestSupport::ExeFolder() + L"TessalyHost.exe";
  const std::wstring proxy = L" --proxy " + Proxy();
  const int closed = PeerPort("VALID_RSA12") == 1 ? 2 : 1;
  // Exit codes as the rows give them: 0 allow, 3 block, 4 not checked, 1 a usage error with no
  // verdict line.
  const struct {
    std::wstring port;
    std::wstring options;
    DWORD exitCode;
    const char* verdict;
  } cases[] = {
      {std::to_wstring(PeerPort("VALID_EC12")), L"", 0, "allow"},
      {std::to_wstring(PeerPort("UNTRUSTED_SNI")), L"", 3, "block"},
      {std::to_wstring(PeerPort("EXPIRED_CHAIN")), proxy, 3, "block"},
      {std::to_wstring(closed), L"", 4, "not checked (the site was not reached)"},
      {L"abc", L"", 1, nullptr},
      {L"70000", L"", 1, nullptr},
      {L"0", L"", 1, nullptr},
      {L"-443", L"", 1, nullptr},
  };
  for (const auto& c : cases) {
    TakeJournal();
    // The command line is "cert <url> <host> <port>", with an optional "--proxy host:port".
    const auto result = TestSupport::RunProcess(host, L"cert https://localhost/ localhost " + c.port + c.options);
    const std::string port = TestSupport::Narrow(c.port);
    EXPECT_EQ(c.exitCode, result.exitCode) << port << ": " << result.output;
    if (c.verdict) {
      EXPECT_NE(std::string::npos, result.output.find("certificate of localhost:" + port + ": " + c.verdict))
          << result.output;
    }
    // Rows with a verdict send exactly one check; the four bad ports send none.
    EXPECT_EQ(c.verdict ? 1u : 0u, CountLines(TakeJournal(), "686\t")) << port;
  }
}

// The same checks from Internet Explorer on Windows 8.1, through the
// broker: the host program named iexplore.exe (Wine reports 6.2 to it with
// AppDefaults "win81") in the UIFramework folder of a temporary product
// folder, beside the real Tessaly.dll and TessalyBroker.exe (registered).
class TlsPeersThroughTheBrokerTest : public TlsPeersTest {
 protected:
  // Both registry keys are scoped, so the product path and the per-program Windows version vanish
  // after the test.
  TlsPeersThroughTheBrokerTest()
      : m_product(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Peltra"),
        m_appDefaults(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\iexplore.exe") {}

  // The base SetUp may skip or fail; returning then leaves m_registered false, so TearDown does
  // nothing.
  void SetUp() override {
    TlsPeersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TestSupport::AttachToDesktop();
    std::string report;
    // Waits until no broker from an earlier test is still running before this one is registered.
    ASSERT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    // The platform key gets the test service's pipe name as ServicePipe.
    m_platform.SetString(L"ServicePipe", m_service.Pipe());
    m_product.SetString(L"productPath", m_productFolder.Path());
    m_appDefaults.SetString(L"Version", L"win81");
    m_uiFramework = m_productFolder / L"UIFramework";
    // The host program is copied under the name iexplore.exe, the program the AppDefaults key
    // above applies to.
    m_host = TestSupport::CopyHostProgram(m_uiFramework, L"iexplore.exe");
    const std::wstring bin = TestSupport::ExeFolder();
    // Overwrites any earlier copies, FALSE being bFailIfExists.
    for (const wchar_t* file : {L"Tessaly.dll", L"TessalyBroker.exe", L"TessalyBrokerProxy.dll"}) {
      ASSERT_TRUE(::CopyFileW((bin + file).c_str(), (m_uiFramework + L"\\" + file).c_str(), FALSE)) << file;
    }
    // m_product made the product key afresh, digests included: this
    // program's and its client library's go back for the direct checks.
    Kora::CodeIntegrity::RecordFile(Kora::CodeIntegrity::OwnModulePath());
    Kora::CodeIntegrity::RecordFile(m_uiFramework + L"\\Tessaly.dll");
    Kora::CodeIntegrity::RecordFile(m_uiFramework + L"\\KoraCli.dll");
    // The broker copy in UIFramework registers itself with an idle time-out; a non-zero exit fails
    // the set-up before m_registered is set.
    const auto registered =
        TestSupport::RunProcess(m_uiFramework + L"\\TessalyBroker.exe", L"/RegServer /IdleTimeout:1000");
    ASSERT_EQ(0u, registered.exitCode) << registered.output;
    m_registered = true;
  }
  // Unregisters and then waits for the broker to exit, so the next test starts without one.
  void TearDown() override {
    if (!m_registered) return;
    TestSupport::RunProcess(m_uiFramework + L"\\TessalyBroker.exe", L"/UnregServer");
    std::string report;
    EXPECT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
  }

  TestSupport::TempFolder m_productFolder;
  TestSupport::ScopedRegKey m_product;
  TestSupport::ScopedRegKey m_appDefaults;
  std::wstring m_uiFramework;
  std::wstring m_host;
  bool m_registered = false;
};

TEST_F(TlsPeersThroughTheBrokerTest, AnswersAreTheSameAsDirectly) {
  // The host program's mode line must say broker, so the checks below go through the broker rather
  // than in-process.
  const auto mode = TestSupport::RunProcess(m_host, L"mode");
  ASSERT_NE(std::string::npos, mode.output.find("mode      broker")) << mode.output;
  const struct {
    const char* peer;
    DWORD exitCode;
    const char* verdict;
  } cases[] = {{"VALID_RSA12", 0, "allow"}, {"UNTRUSTED_CHAIN", 3, "block"}};
  for (const auto& c : cases) {
    const std::wstring port = std::to_wstring(PeerPort(c.peer));
    const auto result = TestSupport::RunProcess(m_host, L"cert https://localhost/ localhost " + port);
    EXPECT_EQ(c.exitCode, result.exitCode) << c.peer << ": " << result.output;
    EXPECT_NE(std::string::npos, result.output.find(std::string(": ") + c.verdict)) << result.output;
    // The same peer checked directly from this process must give the verdict the host printed.
    const CertCheckOutcome direct = Outcome(PeerPort(c.peer), nullptr);
    EXPECT_STREQ(c.verdict, Name(direct.verdict)) << c.peer << " directly, mail status " << std::hex << direct.status;
  }
  // The checks reached the service from the broker's process.
  EXPECT_NE(std::string::npos, m_service.Output().find("TessalyBroker.exe")) << m_service.Output();
}

class FeedbackTest : public TlsPeersTest {
 protected:
  // A skipped base SetUp returns before m_toolbar is made; TearDown's reset of a null pointer then
  // does nothing.
  void SetUp() override {
    TlsPeersTest::SetUp();
    if (IsSkipped()) return;
    // The toolbar key is held by pointer so it can be made after the base constructor has cleared
    // the key tree and dropped before the base destructor deletes the tree again.
    m_toolbar.reset(new TestSupport::ScopedRegKey(HKEY_LOCAL_MACHINE, kToolbarKey));
    m_toolbar->SetString(L"TB_QN_USER", L"plemno");
    m_toolbar->SetString(L"TB_QN_PASSWORD", L"kavo@lex");
    // The feedback peer checks what arrives and writes feedback.check and feedback.body into the
    // peers' folder, which Recorded reads.
    Server(PeerPort("FEEDBACK"));
    ASSERT_TRUE(TestSupport::StartDebugLog(m_logs.Path(), L"VEDevozur"));
  }
  void TearDown() override { m_toolbar.reset(); }
  void Server(int port) {
    m_toolbar->SetString(L"TB_QN_SERVER_URL", L"https://localhost:" + std::to_wstring(port) + L"/api/v1/submit");
  }
  // Closes the log before reading it; a later call that wants logging must start it again, as
  // FailuresGiveZeroWithTheirLine does per case.
  std::string Log() {
    CvCommon::TheDebugLog().Uninitialize();
    return TestSupport::ReadFileBytes(m_logs / L"pccVEDevozur.log");
  }
  std::string Recorded(const wchar_t* name) { return TestSupport::ReadFileBytes(PeersFolder() + L"\\" + name); }
  // The three required fields only; the rest keep their defaults, which the expected body echoes
  // through the record's own members.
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
  // Feedback2Quillon returns 1 on success and 0 on failure, as these tests check.
  ASSERT_EQ(1, comm.Feedback2Quillon(record));
  EXPECT_EQ("ok", Recorded(L"feedback.check"));
  // The product_info tail is the same in both documents and takes language, spn_guid and lic_type
  // from the record as sent.
  const std::string tail = "<product_info><name>Halcyra</name><version>11.0</version><language>" + record.language +
                           "</language><spn_guid>" + record.spn_guid + "</spn_guid><lic_type>" + record.lic_type +
                           "</lic_type></product_info></silentfeedbackrequest>";
  // Empty optional fields, description and email here, leave out their elements entirely.
  EXPECT_EQ("<silentfeedbackrequest><url>a</url><score>3</score><dont_block>0</dont_block><submitter_info>"
            "<site_owner>0</site_owner></submitter_info>" + tail,
            Recorded(L"feedback.body"));

  record = Record();
  record.url = "https://s.example/?a=1&b='2'";
  record.description = "x<y \"\xC3\xA9\"";
  record.email = "a>b@example";
  // XML escaping turns & ' < " > into entities, while the UTF-8 bytes C3 A9 pass through
  // unchanged.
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

// Three ways to fail: no listener on the port, a peer that closes after the headers, and a
// certificate that is not trusted; each gives 0 and both log lines.
TEST_F(FeedbackTest, FailuresGiveZeroWithTheirLine) {
  IMsgComm& comm = m_comm;
  const std::wstring untrusted = L"https://localhost:" + std::to_wstring(PeerPort("SELFSIGNED_RSA12")) + L"/api/v1/submit";
  const struct {
    int port;
    const wchar_t* url;
    const char* line;
  } cases[] = {
      {PeerPort("VALID_RSA12") == 1 ? 2 : 1, nullptr, "CHttpConnection::DoSendFeedback() Request Failed!"},
      {PeerPort("CLOSING"), nullptr, "CHttpConnection::DoSendFeedback() Request Failed!"},
      {0, untrusted.c_str(), "CHttpConnection::DoSendFeedback() Request Failed!"},
  };
  for (const auto& c : cases) {
    // A case gives either a whole URL or just a port for the standard path.
    if (c.url) {
      m_toolbar->SetString(L"TB_QN_SERVER_URL", c.url);
    } else {
      Server(c.port);
    }
    // Log() closed the log at the end of the previous case, so it is started again; the file is
    // deleted after each case so every search sees only that case.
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
