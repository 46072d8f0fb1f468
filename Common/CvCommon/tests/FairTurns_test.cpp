// Fair turns: the limits as a table of steps, and the order in which
// waiting requests are served. Runs natively under the sanitizers and under
// Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CvCommon/FairTurns.h"

using CvCommon::FairTurns;
using std::chrono::milliseconds;

namespace {

// Waits (bounded) until `n` requests wait.
bool WaitForWaiting(const FairTurns& turns, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (turns.Waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(FairTurns, LimitsTable) {
  // total 4, 2 per owner, 1 shared: a second turn per owner only while the
  // shared one is free; a first turn needs only a free turn of the total.
  FairTurns turns({4, 2, 1, 8, 64});
  struct Step {
    bool take;  // false: release
    uint32_t owner;
    bool expected;  // for a take
    int line;
  } steps[] = {
      {true, 1, true, __LINE__},   // 1: first
      {true, 1, true, __LINE__},   // 1: second, the shared turn
      {true, 1, false, __LINE__},  // 1: over its own limit
      {true, 2, true, __LINE__},   // 2: first
      {true, 2, false, __LINE__},  // 2: second, but the shared turn is 1's
      {true, 3, true, __LINE__},   // 3: first (the fourth turn)
      {true, 4, false, __LINE__},  // 4: first, but the total is reached
      {false, 1, false, __LINE__},  // 1 gives back one: the shared turn is free
      {true, 2, true, __LINE__},   // 2: second, now the shared one
      {false, 3, false, __LINE__},
      {true, 4, true, __LINE__},   // 4: first
      {false, 9, false, __LINE__},  // a release of nothing held is ignored
  };
  for (const Step& step : steps) {
    if (step.take) {
      EXPECT_EQ(step.expected, turns.TryTake(step.owner)) << "line " << step.line;
    } else {
      turns.Release(step.owner);
    }
  }
  EXPECT_EQ(4u, turns.Held());
  EXPECT_EQ(1u, turns.HeldBy(1));
  EXPECT_EQ(2u, turns.HeldBy(2));
  for (uint32_t owner : {1u, 2u, 2u, 4u}) turns.Release(owner);
  EXPECT_EQ(0u, turns.Held());
}

// One turn: who gets it next is the owner served least recently, requests
// of one owner in arrival order.
TEST(FairTurns, LeastRecentlyServedOwnerGoesFirst) {
  FairTurns turns({1, 1, 0, 8, 64});
  ASSERT_TRUE(turns.TryTake(1));
  std::mutex lock;
  std::vector<int> served;  // labels in the order the turn was handed out
  std::vector<std::thread> threads;
  struct Request {
    uint32_t owner;
    int label;
  };
  // Owner 1 holds the turn now (served most recently); 2 and 3 never were.
  const Request requests[] = {{1, 10}, {2, 20}, {1, 11}, {3, 30}, {2, 21}};
  size_t waiting = 0;
  for (const Request& request : requests) {
    threads.emplace_back([&, request] {
      ASSERT_EQ(FairTurns::Outcome::kTaken, turns.Take(request.owner, milliseconds(20000)));
      {
        std::lock_guard<std::mutex> guard(lock);
        served.push_back(request.label);
      }
      turns.Release(request.owner);
    });
    ASSERT_TRUE(WaitForWaiting(turns, ++waiting));  // arrival order fixed
  }
  turns.Release(1);
  for (std::thread& thread : threads) thread.join();
  // 2 and 3 were never served: 2 first (earlier), then 3; then 1 (served
  // before 2's turn), then 2 again, then 1's second request.
  EXPECT_EQ((std::vector<int>{20, 30, 10, 21, 11}), served);
}

// The preferred owner goes first unless it was served last: it alternates
// with the others, who keep their own order.
TEST(FairTurns, APreferredOwnerAlternatesWithTheOthers) {
  constexpr uint32_t kPreferred = 99;
  FairTurns turns({1, 1, 0, 8, 64}, kPreferred);
  ASSERT_TRUE(turns.TryTake(1));
  std::mutex lock;
  std::vector<int> served;
  std::vector<std::thread> threads;
  struct Request {
    uint32_t owner;
    int label;
  };
  const Request requests[] = {{2, 20}, {3, 30}, {kPreferred, 990}, {4, 40}, {kPreferred, 991}};
  size_t waiting = 0;
  for (const Request& request : requests) {
    threads.emplace_back([&, request] {
      ASSERT_EQ(FairTurns::Outcome::kTaken, turns.Take(request.owner, milliseconds(20000)));
      {
        std::lock_guard<std::mutex> guard(lock);
        served.push_back(request.label);
      }
      turns.Release(request.owner);
    });
    ASSERT_TRUE(WaitForWaiting(turns, ++waiting));
  }
  turns.Release(1);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ((std::vector<int>{990, 20, 991, 30, 40}), served);
}

TEST(FairTurns, ANewcomerIsServedBeforeABusyOwnersBacklog) {
  // A busy owner holds every turn it may and has more waiting; a second
  // owner's first request takes the next freed turn, ahead of the backlog.
  FairTurns turns({2, 2, 1, 8, 64});
  ASSERT_TRUE(turns.TryTake(1));
  ASSERT_TRUE(turns.TryTake(1));
  std::vector<std::thread> backlog;
  for (int i = 0; i < 3; ++i) {
    backlog.emplace_back([&] {
      if (turns.Take(1, milliseconds(20000)) == FairTurns::Outcome::kTaken) turns.Release(1);
    });
  }
  ASSERT_TRUE(WaitForWaiting(turns, 3));
  FairTurns::Outcome newcomer = FairTurns::Outcome::kRefused;
  std::thread second([&] { newcomer = turns.Take(2, milliseconds(20000)); });
  ASSERT_TRUE(WaitForWaiting(turns, 4));
  turns.Release(1);
  second.join();
  EXPECT_EQ(FairTurns::Outcome::kTaken, newcomer);
  EXPECT_EQ(1u, turns.HeldBy(2));
  turns.Release(2);
  turns.Release(1);
  for (std::thread& thread : backlog) thread.join();
  EXPECT_EQ(0u, turns.Held());
}

TEST(FairTurns, WaitsAreBoundedAndRefusedBeyondTheLimits) {
  FairTurns turns({1, 1, 0, 1, 2});
  ASSERT_TRUE(turns.TryTake(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FairTurns::Outcome::kTimedOut, turns.Take(2, milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(0u, turns.Waiting());

  FairTurns::Outcome waited[2] = {FairTurns::Outcome::kRefused, FairTurns::Outcome::kRefused};
  std::thread first([&] { waited[0] = turns.Take(2, milliseconds(20000)); });
  ASSERT_TRUE(WaitForWaiting(turns, 1));
  EXPECT_EQ(FairTurns::Outcome::kRefused, turns.Take(2, milliseconds(20000))) << "owner 2 has one waiting already";
  std::thread second([&] { waited[1] = turns.Take(3, milliseconds(20000)); });
  ASSERT_TRUE(WaitForWaiting(turns, 2));
  EXPECT_EQ(FairTurns::Outcome::kRefused, turns.Take(4, milliseconds(20000))) << "two wait in all";
  EXPECT_FALSE(turns.TryTake(5));
  turns.Release(1);
  first.join();
  turns.Release(2);
  second.join();
  turns.Release(3);
  EXPECT_EQ(FairTurns::Outcome::kTaken, waited[0]);
  EXPECT_EQ(FairTurns::Outcome::kTaken, waited[1]);
  EXPECT_EQ(0u, turns.Held());
}

// Many threads of a few owners: the limits hold at every moment.
TEST(FairTurns, LimitsHoldUnderLoad) {
  FairTurns turns({6, 3, 2, 64, 256});
  std::mutex lock;
  size_t inside = 0, peak = 0;
  size_t insideBy[4] = {};
  bool overOwner = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    const uint32_t owner = static_cast<uint32_t>(t % 4);
    threads.emplace_back([&, owner] {
      for (int i = 0; i < 200; ++i) {
        if (turns.Take(owner, milliseconds(20000)) != FairTurns::Outcome::kTaken) continue;
        {
          std::lock_guard<std::mutex> guard(lock);
          ++inside;
          peak = std::max(peak, inside);
          overOwner = overOwner || ++insideBy[owner] > 3;
        }
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> guard(lock);
          --inside;
          --insideBy[owner];
        }
        turns.Release(owner);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(peak, 6u);
  EXPECT_FALSE(overOwner);
  EXPECT_EQ(0u, turns.Held());
  EXPECT_EQ(0u, turns.Waiting());
}

TEST(FairTurns, ManyOwnersOverTimeAreForgottenLongestAgoFirst) {
  // More owners than are remembered: the order still serves a never-seen
  // or long-forgotten owner before one served just now.
  FairTurns turns({1, 1, 0, 8, 64});
  for (uint32_t owner = 100; owner < 100 + 3 * FairTurns::kRememberedOwners; ++owner) {
    ASSERT_TRUE(turns.TryTake(owner));
    turns.Release(owner);
  }
  ASSERT_TRUE(turns.TryTake(1));
  int first = 0;
  std::thread recent([&] {
    if (turns.Take(100 + 3 * FairTurns::kRememberedOwners - 1, milliseconds(20000)) == FairTurns::Outcome::kTaken) {
      if (first == 0) first = 1;
      turns.Release(100 + 3 * FairTurns::kRememberedOwners - 1);
    }
  });
  ASSERT_TRUE(WaitForWaiting(turns, 1));
  std::thread old([&] {
    if (turns.Take(100, milliseconds(20000)) == FairTurns::Outcome::kTaken) {
      if (first == 0) first = 2;
      turns.Release(100);
    }
  });
  ASSERT_TRUE(WaitForWaiting(turns, 2));
  turns.Release(1);
  recent.join();
  old.join();
  EXPECT_EQ(2, first) << "the owner served longest ago goes first";
}

}  // namespace
