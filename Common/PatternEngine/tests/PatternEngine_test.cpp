// The pattern engine, tested the RE2 way: one table of {pattern, text,
// expected match} rows, each run through the public class, through every
// engine on its own, and through the slow reference matcher in
// ReferenceMatcher.h; all must agree with the expected spans. Then parse
// errors and limits, the Google redirect pattern, pathological patterns,
// the back-reference budget, the shared cache, and former bugs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PatternEngine/AtlRegExp.h"
#include "Program.h"
#include "ReferenceMatcher.h"

namespace {

using ATL::CAtlRegExpW;
using ATL::CAtlREMatchContextW;
using ATL::REParseError;
using PatternEngine::detail::EngineKind;

// Expected match, written like the RE2 test data: "start-end" of the whole
// match then of each group ("-" for a group that took no part), or "-".
struct Case {
  const wchar_t* pattern;
  const wchar_t* text;
  const char* expected;
  bool caseSensitive = true;
};

std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x{" + std::to_string(static_cast<unsigned long>(c)) + "}";
    }
  }
  return out;
}

std::string SpansOf(const std::vector<std::int32_t>& slots, unsigned groups) {
  std::string out = std::to_string(slots[0]) + "-" + std::to_string(slots[1]);
  for (unsigned g = 0; g < groups; ++g) {
    const std::int32_t from = slots[2 + 2 * g], to = slots[3 + 2 * g];
    out += ' ';
    out += from < 0 || to < 0 ? "-" : std::to_string(from) + "-" + std::to_string(to);
  }
  return out;
}

// One engine, chosen explicitly.
std::string RunEngine(const std::wstring& pattern, const std::wstring& text, bool caseSensitive,
                      EngineKind kind) {
  PatternEngine::detail::ParseResult parsed;
  auto program = PatternEngine::detail::CompileProgram(pattern, caseSensitive, &parsed);
  if (!program) return "parse error " + std::to_string(parsed.error);
  std::vector<std::int32_t> slots;
  switch (PatternEngine::detail::RunProgram(*program, text.data(), text.size(), kind, &slots)) {
    case PatternEngine::detail::MatchStatus::kNoMatch:
      return "-";
    case PatternEngine::detail::MatchStatus::kBudgetExceeded:
      return "budget exceeded";
    case PatternEngine::detail::MatchStatus::kMatch:
      break;
  }
  return SpansOf(slots, program->numGroups);
}

// The public class, as callers use it.
std::string RunPublic(const std::wstring& pattern, const std::wstring& text, bool caseSensitive) {
  CAtlRegExpW re;
  const REParseError error = re.Parse(pattern.c_str(), caseSensitive);
  if (error != ATL::REPARSE_ERROR_OK) return "parse error " + std::to_string(error);
  CAtlREMatchContextW context;
  const wchar_t* end = nullptr;
  if (!re.MatchText(text.data(), text.size(), &context, &end)) {
    return context.LastMatchBudgetExceeded() ? "budget exceeded" : "-";
  }
  EXPECT_EQ(re.GetNumGroups(), context.m_uNumGroups);
  EXPECT_EQ(context.m_Match.szEnd, end);
  const wchar_t* base = text.data();
  std::string out = std::to_string(context.m_Match.szStart - base) + "-" +
                    std::to_string(context.m_Match.szEnd - base);
  for (unsigned g = 0; g < context.m_uNumGroups; ++g) {
    const wchar_t* from = nullptr;
    const wchar_t* to = nullptr;
    context.GetMatch(g, &from, &to);
    EXPECT_EQ(from == nullptr, to == nullptr);
    out += ' ';
    out += from == nullptr ? "-" : std::to_string(from - base) + "-" + std::to_string(to - base);
  }
  return out;
}

void CheckAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern \"" + Narrow(c.pattern) + "\" text \"" + Narrow(c.text) + "\"" +
                 (c.caseSensitive ? "" : " (case-insensitive)"));
    EXPECT_EQ(c.expected, reference::Match(c.pattern, c.text, c.caseSensitive)) << "reference";
    EXPECT_EQ(c.expected, RunPublic(c.pattern, c.text, c.caseSensitive)) << "public";
    for (EngineKind kind : {EngineKind::kBitState, EngineKind::kPikeVm, EngineKind::kBacktracker}) {
      EXPECT_EQ(c.expected, RunEngine(c.pattern, c.text, c.caseSensitive, kind))
          << "engine " << static_cast<int>(kind);
    }
  }
}

