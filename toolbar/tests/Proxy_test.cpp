// Proxy discovery and the connection check against the prefix's real
// Internet settings, real PAC files run by Wine's jsproxy.dll, and HTTP
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "ProxyResolver.h"
#include "Tessaly/Proxy.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/LocalHttpServer.h"
#include "TestSupport/TestSupport.h"

using TestSupport::HttpExchange;
using TestSupport::HttpReply;
using TestSupport::LocalHttpServer;

namespace {

// The key holding IE's connection blob; the fixture creates it if it is absent.
const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The user's Internet settings as IE stores them: DefaultConnectionSettings
// (version 0x46, a counter, the flags, then the proxy, bypass list and PAC
// URL as length-prefixed narrow texts). The previous value comes back when
// the fixture goes.
class IESettings {
 public:
  // Bit flags written into the blob's third field; tests combine them with |.
  static constexpr DWORD kDirect = 1, kProxy = 2, kPacUrl = 4, kAutoDetect = 8;

  // Saves any existing DefaultConnectionSettings bytes (a size query first, then a read into a
  // buffer of that size). The destructor writes them back, or deletes the value if there was none.
  IESettings() {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    m_key.reset(key);
    DWORD size = 0;
    if (::RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      m_saved.resize(size);
      ::RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&m_saved[0]), &size);
      m_hadValue = true;
    }
  }
  ~IESettings() {
    if (m_hadValue) {
      ::RegSetValueExW(m_key.get(), L"DefaultConnectionSettings", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(m_saved.data()), static_cast<DWORD>(m_saved.size()));
    } else {
      ::RegDeleteValueW(m_key.get(), L"DefaultConnectionSettings");
    }
  }
  // Builds the blob field by field, with numbers in host byte order. For example, Set(kDirect |
  // kProxy, "proxy:8080") gives 0x46, the counter, 3, then length 10 with "proxy:8080", length 0
  // for the bypass list, length 0 for the PAC URL, then 32 zero bytes.
  void Set(DWORD flags, const std::string& proxy, const std::string& pacUrl = "", const std::string& bypass = "") {
    std::string blob;
    auto put32 = [&blob](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
    auto putText = [&](const std::string& text) {
      put32(static_cast<DWORD>(text.size()));
      blob += text;
    };
    put32(0x46);
    // The counter goes up on every Set, so no two blobs written by one fixture are identical.
    put32(m_counter++);
    put32(flags);
    putText(proxy);
    putText(bypass);
    putText(pacUrl);
    blob.append(32, '\0');
    ::RegSetValueExW(m_key.get(), L"DefaultConnectionSettings", 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }

 private:
  CvCommon::unique_hkey m_key;
  std::string m_saved;
  bool m_hadValue = false;
  DWORD m_counter = 1;
};

// A file:///C:/... location for a PAC script answering `answer`.
std::string WritePac(const TestSupport::TempFolder& folder, const std::string& answerExpression) {
  const std::wstring path = folder / L"proxy.pac";
  TestSupport::WriteFileBytes(path, "function FindProxyForURL(url, host) { return " + answerExpression + "; }\n");
  std::string location = "file:///" + TestSupport::Narrow(path);
  for (char& c : location) {
    if (c == '\\') c = '/';
  }
  return location;
}

struct ProxyAnswer {
  BOOL result;
  BYTE found;
  std::wstring host;
  DWORD port;
};

ProxyAnswer Ask(const wchar_t* url) {
  // Sentinels (FALSE, 7, "stale", 4242) show which outputs GetIEProxySetting wrote: a port still
  // at 4242 means untouched, and an empty host means it was cleared.
  ProxyAnswer answer = {FALSE, 7, L"stale", 4242};
  answer.result = GetIEProxySetting(&answer.found, &answer.host, &answer.port, url);
  return answer;
}

class ProxyTest : public ::testing::Test {
 protected:
  IESettings m_settings;
  TestSupport::TempFolder m_folder;
};

// For an http URL the http= entry is used whatever its place in the list: p1 in one row, p3 in the
// other. The port stops at the first non-digit ("12ab" gives 12), and 99999999999 saturates at
// 0x7FFFFFFF.
TEST_F(ProxyTest, FixedProxySettings) {
  struct Row {
    const char* proxy;
    BOOL result;
    const wchar_t* host;
    DWORD port;
  } rows[] = {
      {"proxy:8080", TRUE, L"proxy", 8080},
      {"http=p1:80;https=p2:443", TRUE, L"p1", 80},
      {"https=p2:443;http=p3:81", TRUE, L"p3", 81},
      {"proxyhost", TRUE, L"", 4242},      // no port: host empty, port untouched
      {"p:99999999999", TRUE, L"p", static_cast<DWORD>(0x7FFFFFFF)},  // parsing saturates, never overflows
      {"p:12ab", TRUE, L"p", 12},
  };
  for (const Row& row : rows) {
    m_settings.Set(IESettings::kDirect | IESettings::kProxy, row.proxy);
    const ProxyAnswer answer = Ask(L"http://example.test/page");
    EXPECT_EQ(row.result, answer.result) << row.proxy;
    EXPECT_EQ(1, answer.found) << row.proxy;
    EXPECT_EQ(row.host, answer.host) << row.proxy;
    EXPECT_EQ(row.port, answer.port) << row.proxy;
  }
}

// With only kDirect the result is FALSE, found is 0, the host is cleared and the port left alone.
// A null or empty URL, or a null found pointer, gives FALSE. ResolveProxyForUrl returns 0 for an
// empty URL and 1 with empty text when there is no proxy.
TEST_F(ProxyTest, NoProxyAndBadArguments) {
  m_settings.Set(IESettings::kDirect, "");
  ProxyAnswer answer = Ask(L"http://example.test/");
  EXPECT_FALSE(answer.result);
  EXPECT_EQ(0, answer.found);
  EXPECT_EQ(L"", answer.host);
  EXPECT_EQ(4242u, answer.port);
  EXPECT_FALSE(Ask(nullptr).result);
  EXPECT_FALSE(Ask(L"").result);
  std::wstring host;
  DWORD port = 0;
  EXPECT_FALSE(GetIEProxySetting(nullptr, &host, &port, L"http://x/"));
  std::wstring text;
  EXPECT_EQ(0u, Tessaly::ResolveProxyForUrl(L"", text));
  EXPECT_EQ(1u, Tessaly::ResolveProxyForUrl(L"http://example.test/", text));
  EXPECT_EQ(L"", text);
}

// The 5002-character proxy text is cut to kMaxProxyText, which drops the trailing ":1"; the result
// stays TRUE while the host is empty.
TEST_F(ProxyTest, LongProxyTextIsCut) {
  m_settings.Set(IESettings::kProxy, std::string(5000, 'p') + ":1");
  std::wstring text;
  Tessaly::ResolveProxyForUrl(L"http://example.test/", text);
  EXPECT_EQ(Tessaly::kMaxProxyText, text.size());
  const ProxyAnswer answer = Ask(L"http://example.test/");
  EXPECT_TRUE(answer.result);
  EXPECT_EQ(L"", answer.host);  // the colon fell beyond the cut
}

TEST_F(ProxyTest, PacFileAnswers) {
  struct Row {
    std::string script;
    BOOL result;
    const wchar_t* host;
    DWORD port;
  } rows[] = {
      {"\"PROXY 10.1.2.3:3128\"", TRUE, L"PROXY 10.1.2.3", 3128},  // the whole answer is the proxy text
      {"\"PROXY a:1; PROXY b:2\"", TRUE, L"PROXY a", 1},
      {"\"PROXY nocolon\"", TRUE, L"", 4242},
      {"\"DIRECT\"", FALSE, L"", 4242},
      {"\"direct\"", FALSE, L"", 4242},
      {"\"PROXY \" + new Array(3000).join(\"x\") + \":5\"", TRUE, L"", 4242},  // cut before its colon
      {"\"::::\"", TRUE, L"", 0},
  };
  for (const Row& row : rows) {
    m_settings.Set(IESettings::kDirect | IESettings::kPacUrl, "", WritePac(m_folder, row.script));
    const ProxyAnswer answer = Ask(L"http://example.test/page");
    EXPECT_EQ(row.result, answer.result) << row.script;
    EXPECT_EQ(row.host, answer.host) << row.script;
    EXPECT_EQ(row.port, answer.port) << row.script;
  }
}

// EvaluateFilePac fills a narrow buffer and returns 0; it returns -1 for a missing file or a null
// URL.
TEST_F(ProxyTest, PacEvaluationDirectly) {
  const std::string location = WritePac(m_folder, "host == \"a.test\" ? \"PROXY x:1\" : \"DIRECT\"");
  char result[1023];
  ASSERT_EQ(0, Tessaly::EvaluateFilePac("http://a.test/path", location.c_str(), result));
  EXPECT_STREQ("PROXY x:1", result);
  ASSERT_EQ(0, Tessaly::EvaluateFilePac("http://b.test/", location.c_str(), result));
  EXPECT_STREQ("DIRECT", result);
  EXPECT_EQ(-1, Tessaly::EvaluateFilePac("http://a.test/", "file:///C:/no/such/file.pac", result));
  EXPECT_EQ(-1, Tessaly::EvaluateFilePac(nullptr, location.c_str(), result));
}

// Six threads each ask 15 times with their own host, and every answer must name the asking
// thread's host, so answers are never mixed between threads.
TEST_F(ProxyTest, PacFileAnswersOnManyThreads) {
  m_settings.Set(IESettings::kDirect | IESettings::kPacUrl, "", WritePac(m_folder, "\"PROXY \" + host + \":3128\""));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::wstring host = L"h" + std::to_wstring(t) + L".test";
      const std::wstring url = L"http://" + host + L"/page";
      for (int i = 0; i < 15; ++i) {
        const ProxyAnswer answer = Ask(url.c_str());
        if (!answer.result || answer.host != L"PROXY " + host || answer.port != 3128) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

class CheckConnectionTest : public ::testing::Test {
 protected:
  // Paths map to fixed statuses: /auth 401, /proxyauth 407, /missing 404, /busy 503, /teapot 418,
  // anything else 200.
  CheckConnectionTest()
      : m_server([](const HttpExchange& in) {
          HttpReply reply;
          const std::string& path = in.target;
          reply.status = path == "/auth" ? 401 : path == "/proxyauth" ? 407 : path == "/missing" ? 404
                         : path == "/busy" ? 503 : path == "/teapot" ? 418 : 200;
          return reply;
        }) {
    m_settings.Set(IESettings::kDirect, "");
  }
  IESettings m_settings;
  LocalHttpServer m_server;
};

// 401, 407 and 503 count as unreachable, while 200, 404 and 418 count as reachable. The first
// request must be a HEAD carrying that exact user agent.
TEST_F(CheckConnectionTest, StatusTable) {
  struct Row {
    const wchar_t* path;
    BOOL reachable;
  } rows[] = {
      {L"/ok", TRUE}, {L"/missing", TRUE}, {L"/teapot", TRUE},
      {L"/auth", FALSE}, {L"/proxyauth", FALSE}, {L"/busy", FALSE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.reachable, CheckConnection(m_server.Url(row.path).c_str())) << TestSupport::Narrow(row.path);
  }
  const auto requests = m_server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("HEAD", requests[0].method);
  EXPECT_EQ("DEZarUdi/11.01158", requests[0].headers.at("user-agent"));
}

// The debug log goes to a temporary folder under the name given, and lands in "pcc" + name +
// ".log"; each failure must leave its own line there. A URL that cannot be cracked returns TRUE.
TEST_F(CheckConnectionTest, UnreachableAndBadInput) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur"));
  // UnusedPort gives a port nothing listens on, so the connection is refused.
  const std::wstring closed = L"http://127.0.0.1:" + std::to_wstring(LocalHttpServer::UnusedPort()) + L"/";
  EXPECT_FALSE(CheckConnection(closed.c_str()));
  EXPECT_FALSE(CheckConnection(L"http://no-such-host.invalid/"));
  EXPECT_FALSE(CheckConnection(L""));
  EXPECT_FALSE(CheckConnection(nullptr));
  EXPECT_TRUE(CheckConnection(L"not a url"));  // cannot be cracked: not proven unreachable
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("Could not connect URL " + TestSupport::Narrow(closed)));
  EXPECT_NE(std::string::npos,
            log.find("host name could not be resolved while connecting URL http://no-such-host.invalid/"));
  EXPECT_NE(std::string::npos, log.find("!!! <VEDevozur> Parameter error"));
}

// Only kProxy is set, and the proxy is the local server, so reaching a made-up host proves the
// request went through the proxy.
TEST_F(CheckConnectionTest, ThroughTheProxyNamedInTheSettings) {
  // The local server acts as the proxy: it receives the absolute URL.
  m_settings.Set(IESettings::kProxy, "127.0.0.1:" + std::to_string(m_server.Port()));
  EXPECT_TRUE(CheckConnection(L"http://far-away.test/ok"));
  const auto requests = m_server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0u, requests[0].target.find("http://far-away.test"));  // absolute form, as a proxy gets it
  EXPECT_EQ("/ok", requests[0].target.substr(requests[0].target.size() - 3));
}

// The same functions loaded from Tessaly.dll by export name; found is reset to 0 even when the
// call fails for a null URL.
TEST(ProxyExports, ReachableThroughTheDll) {
  CvCommon::unique_hmodule library(::LoadLibraryW((TestSupport::ExeFolder() + L"Tessaly.dll").c_str()));
  ASSERT_TRUE(library);
  auto check = reinterpret_cast<PFN_CheckConnection>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "CheckConnection")));
  auto proxy = reinterpret_cast<PFN_GetIEProxySetting>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "GetIEProxySetting")));
  ASSERT_TRUE(check && proxy);
  EXPECT_FALSE(check(L""));
  BYTE found = 1;
  std::wstring host = L"x";
  DWORD port = 0;
  EXPECT_FALSE(proxy(&found, &host, &port, nullptr));
  EXPECT_EQ(0, found);
}

}  // namespace
