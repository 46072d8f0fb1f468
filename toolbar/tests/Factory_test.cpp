// tb_newHelper / tb_deleteHelper and the instance counter.
#include <gtest/gtest.h>

#include <thread>

#include "CvCommon/DebugLog.h"
#include "Module.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Tessaly;

// An unknown type makes no object yet still takes one count, and deleting null under that type
// gives the count back.
TEST(Factory, UnknownTypeCountsAndFreesNothing) {
  const LONG before = InstanceCount();
  EXPECT_EQ(nullptr, tb_newHelper(7));
  EXPECT_EQ(before + 1, InstanceCount());
  tb_deleteHelper(7, nullptr);
  EXPECT_EQ(before, InstanceCount());
}

// Each known type, made on its own, raises the count by exactly one, and its delete brings it back
// to `before`.
TEST(Factory, EveryTypeIsMadeCountedAndFreed) {
  const LONG before = InstanceCount();
  for (uint32_t type : {kMsgComm, kResourceLoader, kConfig, kLogManager}) {
    void* helper = tb_newHelper(type);
    EXPECT_NE(nullptr, helper) << type;
    EXPECT_EQ(before + 1, InstanceCount());
    tb_deleteHelper(type, helper);
    EXPECT_EQ(before, InstanceCount());
  }
  // A loader that was used: its strings go before the object.
  auto* loader = static_cast<IResourceLoader*>(tb_newHelper(kResourceLoader));
  ASSERT_NE(nullptr, loader);
  // Initialising the loader fills its strings, so the delete below has owned data to free.
  loader->init(L"C:\\Resources", nullptr, L"toolbar", L"other");
  EXPECT_NE(0, loader->getLocaleResDir().GetLength());
  tb_deleteHelper(kResourceLoader, loader);
  // Null objects are accepted for every type.
  for (uint32_t type : {kURLRating, kMsgComm, kResourceLoader, kConfig, kLogManager}) {
    // A null delete still gives back one count, so each one is paired with an unknown-type make
    // that takes one; the check at 343 relies on this pairing.
    tb_newHelper(99);
    tb_deleteHelper(type, nullptr);
  }
  EXPECT_EQ(before, InstanceCount());
}

// Four threads each run 2000 rounds, so any lost counter update would leave the count off from
// `before`.
TEST(Factory, CounterIsBalancedAcrossThreads) {
  const LONG before = InstanceCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        void* helper = tb_newHelper(kLogManager);
        tb_deleteHelper(kLogManager, helper);
        tb_deleteHelper(99, tb_newHelper(99));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(before, InstanceCount());
}

TEST(Factory, DeletingTheLogManagerSwitchesTheLogOff) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur", "256"));

  void* manager = tb_newHelper(kLogManager);
  ASSERT_NE(nullptr, manager);
  EXPECT_TRUE(CvCommon::TheDebugLog().IsInitialized());
  // Deleting the manager ends the log that StartDebugLog opened.
  tb_deleteHelper(kLogManager, manager);
  EXPECT_FALSE(CvCommon::TheDebugLog().IsInitialized());
  tb_deleteHelper(kLogManager, tb_newHelper(kLogManager));  // null-safe, still off
  EXPECT_FALSE(CvCommon::TheDebugLog().IsInitialized());
}