TEST(PatternEngineTable, LiteralsAnyCharAndSearch) {
  CheckAll({
      {L"abc", L"xxabcxx", "2-5"},
      {L"abc", L"ab", "-"},
      {L"abc", L"ABC", "-"},
      {L"", L"abc", "0-0"},
      {L"", L"", "0-0"},
      {L"aab", L"aaab", "1-4"},  // the search restarts after a partial match
      {L"a.c", L"abc", "0-3"},
      {L"a.c", L"a\nc", "0-3"},  // "." takes every character, line ends too
      {L"a.c", L"ac", "-"},
      {L"x\u00e9\u4e2d", L"ax\u00e9\u4e2d", "1-4"},
  });
}

TEST(PatternEngineTable, CharacterClasses) {
  CheckAll({
      {L"[abc]+", L"xxcab!", "2-5"},
      {L"[a-c]+", L"zzbcad", "2-5"},
      {L"[^a-c]+", L"abxyzc", "2-5"},
      {L"[^a]", L"a\n", "1-2"},
      {L"[\\t]", L"at\tb", "2-3"},  // \t is TAB inside a class
      {L"[a-]+", L"x-a-", "1-4"},   // "-" last is literal
      {L"[-a]+", L"x-a-", "1-4"},   // "-" first is literal
      {L"[\\]]", L"a]", "1-2"},
      {L"[\\^a]+", L"x^a", "1-3"},
      {L"[a^]+", L"x^a", "1-3"},
      {L"[\\--/]+", L"a-./", "1-4"},  // escaped range start
      {L"[0-9a-fA-F]+", L"xx1fA9zz", "2-6"},
      {L"[a-ca-e]+", L"eabf", "0-3"},  // overlapping ranges
      {L"[\\\\]", L"a\\", "1-2"},
  });
}

TEST(PatternEngineTable, GroupsAndAlternation) {
  CheckAll({
      {L"{a}{b}", L"ab", "0-2 0-1 1-2"},
      {L"(a)(b){c}", L"abc", "0-3 2-3"},  // parentheses do not capture
      {L"{{a}b}", L"ab", "0-2 0-2 0-1"},  // numbered by opening brace
      {L"{a}|{b}", L"b", "0-1 - 0-1"},
      {L"ab|a", L"ab", "0-2"},
      {L"a|ab", L"ab", "0-1"},  // first alternative wins, not the longest
      {L"{a|ab}{c|bcd}{d*}", L"abcd", "0-4 0-1 1-4 4-4"},
      {L"x|", L"y", "0-0"},
      {L"|x", L"x", "0-0"},
      {L"{}", L"a", "0-0 0-0"},
      {L"({a}|{b})+", L"ab", "0-2 0-1 1-2"},  // a group keeps its last text
      {L"{a|b}+", L"abba", "0-4 3-4"},
      {L"({a|b}c)+", L"acbcx", "0-4 2-3"},
  });
}

TEST(PatternEngineTable, GreedyAndLazyQuantifiers) {
  CheckAll({
      {L"<{.*}>", L"<a><b>", "0-6 1-5"},
      {L"<{.*?}>", L"<a><b>", "0-3 1-2"},
      {L"{a+}{a*}", L"aaa", "0-3 0-3 3-3"},
      {L"{a+?}{a*}", L"aaa", "0-3 0-1 1-3"},
      {L"{a?}{a*}", L"aa", "0-2 0-1 1-2"},
      {L"{a??}{a*}", L"aa", "0-2 0-0 0-2"},
      {L"{a*?}b", L"aab", "0-3 0-2"},
      {L"a+?", L"aaa", "0-1"},
      {L"a*", L"baa", "0-0"},  // leftmost, even if empty
      {L"{(ab)+}", L"ababa", "0-4 0-4"},
      {L"{(ab)+?}", L"ababa", "0-2 0-2"},
      {L"{a*?}$", L"baa", "1-3 1-3"},
      {L"{.*?}{\\d+}", L"ab123", "0-5 0-2 2-5"},
      {L"{.*}{\\d+}", L"ab123", "0-5 0-4 4-5"},
      {L"a*?b|a", L"aab", "0-3"},
  });
}

