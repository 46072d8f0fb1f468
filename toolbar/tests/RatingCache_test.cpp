// The verdict cache on its own, with a clock the tests move: what a key is,
// expiry, least-recently-used eviction under both bounds, what is never
// kept, and the generation that keeps an answer given before a Clear out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RatingCache.h"

using Tessaly::CachedVerdict;
using Tessaly::RatingCache;
using std::chrono::seconds;

namespace {

const std::wstring kScope = L"5:^bit\\.ly";

class RatingCacheTest : public ::testing::Test {
 protected:
  RatingCacheTest() : m_cache([this] { return m_now; }) {}

  static CachedVerdict Verdict(int32_t score, const std::wstring& realUrl = L"http://real.test/") {
    return CachedVerdict{score, 1, false, realUrl};
  }
  bool Store(const std::wstring& url, int32_t score, bool resolved = true) {
    return m_cache.Store(url, resolved, kScope, Verdict(score), m_cache.Generation());
  }
  // The kept score, or -1 on a miss.
  int32_t Find(const std::wstring& url, bool resolved = true, seconds maxAge = seconds(300),
               const std::wstring& scope = kScope) {
    CachedVerdict verdict;
    return m_cache.Find(url, resolved, scope, maxAge, verdict) ? verdict.score : -1;
  }
  static std::wstring Url(size_t i) { return L"http://site" + std::to_wstring(i) + L".test/"; }

