// Redirect hops over Wine's real WinINet and the short-URL expansion. The
// hops connect to the host named in the URL; the fixture makes a local
// server the user's preconfigured proxy, so it receives requests for names
// like http://sho.rt/abc without DNS or fixed ports.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "ShortUrl.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/LocalHttpServer.h"
#include "TestSupport/TestSupport.h"
#include "ToolbarRegistry.h"
#include "URLRedirectTranslate.h"

using namespace Tessaly;
using TestSupport::HttpExchange;
using TestSupport::HttpReply;
using TestSupport::LocalHttpServer;

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// WinINet names the default port in proxy requests ("http://sho.rt:80/x").
std::string WithoutDefaultPort(std::string target) {
  // Only the first ":80/" is looked for, and ":8080/" never contains it because its "80" is
  // followed by "8", not "/"; explicit non-default ports therefore stay in the target.
  const size_t port = target.find(":80/");
  if (port != std::string::npos) target.erase(port, 3);
  return target;
}

// Replies by the absolute URL the proxy was asked for.
HttpReply Answer(const HttpExchange& in) {
  HttpReply reply;
  // Fills in a redirect answer: the given 3xx status, a reason phrase and one Location header
  // carrying the target exactly as written, relative or not.
  auto redirect = [&reply](int status, const std::string& location) {
    reply.status = status;
    reply.reason = "Moved";
    reply.headers.push_back({"Location", location});
  };
  // Targets are compared after the default port is dropped, so each branch matches one exact URL,
  // query included (relquery needs its "?a=1"), while the ":8080" branches keep their port.
  const std::string t = WithoutDefaultPort(in.target);
  if (t == "http://sho.rt/301") redirect(301, "http://target.test/final?q=1");
  else if (t == "http://sho.rt/302") redirect(302, "http://target.test/two");
  else if (t == "http://sho.rt/303") redirect(303, "http://target.test/three");
  else if (t == "http://sho.rt/noloc") reply.status = 302;
  else if (t == "http://sho.rt/refresh") reply.headers.push_back({"Refresh", "0; URL=http://target.test/r"});
  else if (t == "http://sho.rt/refresh-nourl") reply.headers.push_back({"Refresh", "5"});
  else if (t == "http://sho.rt/missing") reply.status = 404;
  else if (t == "http://sho.rt/busy") reply.status = 503;
  else if (t == "http://sho.rt/drop") reply.mode = HttpReply::kCloseAtOnce;
  else if (t == "http://sho.rt/longloc") redirect(301, "http://target.test/" + std::string(4000, 'l'));
  else if (t == "http://sho.rt:8080/port") redirect(301, "http://target.test/port");
  // Two tiers: sho.rt -> mid.test -> final.test, and their failure cases.
  else if (t == "http://sho.rt/two") redirect(301, "http://mid.test/hop");
  else if (t == "http://mid.test/hop") redirect(302, "http://final.test/page");
  else if (t == "http://sho.rt/then503") redirect(301, "http://mid.test/busy");
  else if (t == "http://mid.test/busy") reply.status = 503;
  else if (t == "http://sho.rt/then404") redirect(301, "http://mid.test/missing");
  else if (t == "http://mid.test/missing") reply.status = 404;
  else if (t == "http://sho.rt/bad") redirect(301, "javascript:alert(1)");
  else if (t == "http://sho.rt/togoogle") redirect(301, "https://www.google.com/url?sa=t&url=HTTPS://Real.Example/deep");
  else if (t == "http://sho.rt/silent") reply.mode = HttpReply::kSilent;
  // Relative targets.
  else if (t == "http://sho.rt/relroot") redirect(301, "/final");
  else if (t == "http://sho.rt/dir/relsib") redirect(302, "next?x=1");
  else if (t == "http://sho.rt/dir/relup") redirect(303, "../up");
  else if (t == "http://sho.rt/relnet") redirect(301, "//other.test/x");
  else if (t == "http://sho.rt:8080/relport") redirect(301, "/p");
  else if (t == "http://sho.rt/relquery?a=1") redirect(301, "?b=2");
  return reply;
}