TEST(PatternEngineTable, StartAndEndOfText) {
  CheckAll({
      {L"^abc", L"abcabc", "0-3"},
      {L"^abc", L"xabc", "-"},
      {L"abc$", L"abcabc", "3-6"},
      {L"abc$", L"abcab", "-"},
      {L"^$", L"", "0-0"},
      {L"^$", L"a", "-"},
      {L"$", L"abc", "3-3"},
      {L"a$b", L"ab", "-"},
      {L"^a|b", L"xb", "-"},  // a leading "^" ties every alternative to the start
      {L"^a|b", L"bx", "0-1"},
      {L"x|^b", L"ab", "-"},  // "^" elsewhere: start of text
      {L"x|^b", L"bb", "0-1"},
      {L"{a*}$", L"baa", "1-3 1-3"},
      {L"^{\\a+}://", L"http://x", "0-7 0-4"},
  });
}

TEST(PatternEngineTable, NotOperator) {
  CheckAll({
      {L"a!b", L"abac", "2-3"},
      {L"a!b", L"ab", "-"},
      {L"a!b", L"a", "0-1"},  // nothing follows: "b" does not match there
      {L"!a.", L"aab", "2-3"},
      {L"!(ab).", L"abac", "1-2"},
      {L"!{a}b", L"b", "0-1 -"},  // groups inside "!" never report text
      {L"!!a.", L"ba", "1-2"},    // twice: "a" must follow
      {L"!a*b", L"b", "-"},       // "!" takes the quantified element: a* always matches
      {L"{[a-z]+}!\\d", L"abc1", "0-2 0-2"},
      {L"x!$", L"xx", "0-1"},
      {L"!(a!b)..", L"acab", "1-3"},
      {L"(!(ab)[a-z])+", L"xyzabq", "0-3"},
      {L"{(!(ab).)*}ab", L"xxabyyab", "0-4 0-2"},
      {L"!\\d\\a+", L"12ab3", "2-5"},
  });
}

TEST(PatternEngineTable, EscapesAndAbbreviations) {
  CheckAll({
      {L"\\a+", L"--ab12--", "2-6"},
      {L"x\\by", L"x y", "0-3"},
      {L"x\\by", L"xx\ty", "1-4"},
      {L"\\c+", L"12ab34", "2-4"},
      {L"\\d+", L"ab123c", "2-5"},
      {L"0x\\h+", L"=0x1fAg", "1-6"},
      {L"a\\nb", L"a\r\nb", "0-4"},
      {L"a\\nb", L"a\nb", "0-3"},
      {L"a\\nb", L"a\rb", "0-3"},
      {L"{a\\n}", L"a\r\nb", "0-2 0-2"},  // "\r" is tried before "\r\n"
      {L"=\\q", L"x=\"ab\"", "1-6"},
      {L"=\\q;", L"='a b';", "0-7"},
      {L"\\q+", L"\"a\"'b'", "0-6"},  // an abbreviation is one element
      {L"a\\qb", L"'x'b", "-"},
      {L"\\w", L"12abc3", "2-5"},  // \w is a whole word
      {L"\\z", L"ab0123c", "2-6"},
      {L"{\\d}\\d", L"12", "0-2 0-1"},  // abbreviations do not capture
      {L"\\.", L"a.b", "1-2"},
      {L"\\t", L"\tt", "1-2"},  // outside a class \t is the letter t
      {L"\\D", L"dD1", "1-2"},  // other letters stand for themselves
      {L"\\{\\}\\(\\)\\[\\]\\*\\+\\?\\|\\!\\^\\$\\\\\\.", L"x{}()[]*+?|!^$\\.", "1-16"},
  });
}