  RatingCache::Clock::time_point m_now{};
  RatingCache m_cache;
};

TEST_F(RatingCacheTest, TheKeyIsTheUrlAsGivenAndTheResolutionUnderOneScope) {
  const CachedVerdict stored{30, 3, true, L"http://target.test/page"};
  ASSERT_TRUE(m_cache.Store(L"http://sho.rt/one", true, kScope, stored, m_cache.Generation()));
  CachedVerdict found;
  ASSERT_TRUE(m_cache.Find(L"http://sho.rt/one", true, kScope, seconds(300), found));
  EXPECT_EQ(30, found.score);
  EXPECT_EQ(3, found.status);
  EXPECT_TRUE(found.phishing);
  EXPECT_EQ(L"http://target.test/page", found.realUrl);

  const struct {
    const wchar_t* url;
    bool resolved;
    std::wstring scope;
    int line;
  } misses[] = {
      {L"http://sho.rt/one", false, kScope, __LINE__},            // rated as it is: another answer
      {L"HTTP://SHO.RT/one", true, kScope, __LINE__},             // not normalised
      {L"http://sho.rt/one/", true, kScope, __LINE__},
      {L"http://sho.rt/on", true, kScope, __LINE__},
      {L"http://sho.rt/one", true, L"", __LINE__},                // other short-URL patterns
      {L"http://sho.rt/one", true, kScope + L"x", __LINE__},
  };
  for (const auto& row : misses) {
    CachedVerdict none;
    EXPECT_FALSE(m_cache.Find(row.url, row.resolved, row.scope, seconds(300), none)) << "line " << row.line;
  }
  EXPECT_EQ(30, Find(L"http://sho.rt/one")) << "misses leave the entry alone";
}

TEST_F(RatingCacheTest, AVerdictExpiresAtTheAgeItMayHave) {
  ASSERT_TRUE(Store(L"http://a.test/", 90));
  m_now += seconds(10) - std::chrono::nanoseconds(1);
  EXPECT_EQ(90, Find(L"http://a.test/", true, seconds(10)));
  EXPECT_EQ(-1, Find(L"http://a.test/", true, seconds(5))) << "the age asked for now, not the one at the store";
  EXPECT_EQ(0u, m_cache.Size()) << "an expired entry is dropped when met";
  ASSERT_TRUE(Store(L"http://a.test/", 91));
  m_now += seconds(10);
  EXPECT_EQ(-1, Find(L"http://a.test/", true, seconds(10)));
  // Storing again starts its time again.
  ASSERT_TRUE(Store(L"http://a.test/", 92));
  EXPECT_EQ(92, Find(L"http://a.test/", true, seconds(1)));
  EXPECT_EQ(-1, Find(L"http://a.test/", true, seconds(0)));
}

TEST_F(RatingCacheTest, TheLeastRecentlyUsedGoesAtTheEntryBound) {
  for (size_t i = 0; i < RatingCache::kMaxEntries; ++i) ASSERT_TRUE(Store(Url(i), static_cast<int32_t>(i % 100)));
  EXPECT_EQ(RatingCache::kMaxEntries, m_cache.Size());
  EXPECT_EQ(0, Find(Url(0))) << "a hit makes the oldest the most recently used";
  ASSERT_TRUE(Store(Url(2), 7)) << "replacing an entry makes it the most recently used too";
  ASSERT_TRUE(Store(L"http://new1.test/", 1));
  ASSERT_TRUE(Store(L"http://new2.test/", 2));
  EXPECT_EQ(RatingCache::kMaxEntries, m_cache.Size());
  EXPECT_EQ(-1, Find(Url(1)));
  EXPECT_EQ(-1, Find(Url(3)));
  EXPECT_EQ(0, Find(Url(0)));
  EXPECT_EQ(7, Find(Url(2)));
  EXPECT_EQ(4, Find(Url(4)));
  EXPECT_EQ(2, Find(L"http://new2.test/"));
}

TEST_F(RatingCacheTest, LongUrlsMeetTheByteBoundFirst) {
  const std::wstring longPath(RatingCache::kMaxUrlChars - 40, L'p');
  size_t stored = 0;
  for (; stored < 2000; ++stored) {
    const std::wstring url = Url(stored) + longPath;
    ASSERT_TRUE(m_cache.Store(url, true, kScope, Verdict(1, url), m_cache.Generation()));
    ASSERT_LE(m_cache.ChargedBytes(), RatingCache::kMaxChargedBytes);
  }
  const size_t kept = m_cache.Size();
  EXPECT_LT(kept, stored);
  EXPECT_GT(kept, RatingCache::kMaxChargedBytes / (RatingCache::kEntryOverhead + 4 * sizeof(wchar_t) *
                                                                                    RatingCache::kMaxUrlChars));
  EXPECT_EQ(-1, Find(Url(0) + longPath)) << "the first stored went first";
  EXPECT_EQ(1, Find(Url(stored - 1) + longPath));
  // Short entries after long ones: each long one that goes makes room for many.
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(Store(L"http://short" + std::to_wstring(i) + L".test/", 5));
  EXPECT_LE(m_cache.ChargedBytes(), RatingCache::kMaxChargedBytes);
  m_cache.Clear();
  EXPECT_EQ(0u, m_cache.ChargedBytes());
}

TEST_F(RatingCacheTest, OverLongTextsAreNeverKept) {
  const std::wstring atLimit = L"http://x.test/" + std::wstring(RatingCache::kMaxUrlChars - 14, L'a');
  ASSERT_EQ(RatingCache::kMaxUrlChars, atLimit.size());
  const std::wstring overLimit = atLimit + L"a";
  const uint64_t generation = m_cache.Generation();
  EXPECT_TRUE(m_cache.Store(atLimit, true, kScope, Verdict(1, atLimit), generation));
  EXPECT_FALSE(m_cache.Store(overLimit, true, kScope, Verdict(1), generation));
  EXPECT_FALSE(m_cache.Store(L"http://y.test/", true, kScope, Verdict(1, overLimit), generation));
  const std::wstring hugeScope(RatingCache::kMaxScopeChars + 1, L's');
  EXPECT_FALSE(m_cache.Store(L"http://z.test/", true, hugeScope, Verdict(1), generation));
  EXPECT_EQ(1u, m_cache.Size());
  EXPECT_EQ(1, Find(atLimit)) << "a refused scope does not replace the one in use";
}

TEST_F(RatingCacheTest, AnAnswerGivenBeforeAClearIsNotKept) {
  ASSERT_TRUE(Store(L"http://old.test/", 10));
  const uint64_t before = m_cache.Generation();
  m_cache.Clear();
  EXPECT_EQ(-1, Find(L"http://old.test/"));
  EXPECT_FALSE(m_cache.Store(L"http://slow.test/", true, kScope, Verdict(20), before));
  EXPECT_EQ(-1, Find(L"http://slow.test/"));
  EXPECT_TRUE(Store(L"http://fresh.test/", 30));
  EXPECT_EQ(30, Find(L"http://fresh.test/"));
}

TEST_F(RatingCacheTest, AnotherScopeReplacesTheEntriesButNotTheGeneration) {
  ASSERT_TRUE(Store(L"http://a.test/", 10));
  const uint64_t generation = m_cache.Generation();
  ASSERT_TRUE(m_cache.Store(L"http://b.test/", true, L"other", Verdict(20), generation));
  EXPECT_EQ(1u, m_cache.Size());
  EXPECT_EQ(-1, Find(L"http://a.test/", true, seconds(300), L"other"));
  EXPECT_EQ(-1, Find(L"http://b.test/")) << "looked up under the old scope";
  EXPECT_EQ(20, Find(L"http://b.test/", true, seconds(300), L"other"));
  EXPECT_TRUE(m_cache.Store(L"http://c.test/", true, L"other", Verdict(30), generation));
}

TEST_F(RatingCacheTest, StoringAKeyAgainReplacesItsEntry) {
  ASSERT_TRUE(Store(L"http://a.test/", 10));
  const size_t oneEntry = m_cache.ChargedBytes();
  ASSERT_TRUE(Store(L"http://a.test/", 11));
  ASSERT_TRUE(Store(L"http://a.test/", 12, false));
  EXPECT_EQ(2u, m_cache.Size());
  EXPECT_EQ(2 * oneEntry, m_cache.ChargedBytes());
  EXPECT_EQ(11, Find(L"http://a.test/", true));
  EXPECT_EQ(12, Find(L"http://a.test/", false));
}

// Eight threads find and store over more keys than the cache holds while a
// ninth clears it now and then: every hit is the verdict stored for its key,
// and the bounds hold.
TEST(RatingCacheThreads, EightThreadsFindAndStoreWhileItIsCleared) {
  RatingCache cache;
  constexpr int kThreads = 8;
  constexpr int kOperations = 20000;
  constexpr size_t kKeys = RatingCache::kMaxEntries + 2000;
  auto keyOf = [](size_t n) { return L"http://k" + std::to_wstring(n) + L".test/"; };
  std::atomic<int> wrong{0};
  std::atomic<int> hits{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOperations; ++i) {
        const size_t n = (static_cast<size_t>(t) * 7919 + static_cast<size_t>(i) * 104729) % kKeys;
        const std::wstring url = keyOf(n);
        CachedVerdict verdict;
        if (cache.Find(url, true, kScope, seconds(300), verdict)) {
          ++hits;
          if (verdict.score != static_cast<int32_t>(n % 97) || verdict.realUrl != url + L"#real") ++wrong;
        } else {
          cache.Store(url, true, kScope, CachedVerdict{static_cast<int32_t>(n % 97), 1, false, url + L"#real"},
                      cache.Generation());
        }
      }
    });
  }
  std::thread clearer([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cache.Clear();
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  clearer.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.Size(), RatingCache::kMaxEntries);
  EXPECT_LE(cache.ChargedBytes(), RatingCache::kMaxChargedBytes);
}

}  // namespace
