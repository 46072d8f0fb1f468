// Redirect wrappers: the shipped rules file against a link of the shape
// each service really hands out, the safety rules (what is never taken for
// a target), nesting, and the rules file's own format and limits.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "RedirectRules.h"

#ifndef TESSALY_REDIRECT_RULES_FILE
#error "TESSALY_REDIRECT_RULES_FILE must name the shipped redirectrules.ini"
#endif

using namespace Tessaly;

namespace {

std::string ShippedText() {
  std::ifstream in(TESSALY_REDIRECT_RULES_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::vector<RedirectRule>& ShippedRules() {
  static const std::vector<RedirectRule> rules = ParseRedirectRules(ShippedText()).rules;
  return rules;
}

// encodeURIComponent's encoding: what a wrapper does to the URL it carries.
std::string Encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string("-_.!~*'()").find(static_cast<char>(c)) != std::string::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

TEST(RedirectRulesTest, ShippedFileHasNoBadLines) {
  const RedirectRuleFile file = ParseRedirectRules(ShippedText());
  for (const RedirectRuleProblem& problem : file.problems) {
    ADD_FAILURE() << "line " << problem.line << ": " << problem.reason;
  }
  EXPECT_LE(10u, file.rules.size()) << "read from " TESSALY_REDIRECT_RULES_FILE;
}

// Every shipped rule with a link as its service writes it; a rule without a
// row here fails the test.
TEST(RedirectRulesTest, EveryShippedWrapperUnwrapsToItsTarget) {
  struct Row {
    const char* link;
    const char* target;
  } rows[] = {
      {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fwww.example.com%2Finvoice%3Fid%3D7"
       "&data=05%7C02%7Cuser%40contoso.com%7C1a2b3c%7C72f988bf86f141af91ab2d7cd011db47%7C1%7C0%7C638500000000000000"
       "%7CUnknown&sdata=AbCdEf%2B123%3D&reserved=0",
       "https://www.example.com/invoice?id=7"},
      {"https://l.facebook.com/l.php?u=https%3A%2F%2Fnews.example.org%2Fstory%3Ffbclid%3DIwAR0abc&h=AT0xyz123"
       "&__tn__=-UK-R&c[0]=AT1abc",
       "https://news.example.org/story?fbclid=IwAR0abc"},
      {"https://lm.facebook.com/l.php?u=http%3A%2F%2Fshop.example.net%2F&h=AT2def", "http://shop.example.net/"},
      {"https://l.messenger.com/l.php?u=https%3A%2F%2Fdocs.example.com%2Fd%2F123&h=AT3ghi&s=1",
       "https://docs.example.com/d/123"},
      {"https://l.instagram.com/?u=https%3A%2F%2Fbio.example.com%2Fme&e=AT0jkl", "https://bio.example.com/me"},
      {"https://www.youtube.com/redirect?event=video_description&redir_token=QUFFLUhqbTBhYmNk"
       "&q=https%3A%2F%2Fwww.example.com%2Fdownload&v=dQw4w9WgXcQ",
       "https://www.example.com/download"},
      {"https://m.youtube.com/redirect?q=https%3A%2F%2Fm.example.com%2F&redir_token=QUFF&event=comments",
       "https://m.example.com/"},
      {"https://www.bing.com/ck/a?!&&p=5f2c3d1e8a9b0c7dJmltdHM9MTcxODQ5NjAwMA&ptn=3&ver=2&hsh=3&fclid=0a1b2c3d-4e5f"
       "&psq=example+shop&u=a1aHR0cHM6Ly9zaG9wLmV4YW1wbGUub3JnL2l0ZW0_aWQ9NDImcmVmPWJpbmc&ntb=1",
       "https://shop.example.org/item?id=42&ref=bing"},
      {"https://duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.example.com%2Fabout&rut=4f1e2d3c4b5a69788796a5b4c3d2e1f0",
       "https://www.example.com/about"},
      {"https://r.search.yahoo.com/_ylt=AwrFQbcdEfGhIjK;_ylu=Y29sbwNiZjEEcG9zAzEEdnRpZAMEc2VjA3Ny/RV=2/RE=1718500000"
       "/RO=10/RU=https%3a%2f%2fwww.example.com%2fpage%3fq%3d1/RK=2/RS=Qx7kVxXl4M9mT4p7VXy0Ml6m0ZU-",
       "https://www.example.com/page?q=1"},
      {"https://www.linkedin.com/redir/redirect?url=https%3A%2F%2Fblog%2Eexample%2Ecom%2Fpost&urlhash=Ab1C"
       "&trk=public_post-text",
       "https://blog.example.com/post"},
      {"https://slack-redir.net/link?url=https%3A%2F%2Fexample.com%2Fwiki%2FPage_(x)",
       "https://example.com/wiki/Page_(x)"},
      {"https://steamcommunity.com/linkfilter/?url=https://store.example.com/app/10",
       "https://store.example.com/app/10"},
      {"https://steamcommunity.com/linkfilter/?u=https%3A%2F%2Fstore.example.com%2Fapp%2F20",
       "https://store.example.com/app/20"},
      {"https://out.reddit.com/t3_1abcde?url=https%3A%2F%2Fi.example.com%2Fpic.jpg&token=AQAAZ2a1b2c3&app_name=web2x"
       "&web_redirect=true",
       "https://i.example.com/pic.jpg"},
      {"https://vk.com/away.php?to=https%3A%2F%2Fexample.ru%2Fnews&cc_key=", "https://example.ru/news"},
      {"https://t.umblr.com/redirect?z=https%3A%2F%2Fart.example.com%2Fgallery&t=NjZhYmNk&b=t%3Aabc&p=https%3A%2F%2F"
       "example.tumblr.com%2Fpost%2F1&m=1",
       "https://art.example.com/gallery"},
      // Bing with its padding, a host outside ASCII, and the link written in capitals.
      {"https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9hLmV4YW1wbGUvP3g9MQ%3D%3D", "https://a.example/?x=1"},
      {"https://l.facebook.com/l.php?u=https%3A%2F%2Fb%C3%BCcher.example%2F", "https://b\xC3\xBC" "cher.example/"},
      {"HTTPS://L.FaceBook.COM:443/L.PHP?u=https%3A%2F%2Fx.example%2F", "https://x.example/"},
      // The browser goes to l.facebook.com, whatever the user information says.
      {"https://evil.example@l.facebook.com/l.php?u=https%3A%2F%2Fx.example%2F", "https://x.example/"},
  };
  const std::vector<RedirectRule>& rules = ShippedRules();
  std::set<size_t> used;
  for (const Row& row : rows) {
    const UnwrapResult result = UnwrapRedirects(rules, row.link);
    EXPECT_EQ(row.target, result.url) << row.link;
    EXPECT_EQ(UnwrapStop::kNoWrapper, result.stop) << row.link;
    ASSERT_EQ(1u, result.steps.size()) << row.link;
    used.insert(result.steps[0].rule);
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(1u, used.count(i)) << "no row for the rule of line " << rules[i].line << ": "
                                 << DescribeRedirectRule(rules[i]);
  }
}

// What is never taken for a target or a wrapper: the link itself is rated.
TEST(RedirectRulesTest, LinksThatAreNotUnwrapped) {
  const std::string fb = "https://l.facebook.com/l.php?u=";
  const std::string bing = "https://www.bing.com/ck/a?u=";
  struct Row {
    std::string link;
    UnwrapStop stop;
  } rows[] = {
      {fb + "javascript%3Aalert(document.cookie)", UnwrapStop::kNotHttp},
      {fb + "JavaScript:alert(1)", UnwrapStop::kNotHttp},
      {fb + "ftp%3A%2F%2Ffiles.example%2F", UnwrapStop::kNotHttp},
      {fb + "data%3Atext%2Fhtml%2C%3Cscript%3Ealert(1)%3C%2Fscript%3E", UnwrapStop::kNotHttp},
      {fb + "file%3A%2F%2F%2Fc%3A%2Fwindows", UnwrapStop::kNotHttp},
      {fb + "%2Fpath%2Fonly", UnwrapStop::kNotHttp},                      // relative
      {fb + "%2F%2Fevil.example%2F", UnwrapStop::kNotHttp},               // scheme-relative
      {fb + "https%3A%2Fevil.example", UnwrapStop::kNotHttp},             // one slash
      {fb + "https%3A%2F%2F", UnwrapStop::kNotHttp},                      // no host
      {fb + "https%3A%2F%2F%2Fevil.example", UnwrapStop::kNotHttp},
      {fb + "https%3A%2F%2F%40evil.example", UnwrapStop::kNotHttp},
      {fb, UnwrapStop::kNotHttp},                                         // empty value
      {"https://l.facebook.com/l.php?u&h=x", UnwrapStop::kNotHttp},       // no value at all
      {fb + "https%3A%2F%2Fevil.example%0D%0AX-Injected%3A1", UnwrapStop::kNotHttp},  // control characters
      {fb + "https%3A%2F%2Fevil.example%00.safe.example", UnwrapStop::kNotHttp},
      {fb + "https%3A%2F%2Fevil.example%2Fa%20b", UnwrapStop::kNotHttp},  // a blank
      {fb + "https%3A%2F%2Fevil.example%2F%FF", UnwrapStop::kNotHttp},    // not UTF-8
      {fb + "https%3A%2F%2Fevil.example%2F%C0%AF", UnwrapStop::kNotHttp}, // overlong UTF-8
      {fb + "https%3A%2F%2Fevil.example%2F%ED%A0%80", UnwrapStop::kNotHttp},  // a surrogate
      {fb + "https%3A%2F%2Fevil.example%2F%ZZ", UnwrapStop::kBadEncoding},
      {fb + "https%3A%2F%2Fevil.example%2F%4", UnwrapStop::kBadEncoding},
      {fb + "https%3A%2F%2Fevil.example%2F%", UnwrapStop::kBadEncoding},
      {bing + "a2aHR0cHM6Ly9hLmV4YW1wbGUv", UnwrapStop::kBadEncoding},   // not "a1"
      {bing + "aHR0cHM6Ly9hLmV4YW1wbGUv", UnwrapStop::kBadEncoding},
      {bing + "a1aHR0cHM6Ly9h!!", UnwrapStop::kBadEncoding},
      {bing + "a1aHR0cHM6Ly9hLmV4YW1wbGUvP3g9M", UnwrapStop::kBadEncoding},  // a length no encoder gives
      {bing + "a1aHR0cHM6Ly9hLmV4YW1wbGUvP3g9MQ%3D", UnwrapStop::kBadEncoding},  // padding short
      {bing + "a1amF2YXNjcmlwdDphbGVydCgxKQ", UnwrapStop::kNotHttp},    // javascript:alert(1)
      // The parameter twice, in another case or percent-encoded: which one
      // the wrapper follows is its business, so neither is rated.
      {fb + "https%3A%2F%2Fsafe.example%2F&u=https%3A%2F%2Fevil.example%2F", UnwrapStop::kAmbiguous},
      {"https://l.facebook.com/l.php?U=https%3A%2F%2Fsafe.example%2F&u=https%3A%2F%2Fevil.example%2F",
       UnwrapStop::kAmbiguous},
      {fb + "https%3A%2F%2Fsafe.example%2F&%75=https%3A%2F%2Fevil.example%2F", UnwrapStop::kAmbiguous},
      {"https://r.search.yahoo.com/RU=https%3a%2f%2fsafe.example%2f/RK=2/ru=https%3a%2f%2fevil.example%2f/",
       UnwrapStop::kAmbiguous},
      // Not a wrapper at all.
      {"https://l.facebook.com@evil.example/l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://a@nam12.safelinks.protection.outlook.com@evil.example/?url=https%3A%2F%2Fx.example%2F",
       UnwrapStop::kNoWrapper},
      {"https://l.facebook.com.evil.example/l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://l.facebook.com:evil/l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://safelinks.protection.outlook.com/?url=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://evilsafelinks.protection.outlook.com/?url=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"ftp://l.facebook.com/l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"l.facebook.com/l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://l.facebook.com/other.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://l.facebook.com\\l.php?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},
      {"https://l.facebook.com/l.php#?u=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},  // never sent
      {"https://l.facebook.com/l.php?uu=https%3A%2F%2Fx.example%2F&xu=1", UnwrapStop::kNoWrapper},
      {"https://www.bing.com/search?q=x&u=a1aHR0cHM6Ly9hLmV4YW1wbGUv", UnwrapStop::kNoWrapper},
      {"https://www.google.com/url?q=https%3A%2F%2Fx.example%2F", UnwrapStop::kNoWrapper},  // Google's is built in
      {"", UnwrapStop::kNoWrapper},
  };
  for (const Row& row : rows) {
    const UnwrapResult result = UnwrapRedirects(ShippedRules(), row.link);
    EXPECT_EQ(row.link, result.url) << row.link;
    EXPECT_TRUE(result.steps.empty()) << row.link << " gave " << (result.steps.empty() ? "" : result.steps[0].target);
    EXPECT_EQ(static_cast<int>(row.stop), static_cast<int>(result.stop))
        << row.link << ": " << UnwrapStopText(result.stop);
  }
}

TEST(RedirectRulesTest, NestedWrappersUnwrapUpToThreeLevels) {
  const std::string final = "https://final.example/x?a=1&b=2";
  const std::string ddg = "https://duckduckgo.com/l/?uddg=" + Encoded(final) + "&rut=abc";
  const std::string youtube = "https://www.youtube.com/redirect?event=video_description&q=" + Encoded(ddg);
  const std::string facebook = "https://l.facebook.com/l.php?u=" + Encoded(youtube) + "&h=AT0";
  const std::string outlook = "https://eur01.safelinks.protection.outlook.com/?url=" + Encoded(facebook) + "&data=05";

  UnwrapResult three = UnwrapRedirects(ShippedRules(), facebook);
  EXPECT_EQ(final, three.url);
  EXPECT_EQ(UnwrapStop::kNoWrapper, three.stop);
  ASSERT_EQ(3u, three.steps.size());
  EXPECT_EQ(youtube, three.steps[0].target);
  EXPECT_EQ(ddg, three.steps[1].target);
  EXPECT_EQ(final, three.steps[2].target);

  // A fourth level stays wrapped: the third target is what is rated.
  UnwrapResult four = UnwrapRedirects(ShippedRules(), outlook);
  EXPECT_EQ(ddg, four.url);
  EXPECT_EQ(UnwrapStop::kLevelLimit, four.stop);
  EXPECT_EQ(3u, four.steps.size());
  EXPECT_EQ("duckduckgo.com", ShippedRules()[four.stopRule].host);

  // A refused target inside: the wrapper around it is what is rated.
  const std::string badInside =
      "https://l.facebook.com/l.php?u=" +
      Encoded("https://www.youtube.com/redirect?q=" + Encoded("javascript:alert(1)"));
  UnwrapResult refused = UnwrapRedirects(ShippedRules(), badInside);
  EXPECT_EQ("https://www.youtube.com/redirect?q=javascript%3Aalert(1)", refused.url);
  EXPECT_EQ(UnwrapStop::kNotHttp, refused.stop);
  EXPECT_EQ(1u, refused.steps.size());

  // A wrapper of itself is unwrapped like any other, up to the limit.
  std::string self = "https://x.example/";
  for (int i = 0; i < 6; ++i) self = "https://vk.com/away.php?to=" + Encoded(self);
  UnwrapResult selfResult = UnwrapRedirects(ShippedRules(), self);
  EXPECT_EQ(UnwrapStop::kLevelLimit, selfResult.stop);
  EXPECT_EQ(3u, selfResult.steps.size());
}

TEST(RedirectRulesTest, FirstRuleWhoseParameterIsPresentDecides) {
  const RedirectRuleFile file = ParseRedirectRules(
      "go.example / target percent\n"
      "go.example /special first percent\n"
      "*.go.example / to percent\n"
      "GO.example / next percent\n");
  ASSERT_EQ(4u, file.rules.size());
  struct Row {
    const char* link;
    const char* url;
    size_t rule;
  } rows[] = {
      {"http://go.example/special?first=http://a.example/&target=http://b.example/", "http://b.example/", 0},
      {"http://go.example/special?first=http://a.example/", "http://a.example/", 1},
      {"http://go.example/?next=http://c.example/", "http://c.example/", 3},
      {"http://deep.sub.go.example/?to=http://d.example/", "http://d.example/", 2},
  };
  for (const Row& row : rows) {
    const UnwrapResult result = UnwrapRedirects(file.rules, row.link);
    EXPECT_EQ(row.url, result.url) << row.link;
    ASSERT_EQ(1u, result.steps.size()) << row.link;
    EXPECT_EQ(row.rule, result.steps[0].rule) << row.link;
  }
  // The first rule that has the parameter decides even when it refuses: no
  // later rule gets a second opinion.
  const UnwrapResult refused =
      UnwrapRedirects(file.rules, "http://go.example/?target=mailto:x@y&next=http://c.example/");
  EXPECT_EQ(UnwrapStop::kNotHttp, refused.stop);
  EXPECT_EQ(0u, refused.stopRule);
}

TEST(RedirectRulesTest, LongLinksAreLeftAlone) {
  const std::string head = "https://l.facebook.com/l.php?u=https%3A%2F%2Fx.example%2F";
  std::string atLimit = head + "&h=" + std::string(kMaxWrappedLinkBytes - head.size() - 3, 'a');
  ASSERT_EQ(kMaxWrappedLinkBytes, atLimit.size());
  EXPECT_EQ("https://x.example/", UnwrapRedirects(ShippedRules(), atLimit).url);
  const UnwrapResult over = UnwrapRedirects(ShippedRules(), atLimit + "a");
  EXPECT_EQ(UnwrapStop::kLinkTooLong, over.stop);
  EXPECT_TRUE(over.steps.empty());
  // Thousands of items: the second "u" decides.
  std::string items = "https://l.facebook.com/l.php?";
  while (items.size() < kMaxWrappedLinkBytes - 40) items += "u&";
  EXPECT_EQ(UnwrapStop::kAmbiguous, UnwrapRedirects(ShippedRules(), items).stop);
}

TEST(RedirectRulesTest, BadLinesAreSkippedAndReported) {
  struct Row {
    const char* line;
    const char* reason;  // a part of the reported reason; null: the line is a rule
  } rows[] = {
      {"a.example / u percent", nullptr},
      {"\t*.Example.COM\t/Path  u   bing-a1  ", nullptr},
      {"a.example /p RU path-segment", nullptr},
      {"a.example / u", "found 3"},
      {"a.example / u percent extra", "found 5"},
      {"[RedirectRules]", "found 1"},
      {"*.", "found 1"},
      {"* / u percent", "host \"*\""},
      {"*. / u percent", "host \"*.\""},
      {"a..example / u percent", "host"},
      {".a.example / u percent", "host"},
      {"a_b.example / u percent", "host"},
      {"*.*.example / u percent", "host"},
      {"a.example path u percent", "path prefix \"path\""},
      {"a.example /p?x u percent", "path prefix"},
      {"a.example /p#x u percent", "path prefix"},
      {"a.example /\xC3\xA9 u percent", "path prefix \"/\\xC3\\xA9\""},
      {"a.example / u=x percent", "parameter"},
      {"a.example / u%75 percent", "parameter"},
      {"a.example / u&v percent", "parameter"},
      {"a.example / u Percent", "encoding \"Percent\""},
      {"a.example / u base64", "encoding"},
  };
  for (const Row& row : rows) {
    const RedirectRuleFile file = ParseRedirectRules(std::string("; comment\n\n") + row.line + "\n");
    if (row.reason == nullptr) {
      EXPECT_EQ(1u, file.rules.size()) << row.line;
      EXPECT_TRUE(file.problems.empty()) << row.line << ": " << (file.problems.empty() ? "" : file.problems[0].reason);
      continue;
    }
    EXPECT_TRUE(file.rules.empty()) << row.line;
    ASSERT_EQ(1u, file.problems.size()) << row.line;
    EXPECT_EQ(3u, file.problems[0].line) << row.line;
    EXPECT_NE(std::string::npos, file.problems[0].reason.find(row.reason))
        << row.line << ": " << file.problems[0].reason;
  }
  const RedirectRuleFile parsed = ParseRedirectRules("\t*.Example.COM\t/Path  u   bing-a1  ");
  ASSERT_EQ(1u, parsed.rules.size());
  EXPECT_EQ("example.com", parsed.rules[0].host);
  EXPECT_TRUE(parsed.rules[0].belowHost);
  EXPECT_EQ("/Path", parsed.rules[0].pathPrefix);
  EXPECT_EQ("*.example.com /Path u bing-a1", DescribeRedirectRule(parsed.rules[0]));
}

TEST(RedirectRulesTest, FileFormatAndLimits) {
  // A byte-order mark, CR LF, comments of both kinds, a last line without
  // its end; the line numbers count every line.
  const RedirectRuleFile mixed = ParseRedirectRules(
      "\xEF\xBB\xBF; first\r\n# second\r\na.example / u percent\r\n\r\nbad line\r\n  ;indented\nb.example / u percent");
  ASSERT_EQ(2u, mixed.rules.size());
  EXPECT_EQ(3u, mixed.rules[0].line);
  EXPECT_EQ(7u, mixed.rules[1].line);
  ASSERT_EQ(1u, mixed.problems.size());
  EXPECT_EQ(5u, mixed.problems[0].line);

  const RedirectRuleFile utf16 = ParseRedirectRules(std::string("\xFF\xFE" "a\0.\0", 6));
  EXPECT_TRUE(utf16.rules.empty());
  ASSERT_EQ(1u, utf16.problems.size());
  EXPECT_NE(std::string::npos, utf16.problems[0].reason.find("UTF-16"));

  // A line over the limit is bad even when it would be a rule.
  const std::string longRule = "a.example /" + std::string(kMaxRuleLineBytes, 'p') + " u percent";
  const RedirectRuleFile tooLong = ParseRedirectRules(longRule + "\nb.example / u percent\n");
  ASSERT_EQ(1u, tooLong.rules.size());
  EXPECT_EQ(2u, tooLong.rules[0].line);
  ASSERT_EQ(1u, tooLong.problems.size());
  EXPECT_NE(std::string::npos, tooLong.problems[0].reason.find("longer than 1024 bytes"));
  const std::string atLimit = "a.example /" + std::string(kMaxRuleLineBytes - 21, 'p') + " u percent";
  ASSERT_EQ(kMaxRuleLineBytes, atLimit.size());
  EXPECT_EQ(1u, ParseRedirectRules(atLimit).rules.size());

  // More rules than the limit: the first ones count, each later one is reported.
  std::string many;
  for (size_t i = 0; i < kMaxRedirectRules + 2; ++i) many += "h" + std::to_string(i) + ".example / u percent\n";
  const RedirectRuleFile capped = ParseRedirectRules(many);
  ASSERT_EQ(kMaxRedirectRules, capped.rules.size());
  EXPECT_EQ("h255.example", capped.rules.back().host);
  ASSERT_EQ(2u, capped.problems.size());
  EXPECT_EQ(kMaxRedirectRules + 1, capped.problems[0].line);
  EXPECT_NE(std::string::npos, capped.problems[0].reason.find("more than 256 rules"));

  // Only so many bad lines are kept; the rest are counted.
  std::string bad(100, '\n');
  for (int i = 0; i < 100; ++i) bad += "bad\n";
  const RedirectRuleFile noisy = ParseRedirectRules(bad);
  EXPECT_EQ(kMaxReportedRuleProblems, noisy.problems.size());
  EXPECT_EQ(100 - kMaxReportedRuleProblems, noisy.unreportedProblems);
  EXPECT_EQ(164u, noisy.problems.back().line);

  // Odd bytes of a bad line are escaped in its reason.
  const RedirectRuleFile odd = ParseRedirectRules(std::string("a\0b\rc\"\\ / u", 11));
  ASSERT_EQ(1u, odd.problems.size());
  EXPECT_NE(std::string::npos, odd.problems[0].reason.find("\"a\\x00b\\x0Dc\\x22\\x5C / u\"")) << odd.problems[0].reason;
}

}  // namespace