// Makes the local server the user's proxy for the length of each test, so every WinINet request
// for any host reaches Answer; requests pile up in m_server and Targets reads them in arrival
// order.
class ProxiedTest : public ::testing::Test {
 protected:
  // m_server is declared before m_key, so it is already listening when the body runs and its Port
  // can go into the proxy setting.
  ProxiedTest() : m_server(Answer) {
    // The key is created if missing and handed to m_key, which closes it only after the destructor
    // body has removed the values through it.
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    m_key.reset(key);
    const DWORD enable = 1;
    ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof(enable));
    const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(m_server.Port());
    ::RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                     static_cast<DWORD>((proxy.size() + 1) * sizeof(wchar_t)));
    ::RegDeleteValueW(key, L"ProxyOverride");
  }
  ~ProxiedTest() override {
    ::RegDeleteValueW(m_key.get(), L"ProxyEnable");
    ::RegDeleteValueW(m_key.get(), L"ProxyServer");
  }
  // Every request the server has seen since the fixture started, normalised as Answer does, so a
  // test's expectations cover all of its hops, not just the last call's.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const auto& request : m_server.Requests()) targets.push_back(WithoutDefaultPort(request.target));
    return targets;
  }

  LocalHttpServer m_server;
  CvCommon::unique_hkey m_key;
};

// Each row is one call to URLRedirectTranslate, which follows one hop and writes the hop's result
// over its argument; the table pairs the returned code with what the string holds afterwards.
TEST_F(ProxiedTest, OneHopResultTable) {
  // A Location of 4019 characters checks that the long header line reaches the buffer whole.
  const std::wstring kLongTarget = L"http://target.test/" + std::wstring(4000, L'l');
  struct Row {
    const wchar_t* url;
    int code;
    const wchar_t* after;  // the text the buffer holds afterwards
  } rows[] = {
      {L"http://sho.rt/301", kRedirected, L"http://target.test/final?q=1"},
      {L"http://sho.rt/302", kRedirected, L"http://target.test/two"},
      {L"sho.rt/303", kRedirected, L"http://target.test/three"},  // no scheme: http
      {L"http://sho.rt/noloc", kRedirectNoLocation, L"http://sho.rt/noloc"},
      {L"http://sho.rt/ok", kNotRedirected, L"http://sho.rt/ok"},
      {L"http://sho.rt/refresh", kNotRedirected, L"http://target.test/r"},
      {L"http://sho.rt/refresh-nourl", kRedirectNoRefreshUrl, L"http://sho.rt/refresh-nourl"},
      {L"http://sho.rt/missing", kRedirectOtherStatus, L"http://sho.rt/missing"},
      {L"http://sho.rt/busy", kRedirectUnavailable, L"http://sho.rt/busy"},
      {L"http://sho.rt/longloc", kRedirected, kLongTarget.c_str()},  // Wine cuts header lines near 4096
      {L"http://sho.rt:8080/port", kRedirected, L"http://target.test/port"},      // the given port is used
  };
  // Each row works on its own copy because the call rewrites the string in place.
  for (const Row& row : rows) {
    std::wstring url = row.url;
    EXPECT_EQ(row.code, URLRedirectTranslate(url)) << TestSupport::Narrow(row.url);
    EXPECT_EQ(row.after, url) << TestSupport::Narrow(row.url);
  }
  // The ":8080" request must reach the proxy with its port, which WithoutDefaultPort does not
  // remove.
  const auto targets = Targets();
  EXPECT_NE(targets.end(), std::find(targets.begin(), targets.end(), "http://sho.rt:8080/port"));
  // headers.at throws when the header is absent, which fails the test; the method and user agent
  // are checked on every request, the failed ones included.
  for (const auto& request : m_server.Requests()) {
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ("ShortLinkTranslate", request.headers.at("user-agent"));
  }
}

TEST_F(ProxiedTest, FailuresBeforeAnAnswer) {
  std::wstring dropped = L"http://sho.rt/drop";
  const int code = URLRedirectTranslate(dropped);
  // Wine's WinINet reads a connection closed without a word as an empty
  // answer (22); Windows fails the send (23). Either way: no target.
  EXPECT_TRUE(code == kRedirectUnavailable || code == kRedirectNoStatus || code == kRedirectOtherStatus)
      << "code " << code;
  // On any of these failures the string keeps the URL as given.
  EXPECT_EQ(L"http://sho.rt/drop", dropped);
  // The length limit sits exactly at kRedirectBufferChars: a string of that many characters is
  // refused, one character fewer gets past that check.
  std::wstring exact(kRedirectBufferChars, L'a');
  EXPECT_EQ(kRedirectUrlTooLong, URLRedirectTranslate(exact));
  std::wstring shorter(kRedirectBufferChars - 1, L'a');
  // Only the absence of the length code is checked; whatever else becomes of this string is not.
  EXPECT_NE(kRedirectUrlTooLong, URLRedirectTranslate(shorter));
}

