// IURLRating end to end: the real service process answers from its files,
// short links are followed with Wine's real WinINet through a local server
// that is the user's proxy, and reports land in the service plug-in's
// journal. The same table runs in this process (a plain host, direct) and in
// a host named iexplore.exe on Windows 8.1 (through the installed broker).
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CvCommon/String.h"
#include "KoraCli.h"
#include "KoraLog.h"
#include "Mail.h"
#include "MsgComm.h"
#include "ProcessRatingCache.h"
#include "RatingLevel.h"
#include "TestSupport/ServiceProcess.h"
#include "ShortUrl.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/LocalHttpServer.h"
#include "TestSupport/TestSupport.h"
#include "URLRating.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"

using namespace Tessaly;
using CvCommon::String::QuotedArgument;
using TestSupport::HttpExchange;
using TestSupport::HttpReply;
using TestSupport::LocalHttpServer;
using TestSupport::Narrow;

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::list<std::wstring> kShortUrls = {L"^https?://sho\\.rt/\\a+$"};

const char kRatings[] =
    "[Ratings]\r\n"
    "caps.test=90\r\ncaps.test/a=95\r\n"      // the path decides
    "frag.test=85\r\n"                        // only when the fragment starts the path
    "rated.test=30\r\ntarget.test=95\r\nfinal.test=60\r\nsho.rt=88\r\nmid.test=84\r\n"
    "safe.test=90\r\nrated50.test=50\r\nwhite.test=10\r\nblack.test=90\r\n"
    "e2.test=90,E00E0002\r\ne3.test=90,E00E0003\r\ne4.test=90,E00E0004\r\nfail.test=90,E0FF0001\r\n"
    "adult.test=90,0,2B\r\ngamble.test=90,0,30\r\nr7.test=90,0,,reason7=1\r\n";

const char kFilters[] =
    "[Filter]\r\nSetAOn=1\r\nSetBOn=1\r\nScoreOn=1\r\nScoreThreshold=60\r\nWhitelistMode=1\r\nReason7On=1\r\n"
    "GroupsA=Adult\r\nGroupsB=gambling\r\n"
    "[Uuc]\r\nUntestedOn=1\r\nUntestedEnabled=1\r\n"
    "[Groups]\r\nadult=2b\r\nGambling=30\r\n"
    "[Whitelist]\r\nhttp://white.test/\r\n"
    "[Blacklist]\r\nhttp://black.test/\r\nhttp://caps.test/\r\n";

struct Case {
  const wchar_t* url;
  uint32_t option;
  int32_t score;
  int32_t status;
  bool stable;  // the same answer however often and on however many threads it is asked
};

const Case kTable[] = {
    {L"HTTPS://CAPS.TEST:8443/a", 1, 95, kSafe, true},        // https (the http:// blacklist entry misses), path /a
    {L"http://frag.test#frag", 1, 85, kSafe, true},           // host frag.test, path /#frag
    {L"mailto:someone@example.test", 1, 71, kUntested, true},
    {L"https://", 1, 71, kUntested, true},
    {L"https://www.google.com/url?sa=t&url=http://Rated.Test/deep", 1, 30, kDangerous, true},
    {L"http://www.google.com/aclk?sa=l&adurl=http://ads.test/", 1, 0, kNolink, true},  // no real URL
    {L"http://sho.rt/one", 1, 95, kSafe, true},               // one hop
    {L"http://sho.rt/two", 1, 60, kSuspicious, true},         // two hops
    {L"http://sho.rt/busy", 1, 88, kSafe, true},              // 503 at the first hop: the link itself is rated
    {L"http://sho.rt/then503", 1, 84, kSafe, true},           // 503 at the second: the first target is rated
    {L"http://sho.rt/flaky503", 1, 0, kNolink, false},        // second try of the link itself 503: no response
    {L"http://sho.rt/flaky404", 1, 71, kUntested, false},     // second try 404: can't reach
    {L"http://sho.rt/one", 0, 88, kSafe, true},               // option 0: rated as it is
    // The reasons the service's files can reach, and the levels they give.
    {L"http://safe.test/", 1, 90, kSafe, true},               // 0, the score rule
    {L"http://white.test/", 1, 0, kTrusted, true},            // 1 (decided by the list: no rating's score)
    {L"http://e2.test/", 1, 90, kSafe, true},                 // 2
    {L"http://e3.test/", 1, 90, kSafe, true},                 // 3
    {L"http://e4.test/", 1, 90, kUntested, true},             // 4
    {L"http://black.test/", 1, 0, kBlocked, true},            // 5
    {L"http://gamble.test/", 1, 90, kDangerous, true},        // 6
    {L"http://r7.test/", 1, 90, kDangerous, true},            // 7
    {L"http://adult.test/", 1, 90, kPCBlocked, true},         // 8
    {L"http://rated50.test/", 1, 50, kDangerous, true},       // 9, the score rule
    {L"http://unknown.test/", 1, 71, kPCBlocked, true},       // 10
    {L"http://fail.test/", 1, 90, kNolink, true},             // 11
};

// WinINet names the default port in proxy requests ("http://sho.rt:80/x").
std::string WithoutDefaultPort(std::string target) {
  const size_t port = target.find(":80/");
  if (port != std::string::npos) target.erase(port, 3);
  return target;
}

// The short-link server, asked as the user's proxy. A "flaky" link first
// redirects to something that is no URL (so the second hop asks the link
// itself again) and then fails.
class ShortLinkServer {
 public:
  ShortLinkServer() : m_server([this](const HttpExchange& in) { return Answer(in); }) {}
  unsigned short Port() const { return m_server.Port(); }
  size_t RequestCount() const { return m_server.Requests().size(); }
  // The URLs asked for, in order (without the default port).
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const HttpExchange& exchange : m_server.Requests()) targets.push_back(WithoutDefaultPort(exchange.target));
    return targets;
  }

 private:
  HttpReply Answer(const HttpExchange& in) {
    HttpReply reply;
    auto redirect = [&reply](const std::string& location) {
      reply.status = 301;
      reply.reason = "Moved";
      reply.headers.push_back({"Location", location});
    };
    const std::string t = WithoutDefaultPort(in.target);
    if (t.compare(0, 17, "http://slow.test/") == 0) {
      reply.mode = HttpReply::kSilent;  // the hop waits for its time-out
      return reply;
    }
    // What another caller's server would make of a victim's URL.
    if (t == "http://gamble.test/account?token=SECRET") redirect("http://safe.test/");
    else if (t == "http://sho.rt/one") redirect("http://target.test/page");
    else if (t == "http://sho.rt/two") redirect("http://mid.test/hop");
    else if (t == "http://mid.test/hop") redirect("http://final.test/page");
    else if (t == "http://sho.rt/busy") reply.status = 503;
    else if (t == "http://sho.rt/then503") redirect("http://mid.test/busy");
    else if (t == "http://mid.test/busy") reply.status = 503;
    else if (t == "http://sho.rt/flaky503" || t == "http://sho.rt/flaky404") {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_asked[t]++ % 2 == 0) {
        redirect("javascript:void(0)");
      } else {
        reply.status = t == "http://sho.rt/flaky503" ? 503 : 404;
      }
    }
    return reply;
  }

  std::mutex m_lock;  // guards m_asked
  std::map<std::string, int> m_asked;
  LocalHttpServer m_server;
};