TEST(PatternEngineTable, BackReferences) {
  CheckAll({
      {L"<{.*?}>.*?</\\0>", L"<head>Contents</head>", "0-21 1-5"},
      {L"{a+}b\\0", L"aabaa", "0-5 0-2"},
      {L"{a+}b\\0", L"aaba", "1-4 1-2"},
      {L"{a}|b\\0", L"b", "-"},  // a group that took no part matches nothing
      {L"{x}?y\\0", L"y", "-"},
      {L"\\0{a}", L"aa", "-"},  // no text yet when the reference is reached
      {L"{a}\\0", L"aA", "0-2 0-1", false},
      {L"{a}{b}{c}{d}{e}{f}{g}{h}{i}{j}{k}\\10", L"abcdefghijkk",
       "0-12 0-1 1-2 2-3 3-4 4-5 5-6 6-7 7-8 8-9 9-10 10-11"},
      {L"({a}|b\\0)+", L"abab", "0-3 0-1"},
      {L"{a}!\\0.", L"aab", "1-3 1-2"},
      {L"{\\w}\\b\\0", L"to be be", "3-8 3-5"},
  });
}

TEST(PatternEngineTable, CaseFolding) {
  CheckAll({
      {L"ABC", L"xaBc", "1-4", false},
      {L"abc", L"xABC", "1-4", false},
      {L"[A-C]+", L"xAbC", "1-4", false},
      {L"[^a]", L"Ab", "1-2", false},
      {L"\\D", L"D5", "1-2", false},  // the pattern is lowered first: \D becomes \d
      {L"\u00e9", L"\u00c9", "-", false},  // only ASCII letters fold
      {L"[@-A]+", L"@aA[b", "0-4", false},  // [@-a] after lowering: "[" but not "b"
      {L"^HTTP", L"http://", "0-4", false},
  });
}

// The pattern the URL rating uses to unwrap Google redirect links.
TEST(PatternEngineGoogle, RedirectLinks) {
  const std::wstring google =
      L"https?://(\\w+\\.)google.+[?&]((adurl=)|(url\\?q=)|(url=){https?://[^/]+})";
  struct Link {
    const wchar_t* url;
    bool matches;
    const wchar_t* group;  // null: no group text
  };
  const Link links[] = {
      {L"https://www.google.com/url?sa=t&url=https://example.com/path/x", true,
       L"https://example.com"},
      {L"http://images.google.com/imgres?imgurl=x&url=http://b.example:8080/x", true,
       L"http://b.example:8080"},
      {L"https://www.google.co.uk/url?url=https://a.example/&x=1", true, L"https://a.example"},
      {L"https://www.google.com/aclk?sa=l&ai=x&adurl=https://shop.example/p", true, nullptr},
      {L"https://www.google.com/search?x=1&url?q=http://c.example/", true, nullptr},
      {L"HTTPS://WWW.GOOGLE.COM/URL?SA=T&URL=HTTPS://EXAMPLE.COM/", true, L"HTTPS://EXAMPLE.COM"},
      {L"https://www.example.com/url?url=https://a.example", false, nullptr},
      {L"https://www2.google.com/url?url=https://a.example", false, nullptr},
      {L"https://www.google.com/", false, nullptr},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(Narrow(link.url));
    CAtlRegExpW re;
    ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(google.c_str(), false));
    CAtlREMatchContextW context;
    ASSERT_EQ(link.matches, re.Match(link.url, &context));
    EXPECT_EQ(1u, context.m_uNumGroups);
    const wchar_t* from = nullptr;
    const wchar_t* to = nullptr;
    context.GetMatch(0, &from, &to);
    if (link.group == nullptr) {
      EXPECT_EQ(nullptr, from);
      EXPECT_EQ(nullptr, to);
    } else {
      ASSERT_NE(nullptr, from);
      EXPECT_EQ(std::wstring(link.group), std::wstring(from, to));
    }
    if (link.matches) {
      const std::wstring lowered = reference::LowerAscii(link.url);
      EXPECT_EQ(reference::Match(google, lowered), RunPublic(google, link.url, false));
    }
  }
}