TEST_F(ProxiedTest, CapitalHttpSchemeNamesNoHost) {
  std::wstring url = L"HTTP://sho.rt/301";
  EXPECT_EQ(kRedirected, URLRedirectTranslate(url));
  EXPECT_EQ(L"http://target.test/final?q=1", url);
  EXPECT_EQ(std::vector<std::string>{"http://sho.rt/301"}, Targets());
}

// Relative Location values are resolved against the requested URL: "/" replaces the path, a bare
// name replaces the last segment, "../" climbs one segment, "//" brings a new host, "?" replaces
// only the query; a value with its own scheme is kept.
TEST_F(ProxiedTest, RelativeTargetsAreResolvedAgainstTheRequest) {
  struct Row {
    const wchar_t* url;
    const wchar_t* target;
  } rows[] = {
      {L"http://sho.rt/relroot", L"http://sho.rt/final"},
      {L"sho.rt/dir/relsib", L"http://sho.rt/dir/next?x=1"},  // no scheme: http
      {L"http://sho.rt/dir/relup", L"http://sho.rt/up"},
      {L"http://sho.rt/relnet", L"http://other.test/x"},
      {L"http://sho.rt:8080/relport", L"http://sho.rt:8080/p"},
      {L"http://sho.rt/relquery?a=1", L"http://sho.rt/relquery?b=2"},
      {L"http://sho.rt/bad", L"javascript:alert(1)"},  // has a scheme: kept as written
  };
  for (const Row& row : rows) {
    std::wstring url = row.url;
    EXPECT_EQ(kRedirected, URLRedirectTranslate(url)) << TestSupport::Narrow(row.url);
    EXPECT_EQ(row.target, url) << TestSupport::Narrow(row.url);
  }
  // The resolved target passes the validity test and is the second hop.
  int32_t flag = 1, code = 24;
  EXPECT_EQ(L"http://sho.rt/final", ExpandShortUrl(L"http://sho.rt/relroot", {L"sho\\.rt"}, flag, code));
  EXPECT_EQ(kNotRedirected, code);
  const auto targets = Targets();
  ASSERT_LE(2u, targets.size());
  EXPECT_EQ((std::vector<std::string>{"http://sho.rt/relroot", "http://sho.rt/final"}),
            std::vector<std::string>(targets.end() - 2, targets.end()));
}

// Hostnames outside ASCII are sent in their xn-- forms, as the proxy's list of requests shows;
// Answer does not know them, so each call ends without a redirect.
TEST_F(ProxiedTest, InternationalHostsGoOutInTheirAsciiForm) {
  for (const wchar_t* url : {L"http://b\u00FCcher.example/x", L"http://\u4F8B\u3048.example/y"}) {
    std::wstring hop = url;
    EXPECT_EQ(kNotRedirected, URLRedirectTranslate(hop)) << TestSupport::Narrow(url);
  }
  EXPECT_EQ((std::vector<std::string>{"http://xn--bcher-kva.example/x", "http://xn--r8jz45g.example/y"}), Targets());
}

// Runs `work` on a thread of its own; false when it has not ended after
// `seconds` (the thread is then left behind, so a hang fails the test
// instead of holding it).
bool EndsWithin(std::function<void()> work, int seconds) {
  // The flag lives on the heap and is shared, because the detached thread may still write it after
  // this function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([work, done] {
    work();
    *done = true;
  }).detach();
  // Polls every 100 ms, so seconds * 10 rounds: 120 seconds gives at most 1200 sleeps.
  for (int waited = 0; waited < seconds * 10 && !*done; ++waited) Sleep(100);
  return *done;
}