// Runs a clean-up when it goes out of scope, on every path of a test.
template <typename F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : m_f(std::move(f)) {}
  ~AtScopeEnd() { m_f(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F m_f;
};

std::wstring ClientLibraryPath() {
  wchar_t path[261] = {};
  KORA_CLI_GetClientPath(path, 261);
  return path;
}

class URLRatingTest : public ::testing::Test {
 protected:
  URLRatingTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey),
        m_service(m_data.Path()) {
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    m_platform.SetString(L"ServicePipe", m_service.Pipe());  // for the broker's process
    Kora::CodeIntegrity::RecordFile(Kora::CodeIntegrity::OwnModulePath());
    Kora::CodeIntegrity::RecordFile(ClientLibraryPath());
    Kora::CodeIntegrity::RecordFile(TestSupport::ExeFolder() + L"Tessaly.dll");
    TestSupport::WriteFileBytes(m_data / L"ratings.ini", kRatings);
    TestSupport::WriteFileBytes(m_data / L"urlfilter.ini", kFilters);
    UseProxy(m_links.Port());
  }
  ~URLRatingTest() override {
    ::RegDeleteValueW(m_internet.get(), L"ProxyEnable");
    ::RegDeleteValueW(m_internet.get(), L"ProxyServer");
    ReleaseToolbarClientHelper();
    CvCommon::TheDebugLog().Uninitialize();
  }

  void UseProxy(unsigned short port) {
    if (!m_internet) {
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_internet.put(),
                        nullptr);
    }
    const DWORD enable = 1;
    ::RegSetValueExW(m_internet.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                     sizeof(enable));
    const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(port);
    ::RegSetValueExW(m_internet.get(), L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                     static_cast<DWORD>((proxy.size() + 1) * sizeof(wchar_t)));
    ::RegDeleteValueW(m_internet.get(), L"ProxyOverride");
  }

  // Through the factory, as the add-on asks.
  static RatingResult Rate(const std::wstring& url, uint32_t option, int32_t type = 0,
                           const std::list<std::wstring>& shortUrls = kShortUrls) {
    IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(kURLRating));
    RatingResult result = {-1, -1, true};
    if (rating != nullptr) rating->rateURL(result, url.c_str(), type, option, shortUrls);
    tb_deleteHelper(kURLRating, rating);
    return result;
  }

  // The plug-in's journal since the last call.
  std::string TakeJournal() {
    const std::string all = TestSupport::ReadFileBytes(m_data / L"mails.log");
    std::string fresh = all.substr(std::min(m_seen, all.size()));
    m_seen = all.size();
    return fresh;
  }

  // The journal's new lines that start with `prefix`: waits up to `timeout`
  // for `expected` of them, then a moment for any more (mails the broker
  // sends after its answers).
  std::vector<std::string> WaitForJournalLines(const std::string& prefix, size_t expected,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    auto take = [&] {
      for (const std::string& line : TestSupport::SplitLines(TakeJournal())) {
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (take(); lines.size() < expected && std::chrono::steady_clock::now() < deadline; take()) ::Sleep(100);
    ::Sleep(500);
    take();
    return lines;
  }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ServiceProcess m_service;
  ShortLinkServer m_links;
  CvCommon::unique_hkey m_internet;
  size_t m_seen = 0;
};

TEST_F(URLRatingTest, TableDirect) {
  ASSERT_TRUE(m_service.Ready());
  TestSupport::TempFolder logFolder;
  ASSERT_TRUE(TestSupport::StartDebugLog(logFolder.Path(), L"VEDevozur"));
  for (const Case& row : kTable) {
    const RatingResult result = Rate(row.url, row.option);
    EXPECT_EQ(row.score, result.iScore) << Narrow(row.url) << " option " << row.option;
    EXPECT_EQ(row.status, result.iStatus) << Narrow(row.url) << " option " << row.option;
    EXPECT_FALSE(result.bPhishing) << Narrow(row.url);
  }
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logFolder / L"pccVEDevozur.log");
  for (const char* line : {
           "[INFO] Get Real URL",
           "[INFO] !!Result,URL=http://sho.rt/two RealUrl=http://final.test/page Level={Status:Suspicious}",
           "[INFO] !!Result,URL=http://www.google.com/aclk?sa=l&adurl=http://ads.test/ RealUrl= Level={Status:Nolink}",
           "[ERROR] Fail to Convert the URL from WCHARToChar",
           "[ERROR] url=mailto:someone@example.test is neither http nor https nor ftp nor ftps, return Untested directly",
           "[INFO] Url:http://sho.rt/flaky503 RealUrl=http://sho.rt/flaky503 no response, just set it to No Response",
           "[INFO] Url:http://sho.rt/flaky404 RealUrl=http://sho.rt/flaky404 can't reach, just set it to UNTESTED",
           "[INFO] decideLevel -> result=1reason=10score=71",
           "==> CURLRatingCVufe::rateURLDirectly",
       }) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
  // Resolution that gave up writes no result line.
  EXPECT_EQ(std::string::npos, log.find("!!Result,URL=http://sho.rt/flaky503"));
}

TEST_F(URLRatingTest, DangerousAndSuspiciousAreReportedOnce) {
  ASSERT_TRUE(m_service.Ready());
  TakeJournal();
  EXPECT_EQ(kSafe, Rate(L"http://safe.test/", 1, 7).iStatus);
  EXPECT_EQ(kBlocked, Rate(L"http://black.test/", 1, 7).iStatus);
  EXPECT_EQ("", TakeJournal()) << "only Dangerous and Suspicious are reported";
  EXPECT_EQ(kDangerous, Rate(L"http://gamble.test/x", 1, 7).iStatus);
  EXPECT_EQ("670\t1\t{\"URL\":\"http://gamble.test/x\",\"CATEGORY\":7,\"SCORE\":90,\"STATUS\":3}\r\n", TakeJournal());
  // The report names the URL the toolbar asked about, not the real one.
  EXPECT_EQ(kSuspicious, Rate(L"http://sho.rt/two", 1, 2).iStatus);
  EXPECT_EQ("670\t1\t{\"URL\":\"http://sho.rt/two\",\"CATEGORY\":2,\"SCORE\":60,\"STATUS\":4}\r\n", TakeJournal());
}

TEST_F(URLRatingTest, OptionZeroLeavesTheShortUrlListsAlone) {
  ASSERT_TRUE(m_service.Ready());
  const bool listWasEmpty = ShortUrlList::Patterns().empty();
  EXPECT_EQ(88, Rate(L"http://sho.rt/one", 0).iScore);
  EXPECT_EQ(listWasEmpty, ShortUrlList::Patterns().empty());
  EXPECT_EQ(0u, m_links.RequestCount()) << "no hop";
  // A caller's empty list leaves the process's list to the next caller.
  if (listWasEmpty) {
    EXPECT_EQ(88, Rate(L"http://sho.rt/one", 1, 0, {}).iScore);
    EXPECT_TRUE(ShortUrlList::Patterns().empty());
  }
  EXPECT_EQ(95, Rate(L"http://sho.rt/one", 1).iScore);
  EXPECT_EQ(95, Rate(L"http://sho.rt/one", 1, 0, {L"nothing"}).iScore) << "filled once, by the first list";
}

TEST_F(URLRatingTest, FixedValuesWhenThereIsNoAnswer) {
  ASSERT_TRUE(m_service.Ready());
  // An unreachable short-link server fails the first hop: the link itself is rated.
  UseProxy(LocalHttpServer::UnusedPort());
  EXPECT_EQ(88, Rate(L"http://sho.rt/one", 1).iScore);

  m_service.Kill();
  const RatingResult failed = Rate(L"http://safe.test/", 1);
  EXPECT_EQ(0, failed.iScore);
  EXPECT_EQ(kNolink, failed.iStatus);
  // No service query for a scheme that is not rated.
  const RatingResult untested = Rate(L"mailto:someone@example.test", 1);
  EXPECT_EQ(71, untested.iScore);
  EXPECT_EQ(kUntested, untested.iStatus);
  // An empty URL has no narrow form.
  EXPECT_EQ(kNolink, Rate(L"", 0).iStatus);
}

TEST_F(URLRatingTest, HugeAndOddUrls) {
  ASSERT_TRUE(m_service.Ready());
  // Far past every buffer of the resolution and of the list checks.
  const std::wstring huge = L"http://" + std::wstring(200000, L'h') + L".test/" + std::wstring(100000, L'p');
  EXPECT_EQ(kPCBlocked, Rate(huge, 1).iStatus) << "an unknown host, rated as such";
  const std::wstring shortHuge = L"http://sho.rt/" + std::wstring(5000, L'a');
  EXPECT_EQ(88, Rate(shortHuge, 1).iScore) << "too long for a hop: the link itself is rated";
  // Characters the thread's code page cannot hold, control characters.
  EXPECT_EQ(kPCBlocked, Rate(L"http://\u4e2d\u6587.test/\U0001F600", 1).iStatus);
  EXPECT_EQ(90, Rate(L"http://safe.test/\r\n", 1).iScore);
  EXPECT_EQ(kUntested, Rate(L"\x01\x02garbage", 1).iStatus);
}

