// The engine against RE2's search test data (regex/re2-search.txt): every
// regexp whose meaning is the same in our language is translated and its
// leftmost-first results compared, both the unanchored search (field 1) and
// the match of the whole text (field 0, as "^(...)$" in our language). The
// slow reference matcher must agree too.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "PatternEngine/AtlRegExp.h"
#include "ReferenceMatcher.h"

#ifndef TESSALY_TESTDATA_DIR
#error "TESSALY_TESTDATA_DIR must name the shared test data folder"
#endif

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(unsigned long cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A Go-quoted string ("a\nb", "\x61", "\u00e9", "\101") to its UTF-8 bytes.
bool Unquote(const std::string& quoted, std::string* out) {
  out->clear();
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::size_t end = quoted.size() - 1;
  for (std::size_t i = 1; i < end; ++i) {
    if (quoted[i] != '\\') {
      *out += quoted[i];
      continue;
    }
    if (++i >= end) return false;
    const char e = quoted[i];
    switch (e) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': case '"': case '\'': *out += e; break;
      case 'x': case 'u': case 'U': {
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits >= end + 1) return false;
        unsigned long value = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          const int h = HexValue(quoted[i + k]);
          if (h < 0) return false;
          value = value * 16 + static_cast<unsigned long>(h);
        }
        i += digits;
        if (e == 'x') {
          *out += static_cast<char>(value);
        } else {
          AppendUtf8(value, out);
        }
        break;
      }
      default:
        if (e < '0' || e > '7' || i + 2 >= end) return false;
        *out += static_cast<char>(((e - '0') << 6) | ((quoted[i + 1] - '0') << 3) |
                                  (quoted[i + 2] - '0'));
        i += 2;
        break;
    }
  }
  return true;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RE2 syntax to ours, or false when the regexp uses anything whose meaning