TEST_F(ProxiedTest, SilentServerEndsTheHopAsAFailedSend) {
  // Writes the toolbar's hop time-out value in a scoped key, so only this test sees it.
  TestSupport::ScopedRegKey toolbar(HKEY_LOCAL_MACHINE, kToolbarKey);
  toolbar.SetDword(kHopTimeoutValue, 300);
  // Results go into shared heap storage so that a worker thread left behind by EndsWithin never
  // writes into a finished stack frame.
  auto codes = std::make_shared<std::pair<int, int32_t>>(0, 0);
  ASSERT_TRUE(EndsWithin(
      [codes] {
        std::wstring url = L"http://sho.rt/silent";
        codes->first = URLRedirectTranslate(url);
        int32_t flag = 1;
        ExpandShortUrl(L"http://sho.rt/silent", {L"sho\\.rt"}, flag, codes->second);
      },
      120));
  // The single hop of URLRedirectTranslate and the first hop of ExpandShortUrl both end as
  // kRedirectUnavailable.
  EXPECT_EQ(kRedirectUnavailable, codes->first);
  EXPECT_EQ(kRedirectUnavailable, codes->second);  // the first hop's 23: the rating answers "No Response"
}

// ExpandShortUrl makes a first hop when the URL matches a pattern, then a second hop from its
// target; in these rows flag drops to 0 only for a failed second hop, and code holds the last
// hop's result.
TEST_F(ProxiedTest, ExpansionFollowsUpToTwoTiers) {
  // The first pattern has an unclosed bracket; the rows show that it does not stop the second from
  // matching, the upper-case host SHO.RT included.
  const std::list<std::wstring> patterns = {L"[unclosed", L"^https?://sho\\.rt(:\\z)?/\\a+$"};
  struct Row {
    const wchar_t* url;
    const wchar_t* real;
    int32_t flag, code;
  } rows[] = {
      {L"http://sho.rt/two", L"http://final.test/page", 1, kRedirected},
      {L"http://SHO.RT/then503", L"http://mid.test/busy", 0, kRedirectUnavailable},  // second hop 503
      {L"http://sho.rt/busy", L"http://sho.rt/busy", 1, kRedirectUnavailable},       // first hop 503: flag stays
      {L"http://sho.rt/ok", L"http://sho.rt/ok", 1, kNotRedirected},
      {L"http://sho.rt/togoogle", L"https://real.example", 1, kRedirected},
      {L"http://other.test/x", L"http://other.test/x", 1, 24},                      // not a short link
  };
  // flag and code are reset per row, so each row's expected values come from its own call alone.
  for (const Row& row : rows) {
    int32_t flag = 1, code = 24;
    EXPECT_EQ(row.real, ExpandShortUrl(row.url, patterns, flag, code)) << TestSupport::Narrow(row.url);
    EXPECT_EQ(row.flag, flag) << TestSupport::Narrow(row.url);
    EXPECT_EQ(row.code, code) << TestSupport::Narrow(row.url);
  }
}

// An empty pattern (what a missing list element reads as) would match every
// URL: it is skipped, here and in the process list alike.
TEST_F(ProxiedTest, AnEmptyPatternMatchesNothing) {
  // Empty patterns are passed over, whether alone or ahead of a pattern that simply fails to
  // match: the URL comes back unchanged, flag stays 1 and code stays 24.
  for (const std::list<std::wstring>& patterns :
       {std::list<std::wstring>{L""}, std::list<std::wstring>{L"", L"", L"nomatch\\.example"}}) {
    int32_t flag = 1, code = 24;
    EXPECT_EQ(L"http://sho.rt/two", ExpandShortUrl(L"http://sho.rt/two", patterns, flag, code));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(24, code) << "no hop";
  }
  // An empty entry before a matching pattern does not hide it: two hops are made, sho.rt/two and
  // then mid.test/hop.
  int32_t flag = 1, code = 24;
  EXPECT_EQ(L"http://final.test/page", ExpandShortUrl(L"http://sho.rt/two", {L"", L"sho\\.rt/"}, flag, code))
      << "the next pattern still counts";
  // final.test/page is never requested: the second hop's Location is the result, with no third
  // request.
  EXPECT_EQ((std::vector<std::string>{"http://sho.rt/two", "http://mid.test/hop"}), Targets());
}