TEST(PatternEngineParse, Errors) {
  struct Bad {
    const wchar_t* pattern;
    REParseError error;
    std::size_t offset;
    bool caseSensitive = true;
  };
  const Bad bad[] = {
      {L"{a", ATL::REPARSE_ERROR_BRACE_EXPECTED, 0},
      {L"x(a", ATL::REPARSE_ERROR_PAREN_EXPECTED, 1},
      {L"{a)", ATL::REPARSE_ERROR_BRACE_EXPECTED, 2},
      {L"(a}", ATL::REPARSE_ERROR_PAREN_EXPECTED, 2},
      {L"a}", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"a)", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"[ab", ATL::REPARSE_ERROR_BRACKET_EXPECTED, 0},
      {L"[a\\", ATL::REPARSE_ERROR_BRACKET_EXPECTED, 0},
      {L"[]", ATL::REPARSE_ERROR_EMPTY_RANGE, 0},
      {L"x[^]", ATL::REPARSE_ERROR_EMPTY_RANGE, 1},
      {L"[az-a]", ATL::REPARSE_ERROR_INVALID_RANGE, 2},
      {L"[Z-a]", ATL::REPARSE_ERROR_INVALID_RANGE, 1, false},  // [z-a] once lowered
      {L"a\\", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"*a", ATL::REPARSE_ERROR_UNEXPECTED, 0},
      {L"a**", ATL::REPARSE_ERROR_UNEXPECTED, 2},
      {L"a???", ATL::REPARSE_ERROR_UNEXPECTED, 3},
      {L"a|*", ATL::REPARSE_ERROR_UNEXPECTED, 2},
      {L"(*)", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"a!", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"!|a", ATL::REPARSE_ERROR_UNEXPECTED, 0},
      {L"(!)", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"!*", ATL::REPARSE_ERROR_UNEXPECTED, 1},
      {L"(a*)*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 4},
      {L"(a*)+?", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 4},
      {L"x(a|)+", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 5},
      {L"(a?b?)*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 6},
      {L"($)*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 3},
      {L"a^*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 2},
      {L"(!a)*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 4},
      {L"(){x}*", ATL::REPARSE_ERROR_OK, 0},
      {L"()*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 2},
      {L"{a*}\\0*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 6},
      {L"{\\1}{a?}(\\0)+", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 12},
      {L"{a}\\0*", ATL::REPARSE_ERROR_OK, 0},
      {L"\\1{a}", ATL::REPARSE_ERROR_INVALID_GROUP, 0},
      {L"{a}\\99999999999", ATL::REPARSE_ERROR_INVALID_GROUP, 3},
      {L"\\q*", ATL::REPARSE_ERROR_OK, 0},
      {L"(\\d*)*", ATL::REPARSE_ERROR_EMPTY_REPEATOP, 5},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(Narrow(b.pattern));
    CAtlRegExpW re;
    EXPECT_EQ(b.error, re.Parse(b.pattern, b.caseSensitive));
    if (b.error != ATL::REPARSE_ERROR_OK) {
      EXPECT_EQ(b.offset, re.GetErrorOffset());
      EXPECT_EQ(0u, re.GetNumGroups());
      CAtlREMatchContextW context;
      EXPECT_FALSE(re.Match(L"aaaa", &context));
      EXPECT_FALSE(context.LastMatchBudgetExceeded());
    }
  }
  CAtlRegExpW re;
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT, re.Parse(nullptr));
}

TEST(PatternEngineParse, Limits) {
  CAtlRegExpW re;
  EXPECT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(std::wstring(ATL::kMaxPatternLength, L'a').c_str()));
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT,
            re.Parse(std::wstring(ATL::kMaxPatternLength + 1, L'a').c_str()));

  auto nested = [](std::size_t depth, wchar_t open, wchar_t close) {
    return std::wstring(depth, open) + L"a" + std::wstring(depth, close);
  };
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(nested(ATL::kMaxPatternNesting, '(', ')').c_str()));
  CAtlREMatchContextW context;
  const wchar_t text[] = L"xa";
  EXPECT_TRUE(re.Match(text, &context));
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(nested(ATL::kMaxPatternNesting, '{', '}').c_str()));
  EXPECT_TRUE(re.Match(text, &context));
  EXPECT_EQ(ATL::kMaxPatternNesting, context.m_uNumGroups);
  const wchar_t* from = nullptr;
  context.GetMatch(ATL::kMaxPatternNesting - 1, &from, nullptr);
  EXPECT_EQ(text + 1, from) << "innermost group";
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT,
            re.Parse(nested(ATL::kMaxPatternNesting + 1, '(', ')').c_str()));
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT, re.Parse(std::wstring(3000, '(').c_str()));
  // An abbreviation counts as one level.
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT,
            re.Parse((std::wstring(ATL::kMaxPatternNesting, '(') + L"\\d" +
                      std::wstring(ATL::kMaxPatternNesting, ')'))
                         .c_str()));

  std::wstring nots;
  for (std::size_t i = 0; i < ATL::kMaxNotOperators; ++i) nots += L"!b";
  EXPECT_EQ(ATL::REPARSE_ERROR_OK, re.Parse((nots + L"a").c_str()));
  EXPECT_TRUE(re.Match(L"ba", &context));
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT, re.Parse((nots + L"!ba").c_str()));

  std::wstring groups;
  for (int i = 0; i < 100; ++i) groups += L"{a}";
  EXPECT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(groups.c_str()));
  for (int i = 0; i < 1000; ++i) groups += L"{a}";
  EXPECT_EQ(ATL::REPARSE_ERROR_INVALID_INPUT, re.Parse(groups.c_str()));
  // The largest program a pattern of the maximum length can give.
  std::wstring quoted;
  while (quoted.size() + 2 <= ATL::kMaxPatternLength) quoted += L"\\q";
  EXPECT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(quoted.c_str()));
}

