#include <gtest/gtest.h>

#include "FrwkCommon/ZelkinRegistry.h"
#include "TestSupport/TestSupport.h"

using Frwk::Storage::ZelkinRegistry;

TEST(ZelkinRegistry, ReadsBelowTheProductKeyInThe64BitView) {
  TestSupport::ScopedRegKey misc(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1700\\MISC");
  misc.SetString(L"LocaleName", L"de-DE");
  TestSupport::ScopedRegKey locale(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1\\SystemLocale");
  locale.SetDword(L"CurrentSystemLocale", 1031);
  locale.SetString(L"Text", L"not a number");

  ZelkinRegistry user(1700);
  EXPECT_EQ(L"Software\\Corvane\\Zelkin\\1700", user.KeyPath());
  EXPECT_EQ(L"dflt", user.ReadString(L"LocaleName", L"dflt"));  // nothing open yet
  ASSERT_TRUE(user.Open(L"MISC"));
  EXPECT_EQ(L"de-DE", user.ReadString(L"LocaleName", L"en-US"));
  EXPECT_EQ(L"en-US", user.ReadString(L"Absent", L"en-US"));
  EXPECT_FALSE(user.Open(L"NoSuchKey"));
  EXPECT_EQ(L"en-US", user.ReadString(L"LocaleName", L"en-US"));  // the failed open replaced it

  ZelkinRegistry system(1);
  EXPECT_EQ(1033u, system.ReadCurrentSystemLocale(1033));
  ASSERT_TRUE(system.Open(L"SystemLocale"));
  EXPECT_EQ(1031u, system.ReadCurrentSystemLocale(1033));
}

TEST(ZelkinRegistry, WrongTypeGivesTheDefault) {
  TestSupport::ScopedRegKey locale(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1\\SystemLocale");
  locale.SetString(L"CurrentSystemLocale", L"1031");
  ZelkinRegistry system(1);
  ASSERT_TRUE(system.Open(L"SystemLocale"));
  EXPECT_EQ(1033u, system.ReadCurrentSystemLocale(1033));
}