// In ExpansionFollowsUpToTwoTiers a 503 on the first hop leaves flag at 1; here a 503 or a 404 on
// the second hop clears it.
TEST_F(ProxiedTest, SecondHopFailureClearsTheFlag) {
  const std::list<std::wstring> patterns = {L"sho\\.rt/"};
  for (const wchar_t* url : {L"http://sho.rt/then503", L"http://sho.rt/then404"}) {
    int32_t flag = 1, code = 24;
    ExpandShortUrl(url, patterns, flag, code);
    EXPECT_EQ(0, flag) << TestSupport::Narrow(url);
  }
}

// The first hop's target, "javascript:alert(1)", fails IsValidRedirectUrl, so the second hop
// requests the original URL again, and that URL is returned.
TEST_F(ProxiedTest, InvalidFirstTargetSendsTheOriginalUrlAgain) {
  TestSupport::TempFolder folder;
  // The name passed to StartDebugLog becomes part of the file name read below: "pcc", the name,
  // then ".log".
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur"));
  int32_t flag = 1, code = 24;
  EXPECT_EQ(L"http://sho.rt/bad", ExpandShortUrl(L"http://sho.rt/bad", {L"sho\\.rt"}, flag, code));
  // The log is closed before it is read, so everything written during the call is in the file.
  CvCommon::TheDebugLog().Uninitialize();
  EXPECT_EQ((std::vector<std::string>{"http://sho.rt/bad", "http://sho.rt/bad"}), Targets());
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("[ERROR] javascript:alert(1) is not Valid URL"));
  EXPECT_NE(std::string::npos, log.find("FirstRet:[20] SecondRet:[20] Original=[http://sho.rt/bad] "
                                        "First-tier=[javascript:alert(1)] Second-tier=[javascript:alert(1)] "
                                        "strReturn=[http://sho.rt/bad]"));
}

// The product installed in a temporary folder (the toolbar key names it),
// with or without a redirect rules file in its Toolbar folder.
class RedirectRulesFileTest : public ProxiedTest {
 protected:
  // Points the toolbar key at a product key, names its productPath value and sets that to the
  // temporary root with a trailing backslash; the rules file sits under that root, so writing or
  // deleting it switches rules on and off.
  RedirectRulesFileTest()
      : m_toolbar(HKEY_LOCAL_MACHINE, kToolbarKey),
        m_product(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\PeltraRedirectTest") {
    m_toolbar.SetString(L"productpath_key", L"Software\\Corvane\\PeltraRedirectTest");
    m_toolbar.SetString(L"productpath_name", L"productPath");
    m_product.SetString(L"productPath", m_root.Path() + L"\\");
    m_rulesFile = m_root / L"UIFramework\\Toolbar\\redirectrules.ini";
  }

  // Each call starts from flag 1 and code 24 and knows one short-link pattern, anchored so that
  // wrapper hosts never match it themselves.
  static std::wstring Expand(const std::wstring& url) {
    int32_t flag = 1, code = 24;
    return ExpandShortUrl(url, {L"^https?://sho\\.rt/\\a+$"}, flag, code);
  }

  TestSupport::TempFolder m_root;
  TestSupport::ScopedRegKey m_toolbar;
  TestSupport::ScopedRegKey m_product;
  std::wstring m_rulesFile;
};