TEST(PatternEngineMatch, ContextAndNulls) {
  CAtlRegExpW re;
  CAtlREMatchContextW context;
  EXPECT_FALSE(re.Match(L"abc", &context)) << "nothing parsed";
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(L"{b}{x}?"));
  EXPECT_FALSE(re.Match(nullptr, &context));
  EXPECT_FALSE(re.Match(L"abc", nullptr));
  const wchar_t text[] = L"abc";
  const wchar_t* end = nullptr;
  ASSERT_TRUE(re.Match(text, &context, &end));
  EXPECT_EQ(text + 2, end);
  EXPECT_EQ(text + 1, context.m_Match.szStart);
  CAtlREMatchContextW::MatchGroup group{};
  context.GetMatch(1, &group);
  EXPECT_EQ(nullptr, group.szStart);
  context.GetMatch(7, &group);  // out of range
  EXPECT_EQ(nullptr, group.szEnd);
  // A failed match clears the previous one.
  EXPECT_FALSE(re.Match(L"xyz", &context));
  EXPECT_EQ(nullptr, context.m_Match.szStart);
  context.GetMatch(0, &group);
  EXPECT_EQ(nullptr, group.szStart);
  // Copies share the compiled pattern.
  CAtlRegExpW copy = re;
  EXPECT_TRUE(copy.Match(L"b", &context));
  // Embedded NULs are text like any other.
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(L"a.b"));
  EXPECT_TRUE(re.MatchText(withNul, 3, &context));
  EXPECT_FALSE(re.Match(withNul, &context));
}

// Patterns that take exponential time in a plain backtracker. Each must be
// answered correctly on long texts (a plain backtracker would run for hours).
TEST(PatternEnginePathological, AnswersInPolynomialTime) {
  struct Slow {
    const wchar_t* pattern;
    std::wstring text;
    const char* expected;
  };
  const std::wstring as(5000, 'a');
  std::wstring words;
  while (words.size() < 5000) words += L"ab12";
  const Slow slow[] = {
      {L"(a|a)*c", as, "-"},
      {L"(a|a)*c", as + L"c", "0-5001"},
      {L"(x+x+)+y", std::wstring(5000, 'x'), "-"},
      {L"(x+x+)+y", std::wstring(5000, 'x') + L"y", "0-5001"},
      {L"(\\w|\\d)+\\.xyz", words, "-"},
      {L"(\\w|\\d)+\\.xyz", words + L".xyz", "0-5004"},
      {L"{(a*)*b}", as, "parse error 9"},  // refused outright
      {L"(a|aa)+$", as + L"b", "-"},
      {L"{(!(a*b)a)+}$", as, "0-5000 0-5000"},
      {L"(.*.*=.*)+;", std::wstring(3000, '='), "-"},
      {L"(.*\\q)*x", std::wstring(5000, '"'), "-"},
  };
  for (const Slow& s : slow) {
    SCOPED_TRACE(Narrow(s.pattern));
    EXPECT_EQ(s.expected, RunPublic(s.pattern, s.text, true));
    EXPECT_EQ(s.expected, RunEngine(s.pattern, s.text, true, EngineKind::kPikeVm));
  }
  // Long enough that the automatic choice is the Pike VM.
  EXPECT_EQ("-", RunPublic(L"(a|a)*c", std::wstring(200000, 'a'), true));
  EXPECT_EQ("0-200001", RunPublic(L"(a|a)*c", std::wstring(200000, 'a') + L"c", true));
}