// Every thread's answers equal the answers of one thread.
TEST_F(URLRatingTest, EightThreadsAnswerAsOne) {
  ASSERT_TRUE(m_service.Ready());
  std::vector<Case> stable;
  for (const Case& row : kTable) {
    if (row.stable) stable.push_back(row);
  }
  std::vector<RatingResult> single;
  for (const Case& row : stable) single.push_back(Rate(row.url, row.option));
  for (size_t i = 0; i < stable.size(); ++i) {
    EXPECT_EQ(stable[i].status, single[i].iStatus) << Narrow(stable[i].url);
  }

  // About 35 s under Wine on the shared build machine: the short links'
  // hops and Wine's single server process for every pipe operation set the
  // pace, not the threads.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(kURLRating));
      for (int i = 0; i < kPerThread; ++i) {
        const size_t n = static_cast<size_t>(t * 7 + i) % stable.size();
        RatingResult result = {-1, -1, true};
        rating->rateURL(result, stable[n].url, 0, stable[n].option, kShortUrls);
        if (result.iScore != single[n].iScore || result.iStatus != single[n].iStatus || result.bPhishing) {
          ++differing;
        }
      }
      tb_deleteHelper(kURLRating, rating);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, differing.load());
}

// The verdict cache on (RatingCacheSeconds in the toolbar key). The service
// reads ratings.ini again at every request, so a hit is told from a rating
// by what the file says meanwhile; a short link's hop by the short-link
// server's requests.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class VerdictCacheTest : public URLRatingTest {
 protected:
  VerdictCacheTest() : m_toolbarKey(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Peltra\\Toolbar") {}
  ~VerdictCacheTest() override {
    ::RegDeleteValueW(m_toolbarKey.Handle(), L"RatingCacheSeconds");
    EmptyRatingCache(L"test");
  }

  void SetUp() override {
    ASSERT_TRUE(m_service.Ready());
    Scores(90);
    UseCacheSeconds(300);
    // The first rating registers the product: one registered again (the
    // previous test's service, when the tests share a process) empties the
    // cache, this rating's answer included.
    Rate(L"http://safe.test/warm-up", 0);
  }

  void UseCacheSeconds(DWORD seconds) {
    m_toolbarKey.SetDword(L"RatingCacheSeconds", seconds);
    EmptyRatingCache(L"test");  // the setting is read again at the next rating
  }
  // The service's score for cached.test from now on, and `overrides` (lines
  // of ratings.ini) before the table's ratings: the first line of a key counts.
  void Scores(int cachedScore, const std::string& overrides = "") {
    TestSupport::WriteFileBytes(m_data / L"ratings.ini", "[Ratings]\r\n" + overrides + "cached.test=" +
                                                             std::to_string(cachedScore) + "\r\n" + kRatings);
  }

  TestSupport::ScopedRegKey m_toolbarKey;
};

TEST_F(VerdictCacheTest, AHitAnswersAsTheRatingDidUntilItsTimeIsUp) {
  TestSupport::TempFolder logFolder;
  ASSERT_TRUE(TestSupport::StartDebugLog(logFolder.Path(), L"VEDevozur"));
  UseCacheSeconds(5);
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1).iScore);
  EXPECT_EQ(95, Rate(L"http://sho.rt/one", 1).iScore);
  const size_t hops = m_links.RequestCount();
  Scores(40);

  // Within the 5 s: the kept verdicts, for any rating type.
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1).iScore);
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1, 7).iScore) << "the type is not part of the key";
  EXPECT_EQ(95, Rate(L"http://sho.rt/one", 1).iScore);
  EXPECT_EQ(hops, m_links.RequestCount()) << "a hit follows no short link";
  // Another key: the URL as given, and whether it is resolved.
  EXPECT_EQ(40, Rate(L"http://cached.test/", 0).iScore);
  EXPECT_EQ(40, Rate(L"http://CACHED.test/", 1).iScore);

  ::Sleep(5500);
  const RatingResult expired = Rate(L"http://cached.test/", 1);
  EXPECT_EQ(40, expired.iScore);
  EXPECT_EQ(kDangerous, expired.iStatus);
  EXPECT_EQ(95, Rate(L"http://sho.rt/one", 1).iScore);
  EXPECT_LT(hops, m_links.RequestCount()) << "after its time the link is followed again";

  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logFolder / L"pccVEDevozur.log");
  // A hit writes the rating's result line, with the real URL the rating found.
  EXPECT_EQ(3u, Occurrences(log, "[INFO] !!Result,URL=http://sho.rt/one RealUrl=http://target.test/page "
                                 "Level={Status:Safe}"))
      << log;
  EXPECT_EQ(3u, Occurrences(log, "[INFO] RatingCache: answered from the kept verdict")) << log;
}

// Each row gives an answer that must not be kept, then puts things right:
// the next rating of the same URL must ask again.
TEST_F(VerdictCacheTest, FailuresAndFixedValuesAreNeverKept) {
  namespace control = TestSupport::ServiceControl;
  const struct {
    const char* what;
    const wchar_t* url;
    std::function<void()> spoil;
    std::function<void()> mend;
    int32_t spoiledScore, spoiledStatus, mendedScore, mendedStatus;
    int line;
  } rows[] = {
      {"a failed service query", L"http://cached.test/dropped",
       [&] {
         const int32_t kSuccess = 0x20FF0000;
         ASSERT_EQ(kSuccess, m_service.Control(control::kControlDrop, 1, control::kOpExecuteCommand));
       },
       [] {}, 0, kNolink, 90, kSafe, __LINE__},
      {"the service's own Nolink (no rating for it)", L"http://undecided.test/",
       [&] { Scores(90, "undecided.test=90,E0FF0001\r\n"); }, [&] { Scores(90, "undecided.test=85\r\n"); }, 90,
       kNolink, 85, kSafe, __LINE__},
      {"a short link whose server answered 503: the link itself rated", L"http://sho.rt/busy", [] {}, [&] {
         Scores(90, "sho.rt=70\r\n");
       }, 88, kSafe, 70, kSuspicious, __LINE__},
      {"a rating while EnableRating is 0", L"http://cached.test/off",
       [&] { m_toolbarKey.SetDword(L"EnableRating", 0); },
       [&] {
         m_toolbarKey.SetDword(L"EnableRating", 1);
         Scores(60);
       },
       90, kSafe, 60, kSuspicious, __LINE__},
  };
  for (const auto& row : rows) {
    Scores(90);
    row.spoil();
    const RatingResult spoiled = Rate(row.url, 1);
    EXPECT_EQ(row.spoiledScore, spoiled.iScore) << row.what << ", line " << row.line;
    EXPECT_EQ(row.spoiledStatus, spoiled.iStatus) << row.what << ", line " << row.line;
    row.mend();
    const RatingResult mended = Rate(row.url, 1);
    EXPECT_EQ(row.mendedScore, mended.iScore) << row.what << ", line " << row.line;
    EXPECT_EQ(row.mendedStatus, mended.iStatus) << row.what << ", line " << row.line;
  }
}

// Each switch is sent by this process between a stored verdict and its
// next rating; the service's file says otherwise meanwhile.
TEST_F(VerdictCacheTest, TheRatingSwitchesEmptyTheCache) {
  CMsgComm comm;
  const struct {
    const char* name;
    std::function<int()> send;
    bool empties;
  } rows[] = {
      {"EnableRating", [&] { return comm.EnableRating(1); }, true},
      {"EnableManualRating", [&] { return comm.EnableManualRating(1); }, true},
      {"EnableSNS", [&] { return comm.EnableSNS(1); }, true},
      {"EnableWM", [&] { return comm.EnableWM(1); }, true},
      {"EnableSR", [&] { return comm.EnableSR(1); }, true},
      {"EnableFBScanner", [&] { return comm.EnableFBScanner(1); }, false},
      {"EnableCheckSSLCert", [&] { return comm.EnableCheckSSLCert(1); }, false},
      {"SetFirstSaveChanges", [&] { return comm.SetFirstSaveChanges(0); }, false},
  };
  for (const auto& row : rows) {
    const std::wstring url = L"http://cached.test/" + TestSupport::Widen(row.name);
    Scores(90);
    ASSERT_EQ(90, Rate(url, 1).iScore) << row.name;
    Scores(40);
    ASSERT_EQ(90, Rate(url, 1).iScore) << row.name << ": kept";
    EXPECT_EQ(1, row.send()) << row.name;
    EXPECT_EQ(row.empties ? 40 : 90, Rate(url, 1).iScore) << row.name;
  }
}