TEST_F(RedirectRulesFileTest, WrappedLinksResolveByTheInstalledFile) {
  TestSupport::TempFolder logFolder;
  ASSERT_TRUE(TestSupport::StartDebugLog(logFolder.Path(), L"VEDevozur"));
  // The wrapped target sits percent-encoded in the u parameter, followed by another parameter that
  // the unwrapped result must not carry.
  const std::wstring facebook = L"https://l.facebook.com/l.php?u=http%3A%2F%2Ftarget.test%2Fpage%3Fa%3D1&h=AT0";
  const std::wstring wrappedShortLink = L"https://l.facebook.com/l.php?u=http%3A%2F%2Fsho.rt%2Ftwo";
  const std::wstring wrappedGoogle =
      L"https://www.youtube.com/redirect?q=https%3A%2F%2Fwww.google.com%2Furl%3Fsa%3Dt%26url%3Dhttp%3A%2F%2FReal.Test"
      L"%2Fdeep";

  // No file: only Google's links are unwrapped, as without the feature.
  EXPECT_EQ(facebook, Expand(facebook));
  // Without the file the wrapper is no short link, so nothing is requested.
  EXPECT_EQ(wrappedShortLink, Expand(wrappedShortLink));

  TestSupport::WriteFileBytes(m_rulesFile,
                              "; the product's rules\r\n"
                              "l.facebook.com  /l.php     u  percent\r\n"
                              "www.youtube.com /redirect  q  percent\r\n"
                              "bad line\r\n");
  // The u parameter is percent-decoded: %3A%2F%2F gives "://", %3F and %3D give "?" and "=", and
  // the following &h=AT0 is not part of it.
  EXPECT_EQ(L"http://target.test/page?a=1", Expand(facebook));
  EXPECT_TRUE(Targets().empty()) << "nothing is fetched to unwrap";
  // The target is a short link: followed within the two hops.
  EXPECT_EQ(L"http://final.test/page", Expand(wrappedShortLink));
  // The unwrapped target is then treated like any URL: it matches the short-link pattern and takes
  // the two hops.
  EXPECT_EQ((std::vector<std::string>{"http://sho.rt/two", "http://mid.test/hop"}), Targets());
  // The target is a Google link: Google's rule takes it from there.
  EXPECT_EQ(L"http://real.test", Expand(wrappedGoogle));
  // Not an http(s) target: the wrapper itself is what is rated.
  const std::wstring script = L"https://l.facebook.com/l.php?u=javascript%3Aalert(1)";
  // A decoded target that is not absolute http(s) leaves the wrapper as the result.
  EXPECT_EQ(script, Expand(script));

  // A changed file is read again; a removed one takes its rules along.
  TestSupport::WriteFileBytes(m_rulesFile, "www.youtube.com /redirect q percent\n");
  // After the file changes, the next call reads it again: the first rule is gone, so the wrapper
  // stays as it is.
  EXPECT_EQ(facebook, Expand(facebook));
  ASSERT_TRUE(::DeleteFileW(m_rulesFile.c_str()));
  // With the file deleted only Google's rule remains, so even the host that had a rule is left
  // wrapped.
  EXPECT_EQ(L"https://www.youtube.com/redirect?q=http%3A%2F%2Ftarget.test%2F",
            Expand(L"https://www.youtube.com/redirect?q=http%3A%2F%2Ftarget.test%2F"));
  EXPECT_EQ(2u, Targets().size()) << "no more hops";

  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logFolder / L"pccVEDevozur.log");
  const std::string file = TestSupport::Narrow(m_rulesFile);
  // Each line is searched anywhere in the log; the "rules in use" count follows each read, 2 for
  // the first file and 1 for the rewritten one.
  for (const std::string& line : {
           "[ERROR] Redirect rules " + file + " line 4 skipped: expected 4 fields (host path-prefix parameter "
               "encoding), found 2: \"bad line\"",
           "[INFO] Redirect rules " + file + " read, rules in use: 2",
           std::string("[INFO] Redirect rule of line 2 (l.facebook.com /l.php u percent) unwrapped: "
                       "http://target.test/page?a=1"),
           std::string("[INFO] Google pattern matched at the wrapped redirection."),
           std::string("[INFO] Redirect rule of line 2 (l.facebook.com /l.php u percent) not followed (its target is "
                       "not an absolute http(s) URL): rating https://l.facebook.com/l.php?u=javascript%3Aalert(1)"),
           "[INFO] Redirect rules " + file + " read, rules in use: 1",
           "[INFO] Redirect rules " + file + " gone: only Google links are unwrapped",
       }) {
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
  }
}

