// The string-table text format (portable: runs natively with sanitizers too).
#include <gtest/gtest.h>

#include "FrwkCommon/IniText.h"

using namespace Frwk::Utility::IniText;

TEST(IniText, LinesCommentsAndTrimming) {
  const char kFile[] =
      "\xEF\xBB\xBF[Global]\r\n"
      "textProductName=Halcyra; Suite\r\n"
      "  key = value  \n"
      "\t\r\n"
      ";whole comment\r"
      "a=b=c\0"
      "no equals\n"
      "last=line";  // no final newline
  const std::vector<std::string> lines = SplitLines(std::string_view(kFile, sizeof(kFile) - 1));
  const std::vector<std::string> expected = {"[Global]", "textProductName=Halcyra", "key = value",
                                             "a=b=c", "no equals", "last=line"};
  EXPECT_EQ(expected, lines);
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_TRUE(SplitLines("\xEF\xBB\xBF").empty());
  EXPECT_EQ(std::vector<std::string>{"\xEF\xBB[x]"}, SplitLines("\xEF\xBB[x]"));  // half a mark is text
}

TEST(IniText, SectionsFirstHeaderWins) {
  const auto lines = SplitLines("[Global]\na=1\nb=2\n[Other]\nc=3\n[Global]\na=9\n[Empty]\n[ Spaced ]\nd=4\n");
  EXPECT_EQ((std::vector<std::string>{"Global", "Other", "Global", "Empty", " Spaced "}), SectionNames(lines));
  std::vector<std::string> section;
  ASSERT_TRUE(CollectSection(lines, "Global", section));
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), section);
  ASSERT_TRUE(CollectSection(lines, "Empty", section));
  EXPECT_TRUE(section.empty());
  ASSERT_TRUE(CollectSection(lines, " Spaced ", section));
  EXPECT_EQ(std::vector<std::string>{"d=4"}, section);
  EXPECT_FALSE(CollectSection(lines, "global", section));  // names are exact bytes
  EXPECT_FALSE(IsSectionHeader("["));
  EXPECT_TRUE(IsSectionHeader("[]"));
}

// Every section once, in file order, with the lines CollectSection gives it.
TEST(IniText, AllSectionsInOnePass) {
  const auto lines = SplitLines("a=0\n[Global]\na=1\nb=2\n[Other]\nc=3\n[Global]\na=9\n[Empty]\n[ Spaced ]\nd=4\n[]\n");
  const auto sections = Sections(lines);
  const std::vector<std::string> names = {"Global", "Other", "Empty", " Spaced ", ""};
  ASSERT_EQ(names.size(), sections.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], sections[i].name);
    std::vector<std::string> expected;
    ASSERT_TRUE(CollectSection(lines, names[i], expected));
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin() + sections[i].first, lines.begin() + sections[i].end))
        << names[i];
  }
  EXPECT_TRUE(Sections(SplitLines("a=1\nb=2")).empty());

  std::string many;  // 200,000 headers, 50,000 of them repeats
  for (int i = 0; i < 200000; ++i) many += "[s" + std::to_string(i % 150000) + "]\nk=" + std::to_string(i) + "\n";
  const auto manyLines = SplitLines(many);
  const auto manySections = Sections(manyLines);
  ASSERT_EQ(150000u, manySections.size());
  EXPECT_EQ("s149999", manySections.back().name);
  EXPECT_EQ("k=5", manyLines[manySections[5].first]) << "the first header's lines";
}

TEST(IniText, KeyValueSplit) {
  struct Row {
    std::u16string line;
    bool split;
    std::u16string key, value;
  } rows[] = {
      {u"a=b=c", true, u"a", u"b=c"},
      {u"key = value", true, u"key ", u" value"},
      {u"=v", true, u"", u"v"},
      {u"k=", true, u"k", u""},
      {u"plain", false, u"", u""},
  };
  for (const Row& row : rows) {
    std::u16string key, value;
    EXPECT_EQ(row.split, SplitKeyValue(row.line, key, value));
    if (row.split) {
      EXPECT_EQ(row.key, key);
      EXPECT_EQ(row.value, value);
    }
  }
}

TEST(IniText, StrictUtf8) {
  struct Row {
    std::string bytes;
    bool ok;
    std::u16string text;
  } rows[] = {
      {"plain", true, u"plain"},
      {"caf\xC3\xA9", true, u"caf\u00e9"},
      {"\xE4\xB8\xAD", true, u"\u4e2d"},
      {"\xF0\x9F\x98\x80", true, u"\U0001F600"},  // a surrogate pair
      {"\xEF\xBF\xBF", true, u"\uffff"},
      {"\xC0\xAF", false, u""},                   // overlong "/"
      {"\xE0\x80\xAF", false, u""},               // overlong
      {"\xED\xA0\x80", false, u""},               // a surrogate encoded
      {"\xF4\x90\x80\x80", false, u""},           // above U+10FFFF
      {"\xC3", false, u""},                       // truncated
      {"\x80", false, u""},                       // lone continuation
      {"\xFF", false, u""},
      {std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
  };
  for (const Row& row : rows) {
    std::u16string text;
    EXPECT_EQ(row.ok, Utf8ToUtf16(row.bytes, text)) << testing::PrintToString(row.bytes);
    if (row.ok) {
      EXPECT_EQ(row.text, text);
    }
  }
}

TEST(IniText, LargeInputsStayLinear) {
  // One long line and many short ones: both answer at once.
  const std::string longLine = "[S]\n" + std::string(4 << 20, 'k') + "=v\n";
  const auto lines = SplitLines(longLine);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ((4u << 20) + 2, lines[1].size());
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "[s" + std::to_string(i % 50) + "]\nk=v\n";
  std::vector<std::string> section;
  EXPECT_TRUE(CollectSection(SplitLines(many), "s49", section));
  EXPECT_EQ(std::vector<std::string>{"k=v"}, section);
}
