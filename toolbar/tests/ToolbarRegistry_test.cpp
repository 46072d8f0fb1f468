// The toolbar key readers against the real registry.
#include <gtest/gtest.h>

#include "CvCommon/DebugLog.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"
#include "ToolbarRegistry.h"

using namespace Tessaly;

namespace {

class ToolbarRegistryTest : public ::testing::Test {
 protected:
  ToolbarRegistryTest() { TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey); }
  ~ToolbarRegistryTest() override {
    CvCommon::TheDebugLog().Uninitialize();
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
  }
  void StartLog() { ASSERT_TRUE(TestSupport::StartDebugLog(m_folder.Path(), L"VEDevozur")); }
  std::string Log() { return TestSupport::ReadFileBytes(m_folder / L"pccVEDevozur.log"); }

  TestSupport::TempFolder m_folder;
};

TEST_F(ToolbarRegistryTest, MissingKeyGivesDefaultsAndOpenLine) {
  StartLog();
  EXPECT_EQ(1u, ReadToolbarDword(L"IsFirstFBScanner", 1));
  EXPECT_EQ(L"dflt", ReadToolbarString(L"productpath_key", L"dflt"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("VEDevozur: [INFO] Open HKEY_LOCAL_MACHINESoftware\\Corvane\\Peltra\\Toolbar failed!Error code is 2"));
}

TEST_F(ToolbarRegistryTest, ValuesAndFailedQueries) {
  TestSupport::ScopedRegKey key(HKEY_LOCAL_MACHINE, kToolbarKey);
  key.SetDword(L"RatingTimeout", 3500);
  key.SetString(L"TB_QN_SERVER_URL", L"https://example.invalid/q");
  key.SetString(L"IsFirstLoad", L"1");
  StartLog();

  EXPECT_EQ(3500u, ReadToolbarDword(L"RatingTimeout", 2000));
  EXPECT_EQ(L"https://example.invalid/q", ReadToolbarString(L"TB_QN_SERVER_URL", L""));
  EXPECT_EQ(1u, ReadToolbarDword(L"IsFirstFBScanner", 1));  // absent
  EXPECT_EQ(9u, ReadToolbarDword(L"IsFirstLoad", 9));       // wrong type
  EXPECT_EQ(L"d", ReadToolbarString(L"RatingTimeout", L"d"));
  EXPECT_EQ(L"", ReadToolbarString(L"Absent", nullptr));

  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("Query value to HKEY_LOCAL_MACHINESoftware\\Corvane\\Peltra\\Toolbar\\IsFirstFBScanner "
                     "failed!Error code is 2"));
  EXPECT_NE(std::string::npos, log.find("Toolbar\\IsFirstLoad failed!Error code is 13"));
  EXPECT_NE(std::string::npos, log.find("Toolbar\\RatingTimeout failed!Error code is 13"));
}

}  // namespace
