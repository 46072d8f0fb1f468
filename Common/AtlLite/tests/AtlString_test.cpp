// The reference-counted wide string.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "AtlLite/AtlString.h"

using ATL::CStringW;

TEST(CStringW, EmptyAndConstruction) {
  CStringW empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(0, empty.GetLength());
  EXPECT_STREQ(L"", empty.GetString());
  EXPECT_TRUE(CStringW(static_cast<const wchar_t*>(nullptr)).IsEmpty());
  EXPECT_TRUE(CStringW(L"abc", -1).IsEmpty());
  EXPECT_EQ(CStringW(L"ab"), CStringW(L"abc", 2));
  const wchar_t withNul[] = L"a\0b";
  EXPECT_EQ(3, CStringW(withNul, 3).GetLength());
}

TEST(CStringW, CopiesShareAndChangesDoNotLeak) {
  CStringW original(L"shared");
  CStringW copy = original;
  EXPECT_EQ(original.GetString(), copy.GetString());  // one buffer
  copy += L" text";
  EXPECT_EQ(L"shared", original);
  EXPECT_EQ(L"shared text", copy);
  copy.Append(copy.GetString(), 6);  // appending from itself
  EXPECT_EQ(L"shared textshared", copy);

  CStringW moved = std::move(copy);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(17, moved.GetLength());
  moved = original;
  moved = moved;  // self-assignment keeps the text
  EXPECT_EQ(L"shared", moved);
  moved.Empty();
  EXPECT_TRUE(moved.IsEmpty());
  EXPECT_EQ(L"shared", original);
}

TEST(CStringW, CopiesLiveOnManyThreads) {
  const CStringW source(L"across threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < 20000; ++i) {
        CStringW local = source;
        CStringW other(local);
        if (other.GetLength() != 14) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(L"across threads", source);
}
