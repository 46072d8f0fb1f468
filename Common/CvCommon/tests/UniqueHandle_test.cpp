// The promises every handle owner (UniqueHandle.h) makes: whatever gives up
// the held handle closes it once and puts back the caller's last error;
// put() closes what is held before it hands out the slot.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <vector>

#include "CvCommon/UniqueHandle.h"

namespace {

constexpr DWORD kCallersError = 0x2A2A;

// A handle kind whose close records what it closed and, like a real close,
// leaves an error of its own behind. Handles below 0 fail to close.
std::vector<int> g_closed;
struct recorded_traits {
  using pointer = int;
  static pointer invalid() noexcept { return 0; }
  static bool close(pointer h) noexcept {
    g_closed.push_back(h);
    ::SetLastError(ERROR_INVALID_HANDLE);
    return h > 0;
  }
};
using unique_recorded = CvCommon::unique_any<recorded_traits>;

TEST(UniqueHandle, GivingUpTheHandleClosesItOnceAndKeepsTheLastError) {
  const struct {
    const char* name;
    std::function<void(unique_recorded&)> giveUp;
  } cases[] = {
      {"reset()", [](unique_recorded& owner) { owner.reset(); }},
      {"reset(other)", [](unique_recorded& owner) { owner.reset(8); }},
      {"put()", [](unique_recorded& owner) { owner.put(); }},
      {"move assignment", [](unique_recorded& owner) { owner = unique_recorded(9); }},
      {"destructor", [](unique_recorded& owner) { unique_recorded taken(std::move(owner)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unique_recorded owner(7);
    g_closed.clear();
    ::SetLastError(kCallersError);
    c.giveUp(owner);
    EXPECT_EQ(std::vector<int>{7}, g_closed);
    EXPECT_EQ(kCallersError, ::GetLastError());
    owner.reset();
  }
}

TEST(UniqueHandle, PutClosesWhatIsHeldAndHandsOutAnEmptySlot) {
  unique_recorded owner(7);
  g_closed.clear();
  int* slot = owner.put();
  EXPECT_EQ(std::vector<int>{7}, g_closed);
  EXPECT_EQ(0, *slot);
  *slot = 8;  // what an API's out-parameter does
  EXPECT_EQ(8, owner.get());

  unique_recorded empty;
  g_closed.clear();
  empty.put();
  EXPECT_TRUE(g_closed.empty());
  owner.reset();
}

TEST(UniqueHandle, ReleaseHandsTheHandleOverUnclosed) {
  g_closed.clear();
  {
    unique_recorded owner(7);
    EXPECT_EQ(7, owner.release());
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(g_closed.empty());
}

// The same promises with a real kind: the event is really closed.
TEST(UniqueHandle, RealEventIsClosedByPutAndTheCallersErrorSurvives) {
  CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const HANDLE held = event.get();
  ::SetLastError(kCallersError);
  HANDLE* slot = event.put();
  EXPECT_EQ(kCallersError, ::GetLastError());
  EXPECT_EQ(nullptr, *slot);
  EXPECT_EQ(WAIT_FAILED, ::WaitForSingleObject(held, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), ::GetLastError());
}

std::vector<DWORD> g_reportedErrors;
void RecordCloseFailure() { g_reportedErrors.push_back(::GetLastError()); }
using unique_reported =
    CvCommon::unique_any<CvCommon::handle_traits::report_close_failure<recorded_traits, RecordCloseFailure>>;

TEST(UniqueHandle, ReportedCloseTellsOnlyOfAFailureWithItsErrorThenRestoresTheCallers) {
  g_reportedErrors.clear();
  ::SetLastError(kCallersError);
  { unique_reported closes(7); }
  EXPECT_TRUE(g_reportedErrors.empty());
  { unique_reported fails(-7); }
  EXPECT_EQ(std::vector<DWORD>{static_cast<DWORD>(ERROR_INVALID_HANDLE)}, g_reportedErrors);
  EXPECT_EQ(kCallersError, ::GetLastError());
}

}  // namespace