TEST(PatternEnginePathological, BackReferenceBudget) {
  CAtlRegExpW re;
  CAtlREMatchContextW context;
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(L"{x}(a|a)*c\\0"));
  EXPECT_FALSE(re.Match((L"x" + std::wstring(40, 'a')).c_str(), &context));
  EXPECT_TRUE(context.LastMatchBudgetExceeded());
  // Within budget the flag stays clear, matched or not.
  EXPECT_TRUE(re.Match(L"xaacx", &context));
  EXPECT_FALSE(context.LastMatchBudgetExceeded());
  EXPECT_FALSE(re.Match(L"xaac", &context));
  EXPECT_FALSE(context.LastMatchBudgetExceeded());
  ASSERT_EQ(ATL::REPARSE_ERROR_OK, re.Parse(L"{a}\\0$"));
  EXPECT_TRUE(re.Match(std::wstring(20000, 'a').c_str(), &context));
  EXPECT_FALSE(context.LastMatchBudgetExceeded());
}

TEST(PatternEngineCache, SharedAcrossThreads) {
  PatternEngine::CompiledPatternCache cache(8);
  REParseError error = ATL::REPARSE_ERROR_OK;
  auto first = cache.Get(L"^https?://bit\\.ly/\\a+$", false, &error);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(ATL::REPARSE_ERROR_OK, error);
  EXPECT_EQ(first, cache.Get(L"^https?://bit\\.ly/\\a+$", false));
  EXPECT_NE(first, cache.Get(L"^https?://bit\\.ly/\\a+$", true)) << "case mode is part of the key";
  EXPECT_EQ(nullptr, cache.Get(L"(a*)*", true, &error));
  EXPECT_EQ(ATL::REPARSE_ERROR_EMPTY_REPEATOP, error);
  error = ATL::REPARSE_ERROR_OK;
  EXPECT_EQ(nullptr, cache.Get(L"(a*)*", true, &error));
  EXPECT_EQ(ATL::REPARSE_ERROR_EMPTY_REPEATOP, error) << "failures are remembered";

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (int i = 0; i < 300; ++i) {
        const int n = (i + t) % 12;  // more patterns than the cache holds
        const std::wstring pattern = L"^https?://s" + std::to_wstring(n) + L"\\.example/{\\a+}$";
        auto re = cache.Get(pattern, true);
        CAtlREMatchContextW context;
        const std::wstring url = L"https://s" + std::to_wstring(n) + L".example/Ab" +
                                 std::to_wstring(i);
        const wchar_t* from = nullptr;
        const wchar_t* to = nullptr;
        if (!re || !re->Match(url.c_str(), &context)) {
          ++wrong;
          continue;
        }
        context.GetMatch(0, &from, &to);
        if (std::wstring(from, to) != L"Ab" + std::to_wstring(i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(cache.Size(), 8u);

  // The process-wide cache hands out one object per pattern.
  auto a = PatternEngine::GetCompiledPattern(L"t\\.co/\\a+", false);
  EXPECT_EQ(a, PatternEngine::GetCompiledPattern(L"t\\.co/\\a+", false));
}

TEST(PatternEngineCache, OneCompiledPatternMatchedConcurrently) {
  auto re = PatternEngine::GetCompiledPattern(L"{(\\w|\\d)+}\\.{xyz|abc}", true);
  ASSERT_NE(nullptr, re);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&re, &wrong, t] {
      std::wstring text(100 + t * 400, 'q');  // both engines, by text length
      text += L"12.abc";
      for (int i = 0; i < 50; ++i) {
        CAtlREMatchContextW context;
        const wchar_t* end = nullptr;
        if (!re->Match(text.c_str(), &context, &end) || context.m_Match.szStart != text.c_str() ||
            end != text.c_str() + text.size()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

// Every bug found in the engine stays here as a row, with a line on what
// went wrong. (None so far: the table, the RE2 data, a differential run of
// all engines against the reference on random patterns, and the fuzzer have
// all agreed.)
TEST(PatternEngineTable, FormerBugs) {
  CheckAll({
  });
}

}  // namespace