// After a restart the process keeps answering what it kept until it next
// talks to the service; that rating registers the product again, which
// empties the cache.
TEST_F(VerdictCacheTest, AServiceRestartEmptiesTheCacheAtTheNextRegistration) {
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1).iScore);
  Scores(40);
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1).iScore);
  m_service.Kill();
  m_service.Start();
  // Wine hands the new service every inheritable handle of this process,
  // the short-link server's listening socket too: the service goes first,
  // or that server's end would wait for the socket to close.
  const AtScopeEnd stopService([&] { m_service.Kill(); });
  ASSERT_TRUE(m_service.Ready());
  EXPECT_EQ(90, Rate(L"http://cached.test/", 1).iScore) << "not yet known: the time bounds it";
  EXPECT_EQ(90, Rate(L"http://safe.test/", 1).iScore) << "a rating that meets the restarted service";
  EXPECT_EQ(40, Rate(L"http://cached.test/", 1).iScore);
}

TEST_F(VerdictCacheTest, AHitReportsDangerousAndSuspiciousEachTime) {
  TakeJournal();
  EXPECT_EQ(kDangerous, Rate(L"http://gamble.test/x", 1, 7).iStatus);
  EXPECT_EQ(kSafe, Rate(L"http://safe.test/", 1, 7).iStatus);
  EXPECT_EQ("670\t1\t{\"URL\":\"http://gamble.test/x\",\"CATEGORY\":7,\"SCORE\":90,\"STATUS\":3}\r\n", TakeJournal());
  // Asked now, the service would say Safe: the kept verdict answers, and
  // is reported with this rating's type.
  Scores(90, "gamble.test=90\r\n");
  EXPECT_EQ(kDangerous, Rate(L"http://gamble.test/x", 1, 3).iStatus);
  EXPECT_EQ(kSafe, Rate(L"http://safe.test/", 1, 3).iStatus);
  EXPECT_EQ("670\t1\t{\"URL\":\"http://gamble.test/x\",\"CATEGORY\":3,\"SCORE\":90,\"STATUS\":3}\r\n", TakeJournal());
}

// Eight threads rate the table's stable rows that are kept, while each
// fills the cache with URLs of its own. The service's file rates those rows'
// hosts otherwise meanwhile, so their answers stay one thread's answers
// before the change only when the cache gives them, under its lock's
// contention and the other threads' stores.
TEST_F(VerdictCacheTest, EightThreadsHitAndFillAtOnce) {
  std::vector<Case> kept;
  std::vector<RatingResult> single;
  for (const Case& row : kTable) {
    // Kept: the service's verdicts with a level, resolved without a hop that went unanswered.
    if (!row.stable || row.status == kNolink || row.status == kUntested || std::wcsstr(row.url, L"503") ||
        std::wcsstr(row.url, L"busy")) {
      continue;
    }
    kept.push_back(row);
    single.push_back(Rate(row.url, row.option));
  }
  ASSERT_GE(kept.size(), 10u);
  // Every kept row's host rated otherwise from now on.
  TestSupport::WriteFileBytes(m_data / L"ratings.ini",
                              "[Ratings]\r\ncaps.test=20\r\ncaps.test/a=20\r\nfrag.test=20\r\nrated.test=99\r\n"
                              "target.test=20\r\nfinal.test=20\r\nsho.rt=20\r\nsafe.test=20\r\nrated50.test=99\r\n"
                              "e2.test=20\r\ne3.test=20\r\ngamble.test=20\r\nr7.test=20\r\nadult.test=20\r\n");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::atomic<int> differing{0};
  std::atomic<int> freshWrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(kURLRating));
      for (int i = 0; i < kPerThread; ++i) {
        const size_t n = static_cast<size_t>(t * 7 + i) % kept.size();
        RatingResult result = {-1, -1, true};
        rating->rateURL(result, kept[n].url, 0, kept[n].option, kShortUrls);
        if (result.iScore != single[n].iScore || result.iStatus != single[n].iStatus || result.bPhishing) ++differing;
        // A URL nobody asked before: a miss, then kept.
        const std::wstring fresh = L"http://fresh-" + std::to_wstring(t) + L"-" + std::to_wstring(i) + L".test/";
        rating->rateURL(result, fresh.c_str(), 0, 1, kShortUrls);
        if (result.iStatus != kPCBlocked) ++freshWrong;
      }
      tb_deleteHelper(kURLRating, rating);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, differing.load());
  EXPECT_EQ(0, freshWrong.load());
  EXPECT_LE(kept.size() + kThreads * kPerThread, TheRatingCache().Size());
}

// A process whose first ratings come from eight threads at once, with
// nothing else holding the product's registration (no mail sent first): the
// answers equal one thread's, and again after the service restarted. The
// ratings run in a child (this program, FreshProcessChild below), so the
// process is really fresh.
const wchar_t kFreshChildVariable[] = L"TESSALY_FRESH_PROCESS_CHILD";
const wchar_t kFreshRestartedEvent[] = L"Local\\TessalyFreshProcessRestarted";

TEST_F(URLRatingTest, EightThreadsOfAFreshProcessAnswerAsOne) {
  ASSERT_TRUE(m_service.Ready());
  TestSupport::AttachToDesktop();
  CvCommon::unique_handle restarted(::CreateEventW(nullptr, TRUE, FALSE, kFreshRestartedEvent));
  ASSERT_TRUE(restarted);
  ::SetEnvironmentVariableW(kFreshChildVariable, L"1");
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  TestSupport::ChildProcess child(self, L"--gtest_filter=FreshProcessChild.*");
  ::SetEnvironmentVariableW(kFreshChildVariable, nullptr);
  ASSERT_TRUE(child.Started()) << "CreateProcess error " << child.StartError();
  ASSERT_TRUE(child.WaitForLine("fresh: first round done", 120000)) << child.Output();
  m_service.Kill();
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  ::SetEvent(restarted.get());
  DWORD exitCode = 1;
  ASSERT_TRUE(child.WaitForExit(120000, exitCode)) << child.Output();
  // Under Wine the service started while the child ran holds a copy of the
  // child's output pipe: it goes first, or reading that pipe to its end
  // would wait for it.
  m_service.Kill();
  const std::string output = child.Output();
  EXPECT_EQ(0u, exitCode) << output;
  EXPECT_NE(std::string::npos, output.find("fresh: first round 0 of 800 differ")) << output;
  EXPECT_NE(std::string::npos, output.find("fresh: after the restart 0 of 800 differ")) << output;
}

TEST(FreshProcessChild, EightThreadsRateAtOnce) {
  if (::GetEnvironmentVariableW(kFreshChildVariable, nullptr, 0) == 0) GTEST_SKIP() << "run by the test above";
  struct Expected {
    const wchar_t* url;
    int32_t score;
    int32_t status;
  };
  const Expected kExpected[] = {
      {L"http://safe.test/", 90, kSafe},       {L"http://e2.test/", 90, kSafe},
      {L"http://e4.test/", 90, kUntested},     {L"http://frag.test#frag", 85, kSafe},
      {L"HTTPS://CAPS.TEST:8443/a", 95, kSafe}, {L"http://white.test/", 0, kTrusted},
  };
  auto round = [&](const char* name) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::atomic<int> differing{0};
    std::mutex lock;  // guards firstWrong
    std::string firstWrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const Expected& row = kExpected[static_cast<size_t>(t + i) % (sizeof(kExpected) / sizeof(kExpected[0]))];
          // As the add-on does: an object per rating.
          IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(kURLRating));
          RatingResult result = {-1, -1, true};
          rating->rateURL(result, row.url, 0, 0, kShortUrls);
          tb_deleteHelper(kURLRating, rating);
          if (result.iScore != row.score || result.iStatus != row.status || result.bPhishing) {
            std::lock_guard<std::mutex> guard(lock);
            if (differing++ == 0) {
              firstWrong = Narrow(row.url) + " gave " + std::to_string(result.iScore) + "/" +
                           std::to_string(result.iStatus);
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf("fresh: %s %d of %d differ %s\n", name, differing.load(), kThreads * kPerThread, firstWrong.c_str());
    std::fflush(stdout);
    return differing.load();
  };
  EXPECT_EQ(0, round("first round"));
  std::printf("fresh: first round done\n");
  std::fflush(stdout);
  CvCommon::unique_handle restarted(::OpenEventW(SYNCHRONIZE, FALSE, kFreshRestartedEvent));
  ASSERT_TRUE(restarted);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(restarted.get(), 60000));
  EXPECT_EQ(0, round("after the restart"));
}