// could differ: "(?" flags and other groups, escaped letters or digits (\b,
// \d, \pN, \x61, octal, ...), counted repetition and literal braces, POSIX
// classes, non-ASCII. "(?:x)" becomes "(x)", a capturing "(x)" becomes "{x}",
// a literal "!" is escaped. A leading "^" with "|" at the top is refused: in
// RE2 it ties only the first alternative to the start.
bool Translate(const std::string& re, std::wstring* out, bool* usesDot) {
  out->clear();
  *usesDot = false;
  if (!IsAscii(re)) return false;
  std::vector<char> closers;
  bool topLevelBar = false;
  auto punct = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    switch (c) {
      case '\\':
        if (i + 1 >= re.size() || !punct(re[i + 1])) return false;
        *out += L'\\';
        *out += static_cast<wchar_t>(re[++i]);
        break;
      case '(':
        if (re.compare(i, 3, "(?:") == 0) {
          *out += L'(';
          closers.push_back(')');
          i += 2;
        } else if (i + 1 < re.size() && re[i + 1] == '?') {
          return false;
        } else {
          *out += L'{';
          closers.push_back('}');
        }
        break;
      case ')':
        if (closers.empty()) return false;
        *out += static_cast<wchar_t>(closers.back());
        closers.pop_back();
        break;
      case '{':
      case '}':
        return false;
      case '!':
        *out += L"\\!";
        break;
      case '|':
        if (closers.empty()) topLevelBar = true;
        *out += L'|';
        break;
      case '.':
        *usesDot = true;
        *out += L'.';
        break;
      case '[': {
        *out += L'[';
        ++i;
        if (i < re.size() && re[i] == '^') {
          *out += L'^';
          ++i;
        }
        if (i < re.size() && re[i] == ']') return false;  // RE2: a literal "]"
        for (; i < re.size() && re[i] != ']'; ++i) {
          if (re[i] == '[') return false;  // [:alpha:] and friends
          if (re[i] == '\\') {
            if (i + 1 >= re.size() || !punct(re[i + 1])) return false;
            *out += L'\\';
            ++i;
          }
          *out += static_cast<wchar_t>(re[i]);
        }
        if (i >= re.size()) return false;
        *out += L']';
        break;
      }
      default:
        *out += static_cast<wchar_t>(c);
        break;
    }
  }
  if (!closers.empty()) return false;
  if (!re.empty() && re[0] == '^' && topLevelBar) return false;
  return true;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t semi = line.find(';', from);
    fields.push_back(line.substr(from, semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return fields;
}

// Our answer in the data's notation.
std::string MatchSpans(const ATL::CAtlRegExpW& re, const std::wstring& text) {
  ATL::CAtlREMatchContextW context;
  if (!re.MatchText(text.data(), text.size(), &context)) {
    return context.LastMatchBudgetExceeded() ? "budget exceeded" : "-";
  }
  const wchar_t* base = text.data();
  std::string out = std::to_string(context.m_Match.szStart - base) + "-" +
                    std::to_string(context.m_Match.szEnd - base);
  for (unsigned g = 0; g < context.m_uNumGroups; ++g) {
    const wchar_t* from = nullptr;
    const wchar_t* to = nullptr;
    context.GetMatch(g, &from, &to);
    out += from ? " " + std::to_string(from - base) + "-" + std::to_string(to - base) : " -";
  }
  return out;
}

TEST(Re2SearchData, LeftmostFirstResultsAgree) {
  const std::string path = std::string(TESSALY_TESTDATA_DIR) + "/regex/re2-search.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }

  int regexps = 0, kept = 0, refused = 0, searches = 0, fullMatches = 0;
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "strings") {
      strings.clear();
      while (i + 1 < lines.size() && lines[i + 1] != "regexps") {
        std::string text;
        ASSERT_TRUE(Unquote(lines[++i], &text)) << "line " << i + 1;
        strings.push_back(text);
      }
      continue;
    }
    if (lines[i].empty() || lines[i][0] != '"') continue;
    // A regexp, then one result line per string.
    std::string re2;
    ASSERT_TRUE(Unquote(lines[i], &re2)) << "line " << i + 1;
    ASSERT_LE(i + strings.size(), lines.size() - 1) << "line " << i + 1;
    const std::size_t first = i + 1;
    i += strings.size();
    ++regexps;
    std::wstring ours;
    bool usesDot = false;
    if (!Translate(re2, &ours, &usesDot)) continue;
    SCOPED_TRACE("line " + std::to_string(first - 1) + ": " + re2);
    ATL::CAtlRegExpW search, whole;
    const ATL::REParseError error = search.Parse(ours.c_str());
    if (error != ATL::REPARSE_ERROR_OK) {
      // RE2 accepts loops that can match empty ("(|a)*"); we refuse them.
      EXPECT_EQ(ATL::REPARSE_ERROR_EMPTY_REPEATOP, error);
      ++refused;
      continue;
    }
    const std::wstring anchored = L"^(" + ours + L")$";
    ASSERT_EQ(ATL::REPARSE_ERROR_OK, whole.Parse(anchored.c_str()));
    ++kept;
    for (std::size_t s = 0; s < strings.size(); ++s) {
      const std::string& text = strings[s];
      // Bytes and units agree only on ASCII; RE2's "." skips "\n", ours not.
      if (!IsAscii(text) || (usesDot && text.find('\n') != std::string::npos)) continue;
      const std::wstring wide(text.begin(), text.end());
      const std::vector<std::string> fields = SplitFields(lines[first + s]);
      ASSERT_EQ(4u, fields.size()) << lines[first + s];
      SCOPED_TRACE("text \"" + text + "\"");
      EXPECT_EQ(fields[1], MatchSpans(search, wide)) << "search";
      EXPECT_EQ(fields[1], reference::Match(ours, wide)) << "reference search";
      ++searches;
      EXPECT_EQ(fields[0], MatchSpans(whole, wide)) << "whole text";
      EXPECT_EQ(fields[0], reference::Match(anchored, wide)) << "reference whole text";
      ++fullMatches;
    }
  }
  std::cout << "re2-search: " << regexps << " regexps, " << kept << " kept, " << refused
            << " refused as empty repeats; " << searches << " searches and " << fullMatches
            << " whole-text matches compared\n";
  RecordProperty("ComparedSearches", searches);
  // The filter must leave real work: a broken translation that drops
  // everything would otherwise pass.
  EXPECT_GT(kept, 100);
  EXPECT_GT(searches, 300);
}

}  // namespace
