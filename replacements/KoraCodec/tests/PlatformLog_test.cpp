// The platform log channel through the real KoraLog.dll.
#include <gtest/gtest.h>

#include "KoraCodec/PlatformLog.h"
#include "TestSupport/TestSupport.h"

namespace {

class PlatformLogTest : public ::testing::Test {
 protected:
  PlatformLogTest() {
    TestSupport::WriteFileBytes(m_folder / L"KoraLog.ini",
                                "[Levels]\r\nDefault=0\r\nZKOuterClientLibrary=3\r\nhelperZKUtility=2\r\n");
    EXPECT_EQ(KORA_LOG_OK, Log_ConstructServer(m_folder.Path().c_str()));
    m_handle = Log_GetDefaultHandle();
    EXPECT_EQ(KORA_LOG_OK, Log_SetLogFilePath(m_handle, L"", (m_folder / L"debug").c_str(), L"Kora"));
  }
  ~PlatformLogTest() override { Log_Destroy(Log_GetDefaultHandle()); }
  std::vector<std::string> Lines() { return TestSupport::SplitLines(TestSupport::ReadFileBytes(m_folder / L"debug\\Kora.log")); }

  TestSupport::TempFolder m_folder;
  KORA_LOG_HANDLE m_handle = nullptr;
};

TEST_F(PlatformLogTest, SeverityRuleAndValueFormatting) {
  KORA_LOG(L"ZKOuterClientLibrary", 2) << L"below the level";
  KORA_LOG(L"ZKOuterClientLibrary", 3) << L"at the level";
  KORA_LOG(L"ZKOuterClientLibrary", 5) << L"err=" << static_cast<int32_t>(0xE012003D) << L" zero=" << 0u
                                       << L" flag=" << true << L" null=" << static_cast<const wchar_t*>(nullptr)
                                       << L" narrow=" << "abc" << L" nullnarrow=" << static_cast<const char*>(nullptr);
  KORA_LOG(L"Unlisted", 6) << L"default level 0 is off";
  { KORA_TRACE_SCOPE(L"helperZKUtility", L"Fn"); }
  const auto lines = Lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[ZKOuterClientLibrary] S3 at the level - PlatformLog_test.cpp("));
  EXPECT_NE(std::string::npos,
            lines[1].find("S5 err=0xe012003d zero=0 flag=1 null=(NULL) narrow=abc nullnarrow=(NULL) - "));
  EXPECT_NE(std::string::npos, lines[2].find("[helperZKUtility] S2 ==> Fn - PlatformLog_test.cpp("));
  EXPECT_NE(std::string::npos, lines[3].find("[helperZKUtility] S2 <== Fn - PlatformLog_test.cpp(0)"));
}

TEST_F(PlatformLogTest, NoServerNoLines) {
  Log_Destroy(m_handle);
  EXPECT_EQ(nullptr, Log_GetDefaultHandle());
  EXPECT_EQ(nullptr, Kora::PlatformLogWanted(L"ZKOuterClientLibrary", 6));
  EXPECT_EQ(KORA_LOG_E_NO_SERVER, Log_Flush(m_handle, L"m", 5, L"f", 1, L"x", 2));
  EXPECT_EQ(0u, Log_GetLogLevel(m_handle, L"ZKOuterClientLibrary"));
  EXPECT_EQ(KORA_LOG_E_ARGUMENT, Log_ConstructServer(nullptr));
}

}  // namespace
