// The URL-filter rules on their own: hexadecimal category codes, blocked
// sets from named groups, and the order in which the filters decide a URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "UrlFilterRules.h"

using namespace Kora;
using namespace Kora::UrlFilter;

namespace {

_KoraPxUrlCategoryGroup Group(const char* name, const std::string& codes) {
  _KoraPxUrlCategoryGroup group = {};
  std::strncpy(group.szName, name, sizeof(group.szName) - 1);
  std::memcpy(group.szCategories, codes.data(), std::min(codes.size(), sizeof(group.szCategories)));
  return group;
}

std::vector<int> Members(const CategorySet& set) {
  std::vector<int> codes;
  for (int i = 0; i < 256; ++i) {
    if (set.test(i)) codes.push_back(i);
  }
  return codes;
}

TEST(UrlFilterRulesTest, HexCodes) {
  struct Row {
    const char* text;
    bool parsed;
    uint32_t code;
  } rows[] = {
      {"1a", true, 0x1A},       {"  0x2B", true, 0x2B},   {"FF", true, 0xFF},  {"0", true, 0},
      {"12zz", true, 0x12},     {"0x", true, 0},          {"zz", false, 0},    {"", false, 0},
      {"123456789", true, 0xFFFFFFFF},  // past 32 bits: saturates
      {"-5", false, 0},
  };
  for (const Row& row : rows) {
    uint32_t code = 12345;
    EXPECT_EQ(row.parsed, ParseHexCode(row.text, std::strlen(row.text), code)) << row.text;
    if (row.parsed) {
      EXPECT_EQ(row.code, code) << row.text;
    }
  }
}

TEST(UrlFilterRulesTest, BlockedSetsFromNamedGroups) {
  const std::vector<_KoraPxUrlCategoryGroup> groups = {
      Group("Adult", "1A, 0x2b,0,00, ,zz,1FF"),  // zero, junk and codes past a byte are dropped
      Group("Gambling", "30"),
      Group("adult", "77"),                       // a second group of a known name does not count
      Group(" Spaced ", "41"),
  };
  CategorySet set;
  AddBlockedGroups("ADULT,,unknown, gambling ", 768, groups.data(), groups.size(), set);
  EXPECT_EQ((std::vector<int>{0x1A, 0x2B, 0x30}), Members(set));

  CategorySet spaced;
  AddBlockedGroups("spaced", 768, groups.data(), groups.size(), spaced);
  EXPECT_EQ((std::vector<int>{0x41}), Members(spaced));

  // A list that fills its array to the last character (no NUL) is read to
  // the array's end and no further.
  char full[8];
  std::memcpy(full, "Gambling", 8);
  CategorySet cut;
  AddBlockedGroups(full, sizeof(full), groups.data(), groups.size(), cut);
  EXPECT_EQ((std::vector<int>{0x30}), Members(cut));
  CategorySet none;
  AddBlockedGroups(full, 7, groups.data(), groups.size(), none);
  EXPECT_TRUE(none.none());
}

TEST(UrlFilterRulesTest, FilterOrderAndSwitches) {
  _KoraPxUrlfConfig config = {};
  std::strcpy(config.szBlockGroupsA, "A");
  std::strcpy(config.szBlockGroupsB, "B");
  config.uiReason7On = 1;
  config.uiScoreOn = 1;
  config.uiScoreThreshold = 60;
  config.uiSetAOn = 1;
  config.uiSetBOn = 1;
  _KoraPxUrlfUucConfig uuc = {true, true, false};
  const std::vector<_KoraPxUrlCategoryGroup> groups = {Group("A", "10"), Group("B", "20,90")};
  const Filters filters = MakeFilters(config, uuc, groups.data(), groups.size());

  const int8_t inA[] = {5, 0x10};
  const int8_t inB[] = {0x20};
  const int8_t inBoth[] = {0x20, 0x10};
  const int8_t highByte[] = {static_cast<int8_t>(0x90)};
  const int8_t beyondFour[] = {1, 2, 3, 4, 0x10};
  struct Row {
    int32_t status;
    bool reason7;
    uint8_t score;
    const int8_t* categories;
    uint32_t count;
    Decision expected;
    int line;
  } rows[] = {
      {0, true, 90, nullptr, 0, {kBlock, kReason7}, __LINE__},
      {0, true, 71, nullptr, 0, {kBlock, kReason7}, __LINE__},     // reason 7 before untested
      {0, false, 71, nullptr, 0, {kBlock, kUntested}, __LINE__},
      {0, false, 40, inA, 2, {kBlock, kScore}, __LINE__},          // score before the sets
      {0, false, 60, nullptr, 0, {kAllow, kRated}, __LINE__},      // the threshold itself passes
      {0, false, 59, nullptr, 0, {kBlock, kScore}, __LINE__},
      {0, false, 90, inA, 2, {kBlock, kSetA}, __LINE__},
      {0, false, 90, inA, 1, {kAllow, kRated}, __LINE__},          // only `count` categories count
      {0, false, 90, inBoth, 2, {kBlock, kSetA}, __LINE__},        // set A before set B
      {0, false, 90, inB, 1, {kBlock, kSetB}, __LINE__},
      {0, false, 90, highByte, 1, {kBlock, kSetB}, __LINE__},      // a signed byte matches its code
      {0, false, 90, beyondFour, 200, {kAllow, kRated}, __LINE__}, // never more than four
      {static_cast<int32_t>(0xE00E0002), true, 0, inA, 2, {kAllow, kStatus2}, __LINE__},
      {static_cast<int32_t>(0xE00E0003), false, 0, nullptr, 0, {kAllow, kStatus3}, __LINE__},
      {static_cast<int32_t>(0xE00E0004), false, 0, nullptr, 0, {kAllow, kStatus4}, __LINE__},
      {static_cast<int32_t>(0xE00E0005), false, 90, nullptr, 0, {kUnknown, kUndecided}, __LINE__},
      {static_cast<int32_t>(0xE0FF0001), false, 90, nullptr, 0, {kUnknown, kUndecided}, __LINE__},
  };
  for (const Row& row : rows) {
    const Decision d = Decide(filters, row.status, row.reason7, row.score, row.categories, row.count);
    EXPECT_EQ(row.expected.verdict, d.verdict) << "line " << row.line;
    EXPECT_EQ(row.expected.reason, d.reason) << "line " << row.line;
  }

  // Suspended filters, and an untested filter that is not fully on, never decide.
  config.uiReason7Suspended = 1;
  config.uiScoreSuspended = 1;
  config.uiSetASuspended = 1;
  config.uiSetBSuspended = 1;
  for (const _KoraPxUrlfUucConfig& partial :
       {_KoraPxUrlfUucConfig{true, false, false}, _KoraPxUrlfUucConfig{false, true, false},
        _KoraPxUrlfUucConfig{true, true, true}}) {
    const Filters off = MakeFilters(config, partial, groups.data(), groups.size());
    const Decision d = Decide(off, 0, true, 71, inBoth, 2);
    EXPECT_EQ(kAllow, d.verdict);
    EXPECT_EQ(kRated, d.reason);
  }
}

}  // namespace