// The product installed in a temporary folder, as the installation lays it
// out: <root>\UIFramework holds the library, the broker and the platform's
// libraries, and the toolbar key names <root> as the product folder. The
// library's debug log (one file per process) goes to <root>\logs.
class InstalledProductTest : public URLRatingTest {
 protected:
  InstalledProductTest()
      : m_toolbarKey(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Peltra\\Toolbar"),
        m_productKey(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\PeltraRatingTest") {
    m_uiFramework = m_root / L"UIFramework";
    m_library = m_uiFramework + L"\\Tessaly.dll";
    m_broker = m_uiFramework + L"\\TessalyBroker.exe";
  }

  void SetUp() override {
    TestSupport::AttachToDesktop();
    std::string report;
    ASSERT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    const std::wstring components = m_uiFramework + L"\\Toolbar\\components";
    TestSupport::MakeFolders(components);
    const std::wstring bin = TestSupport::ExeFolder();
    for (const wchar_t* file : {L"Tessaly.dll", L"TessalyBroker.exe", L"TessalyBrokerProxy.dll", L"KoraCli.dll",
                                L"KoraMsg.dll", L"KoraJson.dll", L"KoraLog.dll", L"KoraInstall.dll",
                                L"KoraInstaller.dll"}) {
      ASSERT_TRUE(::CopyFileW((bin + file).c_str(), (m_uiFramework + L"\\" + file).c_str(), FALSE)) << Narrow(file);
    }
    ASSERT_TRUE(::CopyFileW((bin + L"CvDbgLog.dll").c_str(), (components + L"\\CvDbgLog.dll").c_str(), FALSE));
    TestSupport::WriteFileBytes(components + L"\\cvdbg.ini", "[InteractiveSession]\r\nEnable=1\r\nLevel=0x111\r\n"
                                                            "LogProcess=1\r\nLogFolder=" + Narrow(m_root / L"logs") + "\r\n");
    m_toolbarKey.SetString(L"productpath_key", L"Software\\Corvane\\PeltraRatingTest");
    m_toolbarKey.SetString(L"productpath_name", L"productPath");
    m_productKey.SetString(L"productPath", m_root.Path() + L"\\");
    const auto registered = TestSupport::RunProcess(m_broker, L"/RegServer /IdleTimeout:300");
    ASSERT_EQ(0u, registered.exitCode) << registered.output;
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KeepBrokerServing();
  }

  // One object of our own keeps the broker serving until it is released:
  // an activation that meets a server stopping after its idle time fails
  // (0x800706B5 under Wine), and the ratings' pauses would meet that.
  void KeepBrokerServing() {
    const CLSID broker = {0x29CA7E0B, 0xD10B, 0x4B04, {0x9E, 0xA5, 0x09, 0x5F, 0xA4, 0x35, 0x0F, 0x8D}};
    ASSERT_EQ(S_OK, ::CoCreateInstance(broker, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER,
                                       IID_IUnknown, reinterpret_cast<void**>(&m_pKeepBroker)));
  }

  // Lets the broker stop and starts a new one: nothing of the old one's
  // state is left.
  void RestartBroker() {
    Tessaly::ReleaseKeptBroker();
    if (m_pKeepBroker != nullptr) m_pKeepBroker->Release();
    m_pKeepBroker = nullptr;
    std::string report;
    ASSERT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    KeepBrokerServing();
  }

  // A rating request as a low-rights caller sends it; `listMembers` is the
  // JSON text of its short-URL list members (none, or hostile ones).
  static std::wstring RatingRequest(const std::wstring& url, const std::wstring& listMembers) {
    return L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":\"" + url +
           L"\",\"RATEURL_IN_TYPE\":0,\"RATEURL_IN_OPTION\":1" + (listMembers.empty() ? L"" : L"," + listMembers) + L"}";
  }

  // A well-behaved caller, this process: its rating through the broker,
  // with its own short-URL list, as the toolbar sends it. Status -1 when
  // the broker could not be reached.
  RatingResult RateThroughBroker(const std::wstring& url) {
    const std::wstring request = RatingRequest(
        url, L"\"RATEURL_IN_SHORT_URL_LIST\":[\"^https?://sho\\\\.rt/\\\\a+$\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":1");
    ATL::CStringW replyText;
    RatingResult result = {-1, -1, true};
    if (FAILED(CallBroker(ATL::CStringW(m_library.c_str()), ATL::CStringW(request.c_str()), replyText))) return result;
    CJsonValue reply;
    reply.Create();
    reply.Parse(replyText.GetString());
    result.iScore = reply.Member(L"RATEURL_OUT_SCORE").GetInt();
    result.iStatus = reply.Member(L"RATEURL_OUT_STATUS").GetInt();
    result.bPhishing = reply.Member(L"RATEURL_OUT_PHINSHING").GetBool();
    return result;
  }

  // Another caller: a process of its own that sends `request` through the
  // broker `count` times on each of `threads` threads.
  std::unique_ptr<TestSupport::ChildProcess> StartCaller(const std::wstring& request, unsigned count = 1,
                                                         unsigned threads = 1) {
    return std::make_unique<TestSupport::ChildProcess>(
        TestSupport::ExeFolder() + L"TessalyHost.exe", L"broker-call " + QuotedArgument(m_library) + L" " +
                                                           QuotedArgument(request) + L" " + std::to_wstring(count) +
                                                           L" " + std::to_wstring(threads));
  }

  // Waits (bounded) for the callers to end; ends those that do not.
  static void EndCallers(std::vector<std::unique_ptr<TestSupport::ChildProcess>>& callers, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (auto& caller : callers) {
      const DWORD spent = ::GetTickCount() - start;
      DWORD exitCode = 0;
      if (!caller->WaitForExit(spent < timeoutMs ? timeoutMs - spent : 0, exitCode)) caller->Kill();
    }
  }

  // The debug logs' lines that contain `text`, counted.
  size_t LogLinesWith(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : TestSupport::SplitLines(Logs())) count += line.find(text) != std::string::npos;
    return count;
  }

  void TearDown() override {
    Tessaly::ReleaseKeptBroker();
    if (m_pKeepBroker != nullptr) m_pKeepBroker->Release();
    ::CoUninitialize();
    TestSupport::RunProcess(m_broker, L"/UnregServer");
    std::string report;
    EXPECT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    // A broker of ours that did not stop holds the test runner's output
    // open (Wine hands a local server its client's stderr): it goes.
    for (DWORD id : TestSupport::ProcessesNamed(L"TessalyBroker.exe")) {
      CvCommon::unique_handle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
      wchar_t image[MAX_PATH] = {};
      DWORD length = MAX_PATH;
      if (process && ::QueryFullProcessImageNameW(process.get(), 0, image, &length) &&
          ::_wcsicmp(image, m_broker.c_str()) == 0) {
        ::TerminateProcess(process.get(), 1);
      }
    }
  }

  // The debug logs of every process that loaded the installed library.
  std::string Logs() {
    std::string all;
    WIN32_FIND_DATAW found = {};
    const std::wstring folder = m_root / L"logs";
    HANDLE find = ::FindFirstFileW((folder + L"\\*.log").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return all;
    do {
      all += "== " + Narrow(found.cFileName) + "\n" + TestSupport::ReadFileBytes(folder + L"\\" + found.cFileName);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    return all;
  }

  // Runs the host program's rating of `urls` (with `arguments` added) and
  // reads its JSON answer.
  std::string RunRate(const std::vector<const wchar_t*>& urls, const std::wstring& arguments,
                      TestSupport::ProcessResult* run = nullptr) {
    std::string list;
    for (const wchar_t* url : urls) list += Narrow(url) + "\r\n";
    TestSupport::WriteFileBytes(m_root / L"urls.txt", list);
    TestSupport::WriteFileBytes(m_root / L"shorturls.txt", "^https?://sho\\.rt/\\a+$\r\n");
    const auto result = TestSupport::RunProcess(
        TestSupport::ExeFolder() + L"TessalyHost.exe",
        L"rate --json --file \"" + (m_root / L"urls.txt") + L"\" --short-urls \"" + (m_root / L"shorturls.txt") +
            L"\" --library \"" + m_library + L"\" " + arguments);
    if (run) *run = result;
    return result.output;
  }

  TestSupport::TempFolder m_root;
  TestSupport::ScopedRegKey m_toolbarKey;
  TestSupport::ScopedRegKey m_productKey;
  std::wstring m_uiFramework;
  std::wstring m_library;
  std::wstring m_broker;
  IUnknown* m_pKeepBroker = nullptr;
};

TEST_F(InstalledProductTest, TableThroughTheBrokerAnswersAsDirect) {
  ASSERT_TRUE(m_service.Ready());
  TakeJournal();
  size_t reported = 0;
  for (uint32_t option : {1u, 0u}) {
    std::vector<const wchar_t*> urls;
    std::vector<const Case*> rows;
    for (const Case& row : kTable) {
      if (row.option != option) continue;
      urls.push_back(row.url);
      rows.push_back(&row);
      if (row.status == kDangerous || row.status == kSuspicious) ++reported;
    }
    TestSupport::ProcessResult run;
    const std::string output = RunRate(urls, L"--broker --option " + std::to_wstring(option), &run);
    ASSERT_EQ(0u, run.exitCode) << output;
    CJsonValue answer;
    answer.Create();
    answer.Parse(TestSupport::Widen(output).c_str());
    EXPECT_EQ(L"broker", answer.Member(L"mode").GetString()) << output;
    for (size_t i = 0; i < rows.size(); ++i) {
      CJsonValue results;
      results.CreateShared(answer.Member(L"results"));
      CJsonValue& item = results.Element(static_cast<uint32_t>(i));
      EXPECT_EQ(rows[i]->url, item.Member(L"url").GetString());
      EXPECT_EQ(rows[i]->score, item.Member(L"score").GetInt()) << Narrow(rows[i]->url) << "\n" << output;
      EXPECT_EQ(rows[i]->status, item.Member(L"status").GetInt()) << Narrow(rows[i]->url);
      EXPECT_FALSE(item.Member(L"phishing").GetBool()) << Narrow(rows[i]->url);
    }
  }
  // The ratings ran in the broker's process: the browser's only asked.
  const std::string logs = Logs();
  EXPECT_NE(std::string::npos, logs.find("==> rateURLThroughBroker")) << logs;
  EXPECT_NE(std::string::npos, logs.find("!!Result,URL=http://sho.rt/two RealUrl=http://final.test/page")) << logs;
  // One report per Dangerous or Suspicious answer, from the broker's
  // process, which sends them after its answers.
  EXPECT_EQ(reported, WaitForJournalLines("670\t", reported, std::chrono::seconds(30)).size());
}

// The shipped redirect rules installed with the product: wrapped links are
// rated as their targets by the library in the host's process and through
// the broker alike, and a short link inside a wrapper is followed.
TEST_F(InstalledProductTest, WrappedLinksAreRatedAsTheirTargets) {
  ASSERT_TRUE(m_service.Ready());
  const std::string rules = TestSupport::ReadFileBytes(TestSupport::Widen(TESSALY_REDIRECT_RULES_FILE));
  ASSERT_FALSE(rules.empty()) << "cannot read " TESSALY_REDIRECT_RULES_FILE;
  TestSupport::WriteFileBytes(m_uiFramework + L"\\Toolbar\\redirectrules.ini", rules);
  const wchar_t kFacebook[] = L"https://l.facebook.com/l.php?u=http%3A%2F%2Frated.test%2Fdeep&h=AT0";
  const wchar_t kScript[] = L"https://l.facebook.com/l.php?u=javascript%3Aalert(1)";
  struct Row {
    const wchar_t* url;
    const wchar_t* realUrl;
    int32_t score;
    int32_t status;
  } rows[] = {
      {kFacebook, L"http://rated.test/deep", 30, kDangerous},
      {L"https://www.bing.com/ck/a?!&&p=abc&u=a1aHR0cDovL3NhZmUudGVzdC8&ntb=1", L"http://safe.test/", 90, kSafe},
      {L"https://duckduckgo.com/l/?uddg=http%3A%2F%2Fsho.rt%2Ftwo&rut=1", L"http://final.test/page", 60, kSuspicious},
      {L"https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fl.facebook.com%2Fl.php%3Fu%3Dhttp%253A%252F"
       L"%252Fsafe.test%252F&data=05",
       L"http://safe.test/", 90, kSafe},
      {kScript, kScript, 71, kPCBlocked},  // not an http(s) target: the wrapper (unknown here) is rated
  };
  std::vector<const wchar_t*> urls;
  for (const Row& row : rows) urls.push_back(row.url);
  for (const wchar_t* mode : {L"direct", L"broker"}) {
    TestSupport::ProcessResult run;
    const std::string output = RunRate(urls, mode == std::wstring(L"broker") ? L"--broker" : L"", &run);
    ASSERT_EQ(0u, run.exitCode) << output;
    CJsonValue answer;
    answer.Create();
    answer.Parse(TestSupport::Widen(output).c_str());
    EXPECT_EQ(mode, answer.Member(L"mode").GetString()) << output;
    for (size_t i = 0; i < std::size(rows); ++i) {
      CJsonValue results;
      results.CreateShared(answer.Member(L"results"));
      CJsonValue& item = results.Element(static_cast<uint32_t>(i));
      const std::string where = Narrow(rows[i].url) + " " + Narrow(mode);
      EXPECT_EQ(rows[i].realUrl, item.Member(L"realUrl").GetString()) << where;
      EXPECT_EQ(rows[i].score, item.Member(L"score").GetInt()) << where << "\n" << output;
      EXPECT_EQ(rows[i].status, item.Member(L"status").GetInt()) << where;
    }
  }
  // The library itself went on with the target, in the host's process and
  // in the broker's.
  EXPECT_EQ(2u, LogLinesWith("!!Result,URL=" + Narrow(kFacebook) + " RealUrl=http://rated.test/deep ")) << Logs();
  EXPECT_EQ(2u, LogLinesWith("(*.safelinks.protection.outlook.com / url percent) unwrapped: https://l.facebook.com"))
      << Logs();
}

// Each row on a fresh broker: another caller's rating request first, then
// the victim's (this process, with its own list). No caller decides how
// another's URLs are resolved: the victim's verdict is the one a fresh
// broker gives it, and its URL is never fetched.
TEST_F(InstalledProductTest, ACallersShortUrlListServesItsOwnRequestOnly) {
  ASSERT_TRUE(m_service.Ready());
  const std::wstring victimUrl = L"http://gamble.test/account?token=SECRET";
  const RatingResult fresh = RateThroughBroker(victimUrl);
  ASSERT_EQ(kDangerous, fresh.iStatus);
  ASSERT_EQ(90, fresh.iScore);
  ASSERT_TRUE(m_links.Targets().empty()) << "the victim's own list does not match its URL";

  const std::wstring matchesAnything = L"(" + [] {
    std::wstring text;
    for (int i = 0; i < 1100; ++i) text += L"x?";
    return text;
  }() + L")";
  struct Row {
    std::wstring members;
    const char* fetched;  // the attacker's own URL, when its list is followed
    int line;
  } rows[] = {
      // "h" is in every http URL.
      {L"\"RATEURL_IN_SHORT_URL_LIST\":[\"h\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":1", "http://safe.test/attacker", __LINE__},
      // Missing elements read as empty patterns, which match nothing.
      {L"\"RATEURL_IN_SHORT_URL_LIST_LEN\":2147483647", nullptr, __LINE__},
      {L"\"RATEURL_IN_SHORT_URL_LIST\":[],\"RATEURL_IN_SHORT_URL_LIST_LEN\":2147483647", nullptr, __LINE__},
      // An empty pattern and one over 2,048 characters are skipped.
      {L"\"RATEURL_IN_SHORT_URL_LIST\":[\"\",\"" + matchesAnything + L"\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":2", nullptr,
       __LINE__},
  };
  for (const Row& row : rows) {
    RestartBroker();
    const size_t before = m_links.Targets().size();
    auto attacker = StartCaller(RatingRequest(L"http://safe.test/attacker", row.members));
    DWORD exitCode = 1;
    ASSERT_TRUE(attacker->WaitForExit(60000, exitCode)) << "line " << row.line;
    EXPECT_EQ(0u, exitCode) << "line " << row.line << ": " << attacker->Output();
    std::vector<std::string> fetched = m_links.Targets();
    fetched.erase(fetched.begin(), fetched.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(row.fetched ? std::vector<std::string>{row.fetched} : std::vector<std::string>{}, fetched)
        << "line " << row.line;

    const RatingResult victim = RateThroughBroker(victimUrl);
    EXPECT_EQ(fresh.iStatus, victim.iStatus) << "line " << row.line;
    EXPECT_EQ(fresh.iScore, victim.iScore) << "line " << row.line;
    EXPECT_EQ(before + fetched.size(), m_links.Targets().size())
        << "line " << row.line << ": the victim's URL was fetched: " << m_links.Targets().back();
  }
}

// Twenty other processes send certificate-check mails for a host that never
// answers (each mail takes the service's 10 s) and so keep the mail lock
// busy. A victim's rating of a Dangerous URL answers at once; its report
// waits for at most the slow mail under way, not for the flood.
TEST_F(InstalledProductTest, AFloodOfSlowMailsHoldsUpNeitherARatingNorItsReport) {
  ASSERT_TRUE(m_service.Ready());
  constexpr int kFloodProcesses = 20;
  // A TLS handshake never completes a request for it: the connection hangs.
  LocalHttpServer silentHost([](const HttpExchange&) { return HttpReply(); });
  const std::wstring port = std::to_wstring(silentHost.Port());
  const std::wstring mail = L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":686,\"SENDMAIL_IN_MAIL_DATA\":{\"URL\":"
                            L"\"https://127.0.0.1:" + port + L"/\",\"HOSTNAME\":\"127.0.0.1\",\"PORT\":" + port +
                            L"},\"MSG_MODE\":false}";
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> flood;
  // On every path: the flood's other mails then fail at once (no service),
  // and the broker can stop.
  const AtScopeEnd cleanUp([&] {
    m_service.Kill();
    EndCallers(flood, 60000);
  });
  for (int i = 0; i < kFloodProcesses; ++i) flood.push_back(StartCaller(mail));
  // The flood is in once more mails entered the dispatcher than one caller
  // could have sent at once.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (LogLinesWith("==> SendMailToToolbarDirectly") < 16 && std::chrono::steady_clock::now() < settled) ::Sleep(200);
  ASSERT_GE(LogLinesWith("==> SendMailToToolbarDirectly"), 16u) << "the flood never got in";
  TakeJournal();

  const auto start = std::chrono::steady_clock::now();
  const RatingResult rating = RateThroughBroker(L"http://gamble.test/flood");
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(kDangerous, rating.iStatus);
  EXPECT_LT(answered.count(), 3000) << "the rating waited for other callers' mails";
  // The slow mail under way (10 s) and its own, however many callers wait.
  const auto reports = WaitForJournalLines("670\t", 1, std::chrono::milliseconds(25000) - answered);
  ASSERT_EQ(1u, reports.size()) << "no report within 25 s of the rating";
  EXPECT_NE(std::string::npos, reports[0].find("\"URL\":\"http://gamble.test/flood\"")) << reports[0];
}

// Forty other processes rate short links whose hops go to a host that never
// answers (each hop waits for its 10 s time-out). A victim's rating of a
// plain URL does not wait for them.
TEST_F(InstalledProductTest, HopsToASlowHostFromManyCallersHoldUpNoOtherRating) {
  ASSERT_TRUE(m_service.Ready());
  constexpr int kFloodProcesses = 40;
  const std::wstring rating = RatingRequest(
      L"http://slow.test/link",
      L"\"RATEURL_IN_SHORT_URL_LIST\":[\"^http://slow\\\\.test/\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":1");
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> flood;
  const AtScopeEnd cleanUp([&] { EndCallers(flood, 120000); });  // each hop ends by its time-out
  for (int i = 0; i < kFloodProcesses; ++i) flood.push_back(StartCaller(rating, 2));
  auto slowHops = [this] {
    size_t count = 0;
    for (const std::string& target : m_links.Targets()) count += target == "http://slow.test/link";
    return count;
  };
  // The flood is in once more ratings entered the dispatcher than one
  // caller could have sent at once, and their hops wait.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((LogLinesWith("==> CURLRatingCVufe::rateURLDirectly") < 16 || slowHops() == 0) &&
         std::chrono::steady_clock::now() < settled) {
    ::Sleep(200);
  }
  ASSERT_GE(LogLinesWith("==> CURLRatingCVufe::rateURLDirectly"), 16u) << "the flood never got in";

  const auto start = std::chrono::steady_clock::now();
  const RatingResult victim = RateThroughBroker(L"http://safe.test/");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 3000)
      << "the rating waited for the flood";
  EXPECT_EQ(kSafe, victim.iStatus);
  EXPECT_EQ(90, victim.iScore);
}

// A caller whose verdict cache is on asks the broker for the real URL,
// whether the answer may be kept and the broker's registration; a caller
// that does not ask gets the reply it always got.
TEST_F(InstalledProductTest, TheBrokerTellsACallerWhatItMayKeep) {
  ASSERT_TRUE(m_service.Ready());
  const std::wstring list =
      L"\"RATEURL_IN_SHORT_URL_LIST\":[\"^https?://sho\\\\.rt/\\\\a+$\"],\"RATEURL_IN_SHORT_URL_LIST_LEN\":1";
  auto ask = [&](const std::wstring& request, CJsonValue& reply) {
    ATL::CStringW replyText;
    reply.Create();
    if (FAILED(CallBroker(ATL::CStringW(m_library.c_str()), ATL::CStringW(request.c_str()), replyText))) return false;
    reply.Parse(replyText.GetString());
    return true;
  };
  const struct {
    const wchar_t* url;
    bool keep;
    const wchar_t* realUrl;
    int line;
  } rows[] = {
      {L"http://safe.test/", true, L"http://safe.test/", __LINE__},
      {L"http://sho.rt/two", true, L"http://final.test/page", __LINE__},
      {L"http://white.test/", true, L"http://white.test/", __LINE__},    // the list decided: a verdict too
      {L"http://fail.test/", false, L"http://fail.test/", __LINE__},     // the service's Nolink
      {L"http://sho.rt/busy", false, L"http://sho.rt/busy", __LINE__},   // its hop got 503
      {L"mailto:someone@example.test", false, L"mailto:someone@example.test", __LINE__},  // a fixed value
  };
  const auto brokers = TestSupport::ProcessesNamed(L"TessalyBroker.exe");
  for (const auto& row : rows) {
    CJsonValue reply;
    ASSERT_TRUE(ask(RatingRequest(row.url, list + L",\"RATEURL_IN_VERDICT_DETAILS\":true"), reply)) << row.line;
    ASSERT_TRUE(reply.IsMember(L"RATEURL_OUT_KEEP")) << "line " << row.line;
    EXPECT_EQ(row.keep, reply.Member(L"RATEURL_OUT_KEEP").GetBool()) << "line " << row.line;
    EXPECT_EQ(row.realUrl, reply.Member(L"RATEURL_OUT_REAL_URL").GetString()) << "line " << row.line;
    EXPECT_LE(1u, reply.Member(L"RATEURL_OUT_REGISTRATION").GetUInt()) << "line " << row.line;
    const DWORD process = reply.Member(L"RATEURL_OUT_BROKER_PROCESS").GetUInt();
    EXPECT_NE(brokers.end(), std::find(brokers.begin(), brokers.end(), process)) << "line " << row.line;
  }
  CJsonValue plain;
  ASSERT_TRUE(ask(RatingRequest(L"http://safe.test/", list), plain));
  EXPECT_EQ(90, plain.Member(L"RATEURL_OUT_SCORE").GetInt());
  for (const wchar_t* member : {L"RATEURL_OUT_KEEP", L"RATEURL_OUT_REAL_URL", L"RATEURL_OUT_BROKER_PROCESS",
                                L"RATEURL_OUT_REGISTRATION"}) {
    EXPECT_FALSE(plain.IsMember(member)) << Narrow(member);
  }
}

// Internet Explorer's process rates a list twice with the cache on: the
// second pass asks neither the broker nor the short-link server for what it
// kept, and reports Dangerous and Suspicious again, as a rating would.
TEST_F(InstalledProductTest, ASecondPassThroughTheBrokerIsAnsweredFromTheCallersCache) {
  ASSERT_TRUE(m_service.Ready());
  m_toolbarKey.SetDword(L"RatingCacheSeconds", 300);
  TakeJournal();
  const std::vector<const wchar_t*> urls = {L"http://safe.test/", L"http://sho.rt/two", L"http://gamble.test/",
                                            L"http://sho.rt/busy"};
  TestSupport::ProcessResult run;
  const std::string output = RunRate(urls, L"--broker --passes 2", &run);
  ASSERT_EQ(0u, run.exitCode) << output;
  CJsonValue answer;
  answer.Create();
  answer.Parse(TestSupport::Widen(output).c_str());
  CJsonValue results;
  results.CreateShared(answer.Member(L"results"));
  for (uint32_t i = 0; i < urls.size(); ++i) {
    CJsonValue& first = results.Element(i);
    CJsonValue& second = results.Element(i + static_cast<uint32_t>(urls.size()));
    EXPECT_EQ(urls[i], second.Member(L"url").GetString()) << output;
    EXPECT_EQ(first.Member(L"score").GetInt(), second.Member(L"score").GetInt()) << Narrow(urls[i]);
    EXPECT_EQ(first.Member(L"status").GetInt(), second.Member(L"status").GetInt()) << Narrow(urls[i]);
  }
  // Each link: the broker's rating and the host's own resolution for its
  // table in the first pass; the link whose hop got 503 was not kept, so the
  // broker follows it again in the second.
  std::map<std::string, size_t> asked;
  for (const std::string& target : m_links.Targets()) ++asked[target];
  EXPECT_EQ(2u, asked["http://sho.rt/two"]);
  EXPECT_EQ(3u, asked["http://sho.rt/busy"]);
  // gamble.test (Dangerous) and sho.rt/two (Suspicious), in each pass.
  EXPECT_EQ(4u, WaitForJournalLines("670\t", 4, std::chrono::seconds(30)).size());
  EXPECT_EQ(3u, LogLinesWith("RatingCache: answered from the kept verdict"));
  // The broker's result line in the first pass, the caller's in the second.
  EXPECT_EQ(2u, LogLinesWith("!!Result,URL=http://sho.rt/two RealUrl=http://final.test/page"));
}

// With the service gone the broker answers Nolink, which the caller does not
// keep: the second pass asks the broker again.
TEST_F(InstalledProductTest, AFailedQueryThroughTheBrokerIsAskedAgain) {
  ASSERT_TRUE(m_service.Ready());
  m_toolbarKey.SetDword(L"RatingCacheSeconds", 300);
  m_service.Kill();
  TestSupport::ProcessResult run;
  const std::string output = RunRate({L"http://safe.test/"}, L"--broker --passes 2", &run);
  EXPECT_EQ(2u, run.exitCode) << output;
  EXPECT_EQ(2u, LogLinesWith("!!Result,URL=http://safe.test/ RealUrl=http://safe.test/ Level={Status:Nolink}"));
  EXPECT_EQ(0u, LogLinesWith("RatingCache: answered from the kept verdict"));
}

// The report object keeps the product client helper from the first rating
// on; freeing the library releases it.
TEST_F(InstalledProductTest, UnloadReleasesTheProductClientHelper) {
  ASSERT_TRUE(m_service.Ready());
  TestSupport::TempFolder platformLog;
  TestSupport::WriteFileBytes(platformLog / L"KoraLog.ini", "[Levels]\r\nDefault=0\r\nClient Helper ClientLib=2\r\n");
  // The installed library logs through the KoraLog.dll beside it (it loads
  // its platform libraries from its own folder), not through this program's.
  CvCommon::unique_hmodule platformLogLibrary(::LoadLibraryW((m_uiFramework + L"\\KoraLog.dll").c_str()));
  ASSERT_TRUE(platformLogLibrary);
  auto logFunction = [&](const char* name) { return ::GetProcAddress(platformLogLibrary.get(), name); };
  auto constructServer = reinterpret_cast<decltype(&Log_ConstructServer)>(logFunction("Log_ConstructServer"));
  auto setLogFilePath = reinterpret_cast<decltype(&Log_SetLogFilePath)>(logFunction("Log_SetLogFilePath"));
  auto defaultHandle = reinterpret_cast<decltype(&Log_GetDefaultHandle)>(logFunction("Log_GetDefaultHandle"));
  auto destroy = reinterpret_cast<decltype(&Log_Destroy)>(logFunction("Log_Destroy"));
  ASSERT_TRUE(constructServer && setLogFilePath && defaultHandle && destroy);
  constructServer(platformLog.Path().c_str());
  setLogFilePath(defaultHandle(), L"", (platformLog / L"debug").c_str(), L"Kora");
  auto destroyedContexts = [&] {
    size_t count = 0;
    for (const std::string& line : TestSupport::SplitLines(TestSupport::ReadFileBytes(platformLog / L"debug\\Kora.log"))) {
      count += line.find("[Client Helper ClientLib] S2 DestroyContext") != std::string::npos;
    }
    return count;
  };

  HMODULE library = ::LoadLibraryW(m_library.c_str());
  ASSERT_NE(nullptr, library);
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_newHelper")));
  auto deleteHelper =
      reinterpret_cast<PFN_tb_deleteHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_deleteHelper")));
  auto rate = [&](const wchar_t* url) {
    IURLRating* rating = static_cast<IURLRating*>(newHelper(kURLRating));
    RatingResult result = {};
    rating->rateURL(result, url, 0, 1, kShortUrls);
    deleteHelper(kURLRating, rating);
    return result.iStatus;
  };
  // The first rating's adapter is the product's only helper while it works;
  // its report then makes the mail path's helper.
  EXPECT_EQ(kDangerous, rate(L"http://gamble.test/"));
  const size_t afterFirst = destroyedContexts();
  EXPECT_EQ(kSafe, rate(L"http://safe.test/"));
  EXPECT_EQ(afterFirst, destroyedContexts()) << "the report object's count keeps the registration";
  ASSERT_TRUE(::FreeLibrary(library));
  EXPECT_EQ(afterFirst + 1, destroyedContexts()) << "released at unload";
  destroy(defaultHandle());
}

// A browser ends with the library loaded: its detach comes with the process
// ending, when nothing may wait for another thread or call the service.
TEST_F(InstalledProductTest, ProcessEndLeavesTheServiceAlone) {
  ASSERT_TRUE(m_service.Ready());
  // The ratings' report (the first is Dangerous) makes the mail path's
  // helper; the report object's count keeps it until the library goes.
  const std::vector<const wchar_t*> urls = {L"http://gamble.test/", L"http://safe.test/"};
  auto releasesLogged = [&] {
    size_t count = 0;
    for (const std::string& line : TestSupport::SplitLines(Logs())) {
      count += line.find("[INFO] delete KoraZKClientHelper") != std::string::npos;
    }
    TestSupport::RemoveTree(m_root / L"logs");
    return count;
  };
  TestSupport::ProcessResult freed, ended;
  RunRate(urls, L"", &freed);
  EXPECT_EQ(0u, freed.exitCode) << freed.output;
  EXPECT_EQ(1u, releasesLogged()) << "released when the library is freed";
  RunRate(urls, L"--keep-loaded", &ended);
  EXPECT_EQ(0u, ended.exitCode) << ended.output;
  EXPECT_NE(std::string::npos, ended.output.find("\"level\":\"Dangerous\"")) << ended.output;
  EXPECT_EQ(0u, releasesLogged()) << "no release at the process's end";
}

}  // namespace
