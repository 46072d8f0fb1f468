// The whole level decision table, and the status names.
#include <gtest/gtest.h>

#include "CvCommon/DebugLog.h"
#include "RatingLevel.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Tessaly;

namespace {

struct Row {
  int32_t result, reason;
  int score;
  int32_t level;
  bool unknownState;
};

// Every verdict/reason pair the table names, the "any other" rows, and the
// score boundaries.
const Row kTable[] = {
    {0, 0, 0, kDangerous, false},   {0, 0, 50, kDangerous, false},  {0, 0, 51, kSuspicious, false},
    {0, 0, 70, kSuspicious, false}, {0, 0, 71, kUntested, false},   {0, 0, 72, kSuspicious, false},
    {0, 0, 80, kSuspicious, false}, {0, 0, 81, kSafe, false},       {0, 0, 255, kSafe, false},
    {0, 1, 10, kTrusted, false},    {0, 4, 10, kUntested, false},   {0, 2, 10, kSafe, false},
    {0, 3, 10, kSafe, false},       {0, 5, 10, kSafe, false},       {0, -1, 10, kSafe, false},
    {1, 5, 90, kBlocked, false},    {1, 6, 90, kDangerous, false},  {1, 7, 90, kDangerous, false},
    {1, 8, 90, kPCBlocked, false},  {1, 10, 90, kPCBlocked, false}, {1, 9, 71, kUntested, false},
    {1, 9, 0, kDangerous, false},   {1, 9, 60, kSuspicious, false}, {1, 9, 200, kSafe, false},
    {1, 0, 90, kUntested, true},    {1, 11, 90, kUntested, true},   {2, 11, 0, kNolink, false},
    {2, 11, 99, kNolink, false},    {2, 0, 99, kUntested, true},    {-1, 0, 90, kUntested, true},
    {3, 11, 90, kUntested, true},
};

TEST(DecideLevel, WholeTable) {
  for (const Row& row : kTable) {
    RatingResult rating = {-7, -7, true};
    decideLevel({row.result, row.reason, static_cast<uint8_t>(row.score)}, rating);
    EXPECT_EQ(row.level, rating.iStatus) << row.result << "/" << row.reason << "/" << row.score;
    EXPECT_EQ(row.score, rating.iScore);  // copied whatever the level
    EXPECT_TRUE(rating.bPhishing);        // untouched
  }
}

TEST(DecideLevel, LogLines) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur"));
  RatingResult rating = {};
  decideLevel({2, 0, 99}, rating);
  decideLevel({0, 0, 81}, rating);
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("@@@ <VEDevozur> VEDevozur: [INFO] decideLevel -> result=2reason=0score=99"));
  EXPECT_NE(std::string::npos, log.find("!!! <VEDevozur> VEDevozur: [ERROR] decideLevel -> Unknown state"));
  EXPECT_EQ(log.find("Unknown state"), log.rfind("Unknown state"));  // only the unknown one
}

TEST(StatusText, NamesAndOutOfRange) {
  const wchar_t* names[] = {L"Nolink",   L"Safe",    L"Neutral", L"Dangerous", L"Suspicious",
                            L"Untested", L"Trusted", L"Blocked", L"PCBlocked"};
  for (int32_t status = 0; status <= 8; ++status) {
    EXPECT_EQ(std::wstring(L"{Status:") + names[status] + L"}", StatusText({0, status, false}));
  }
  EXPECT_EQ(L"{Status:}", StatusText({0, 9, false}));
  EXPECT_EQ(L"{Status:}", StatusText({0, -1, false}));
}

}  // namespace
