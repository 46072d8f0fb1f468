// The exit deadline in a child process of its own (this program, running
// one of the disabled cases below): a process that stalls after arming it
// is ended with the deadline's exit code, one that ends by itself is not
// held up by it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "CvCommon/ExitDeadline.h"
#include "TestSupport/TestSupport.h"

namespace {

constexpr UINT kDeadlineExitCode = 7;

void SayExpired(DWORD waitedMs) {
  std::printf("deadline passed after %lu ms\n", waitedMs);
  std::fflush(stdout);
}

TestSupport::ProcessResult RunChild(const char* test) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return TestSupport::RunProcess(self, L"--gtest_also_run_disabled_tests --gtest_filter=ExitDeadlineChild." +
                                           TestSupport::Widen(test));
}

}  // namespace

// Arms a short deadline, then stalls as a clean-up that waits for ever would
// (bounded, so a deadline that never fires fails the parent, not the run).
TEST(ExitDeadlineChild, DISABLED_StallsAfterArming) {
  ASSERT_TRUE(CvCommon::ArmExitDeadline(300, kDeadlineExitCode, SayExpired));
  ::Sleep(60000);
}

TEST(ExitDeadlineChild, DISABLED_EndsByItself) {
  ASSERT_TRUE(CvCommon::ArmExitDeadline(120000, kDeadlineExitCode, SayExpired));
}

TEST(ExitDeadline, AStalledProcessIsEndedWithTheDeadlinesCode) {
  const TestSupport::ProcessResult stalled = RunChild("DISABLED_StallsAfterArming");
  EXPECT_EQ(kDeadlineExitCode, stalled.exitCode) << stalled.output;
  EXPECT_NE(std::string::npos, stalled.output.find("deadline passed after 300 ms")) << stalled.output;
}

TEST(ExitDeadline, AProcessThatEndsByItselfIsNotHeldOrEnded) {
  const ULONGLONG start = ::GetTickCount64();
  const TestSupport::ProcessResult ended = RunChild("DISABLED_EndsByItself");
  EXPECT_EQ(0u, ended.exitCode) << ended.output;
  EXPECT_EQ(std::string::npos, ended.output.find("deadline passed")) << ended.output;
  EXPECT_LT(::GetTickCount64() - start, 60000u) << "the child waited for its deadline";
}