// Accepts connections on 127.0.0.1, keeps the first bytes the first peer
// sends and hangs up on each.
class FirstBytesListener {
 public:
  // Binds port 0 on loopback so the system picks a free port, which getsockname then reads back
  // for Port.
  FirstBytesListener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(m_socket, 4);
    int size = sizeof(address);
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    // The thread accepts until accept fails, which Stop causes by closing the listening socket.
    m_thread = std::thread([this] {
      // Every connection is served: a client may try again after a hang-up.
      for (;;) {
        SOCKET peer = accept(m_socket, nullptr, nullptr);
        if (peer == INVALID_SOCKET) return;
        // Sixteen bytes are enough, since only the first byte is examined; only the first peer
        // that sends anything is kept, and later retries are read and dropped.
        char bytes[16];
        const int n = recv(peer, bytes, sizeof(bytes), 0);
        if (n > 0 && m_bytes.empty()) m_bytes.assign(bytes, static_cast<size_t>(n));
        closesocket(peer);
      }
    });
  }
  // Stop joins the thread before WSACleanup ends the WSAStartup made in the constructor.
  ~FirstBytesListener() {
    Stop();
    WSACleanup();
  }
  unsigned short Port() const { return m_port; }
  // Stops listening; then the bytes of the peer served, if any.
  std::string Bytes() {
    // Joining first means the thread has finished writing m_bytes before it is read here.
    Stop();
    return m_bytes;
  }

 private:
  // joinable is false after the first join, so a second Stop, as from the destructor after Bytes,
  // does nothing.
  void Stop() {
    if (m_thread.joinable()) {
      closesocket(m_socket);
      m_thread.join();
    }
  }

  SOCKET m_socket;
  unsigned short m_port = 0;
  std::string m_bytes;
  std::thread m_thread;
};

// No fixture here, so no proxy is configured and the request goes straight to the listener; the
// mixed-case "HtTpS" must still select TLS.
TEST(ShortUrlSchemes, CapitalHttpsGoesOutOverTls) {
  FirstBytesListener listener;
  std::wstring url = L"HtTpS://127.0.0.1:" + std::to_wstring(listener.Port()) + L"/secure";
  EXPECT_EQ(kRedirectUnavailable, URLRedirectTranslate(url));  // the listener hangs up mid-handshake
  const std::string bytes = listener.Bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ('\x16', bytes[0]) << bytes;  // a TLS handshake record, not a plain "GET"
}

// The list is empty, so no short link is followed: only Google's own link forms are handled, flag
// and code stay as set, and the log reports the missing list.
TEST(ShortUrlExpansion, GoogleLinksAndEmptyList) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur"));
  int32_t flag = 1, code = 24;
  const std::list<std::wstring> none;
  EXPECT_EQ(L"https://target.example.com",
            ExpandShortUrl(L"https://www.google.com/url?sa=t&url=https://Target.Example.com/Path?x=1", none, flag, code));
  // An ad-click link carrying adurl yields an empty string rather than its target.
  EXPECT_EQ(L"", ExpandShortUrl(L"http://www.google.com/aclk?sa=l&adurl=http://ads.example/", none, flag, code));
  EXPECT_EQ(L"http://plain.example/", ExpandShortUrl(L"http://plain.example/", none, flag, code));
  // ".google." is looked for with its case: a capitalised host is no Google link.
  EXPECT_EQ(L"https://www.GOOGLE.com/url?url=https://t.example/",
            ExpandShortUrl(L"https://www.GOOGLE.com/url?url=https://t.example/", none, flag, code));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(24, code);
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("[INFO] Google pattern matched at the first redirection."));
  EXPECT_NE(std::string::npos, log.find("[INFO] Real URL is: https://target.example.com"));
  EXPECT_NE(std::string::npos, log.find("[ERROR] Supported Short URL List is not loaded!!"));
}

// The list is process-wide and takes only the first non-empty fill: the empty list does not count,
// and the later "second" is ignored, provided no earlier test in the process has filled it.
TEST(ShortUrlExpansion, ProcessListIsFilledOnce) {
  ShortUrlList::FillOnce({});
  ShortUrlList::FillOnce({L"first"});
  ShortUrlList::FillOnce({L"second"});
  EXPECT_EQ(std::list<std::wstring>{L"first"}, ShortUrlList::Patterns());
}

// The rows show http and ftp accepted in any case only when a colon follows, and mailto, a bare
// scheme name or an empty string refused.
TEST(ShortUrlExpansion, ValidityTest) {
  EXPECT_TRUE(IsValidRedirectUrl(L"HTTP:x"));
  EXPECT_TRUE(IsValidRedirectUrl(L"ftp:x"));
  EXPECT_FALSE(IsValidRedirectUrl(L"http"));
  EXPECT_FALSE(IsValidRedirectUrl(L"ftp"));
  EXPECT_FALSE(IsValidRedirectUrl(L"mailto:x@y"));
  EXPECT_FALSE(IsValidRedirectUrl(L""));
}

}  // namespace
