#include "ProcessRatingCache.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "CvCommon/DebugLog.h"
#include "Module.h"
#include "ToolbarRegistry.h"

namespace Tessaly {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> g_seconds{0};
// When the setting is to be read next, in the clock's ticks; the thread that
// moves it on reads the value, the others go on with the one they have.
std::atomic<Clock::rep> g_nextRead{std::numeric_limits<Clock::rep>::min()};
std::atomic<uint64_t> g_registration{0};
// Set once the cache exists: emptying a cache never made (the setting off,
// a switch or the unload of a process that never rated) makes none.
std::atomic<bool> g_cacheMade{false};

void ClearIfMade() {
  if (g_cacheMade.load(std::memory_order_acquire)) TheRatingCache().Clear();
}

uint32_t ReadSetting() {
  return std::min(ReadToolbarDwordQuietly(L"RatingCacheSeconds", 0), kMaxRatingCacheSeconds);
}

}  // namespace

RatingCache& TheRatingCache() {
  static RatingCache s_cache;
  g_cacheMade.store(true, std::memory_order_release);
  return s_cache;
}

uint32_t RatingCacheSeconds() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep due = g_nextRead.load(std::memory_order_acquire);
  const Clock::rep refresh =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(kSettingRefreshSeconds)).count();
  if (now >= due && g_nextRead.compare_exchange_strong(due, now + refresh, std::memory_order_acq_rel)) {
    const uint32_t seconds = ReadSetting();
    if (g_seconds.exchange(seconds, std::memory_order_acq_rel) != 0 && seconds == 0) {
      // Switched off: nothing kept meanwhile may be answered if it is switched on again.
      ClearIfMade();
    }
  }
  return g_seconds.load(std::memory_order_acquire);
}

void EmptyRatingCache(const wchar_t* why) {
  ClearIfMade();
  g_nextRead.store(std::numeric_limits<Clock::rep>::min(), std::memory_order_release);
  if (g_seconds.load(std::memory_order_acquire) != 0) {
    CV_LOG_STREAM(kLogModule, kInfo) << L"RatingCache emptied: " << (why != nullptr ? why : L"");
  }
}

void NoteProductRegistration(uint64_t registration) {
  if (registration == 0) return;
  uint64_t seen = g_registration.load(std::memory_order_acquire);
  while (seen != registration) {
    if (g_registration.compare_exchange_weak(seen, registration, std::memory_order_acq_rel)) {
      if (seen != 0) EmptyRatingCache(L"the product registered again");
      return;
    }
  }
}

bool RatingSwitchedOn() {
  constexpr const wchar_t* kStoredAs = ToolbarMail::FindValueMail(ToolbarMail::kEnableRating).storedAs;
  return ReadToolbarDwordQuietly(kStoredAs, 1) != 0;
}

}  // namespace Tessaly
