// Platform folders through the real installation libraries.
#include <gtest/gtest.h>

#include "kora/utilFile.h"
#include "TestSupport/TestSupport.h"

namespace {

TEST(PlatformFolders, InstalledAndDebugFolders) {
  TestSupport::TempFolder folder;
  TestSupport::ScopedRegKey record(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  std::wstring path;
  uint32_t length = 0;
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0007), ZelkinUtility::Installation::GetKORAInstalledFolder(nullptr, nullptr));
  wchar_t buffer[MAX_PATH];
  length = MAX_PATH;
  EXPECT_EQ(static_cast<int32_t>(0xE012000C), ZelkinUtility::Installation::GetKORAInstalledFolder(buffer, &length));
  EXPECT_EQ(static_cast<int32_t>(0xE012000C), ZelkinUtility::GetKORADebugFolder(path));

  record.SetString(L"InstallPath", folder.Path() + L"\\");  // ends in a backslash already
  length = 3;
  EXPECT_EQ(static_cast<int32_t>(0xE012001B), ZelkinUtility::Installation::GetKORAInstalledFolder(buffer, &length));
  EXPECT_EQ(folder.Path().size() + 2, length);
  length = MAX_PATH;
  ASSERT_EQ(static_cast<int32_t>(0x20FF0000), ZelkinUtility::Installation::GetKORAInstalledFolder(buffer, &length));
  EXPECT_EQ(folder.Path() + L"\\", buffer);
  ASSERT_EQ(static_cast<int32_t>(0x20FF0000), ZelkinUtility::GetKORADebugFolder(path));
  EXPECT_EQ(folder.Path() + L"\\debug", path);  // no second backslash

  // Cached now: the registry no longer matters, a short buffer falls through.
  record.SetString(L"InstallPath", L"C:\\elsewhere");
  length = MAX_PATH;
  ZelkinUtility::Installation::GetKORAInstalledFolder(buffer, &length);
  EXPECT_EQ(folder.Path() + L"\\", buffer);
  length = 2;
  EXPECT_NE(static_cast<int32_t>(0x20FF0000), ZelkinUtility::Installation::GetKORAInstalledFolder(buffer, &length));
}

TEST(PlatformFolders, NormalizeFilePath) {
  std::wstring full;
  EXPECT_FALSE(ZelkinUtility::File::NormalizeFilePath(L"", full));
  ASSERT_TRUE(ZelkinUtility::File::NormalizeFilePath(L"C:\\a\\b\\..\\c\\.\\d", full));
  EXPECT_EQ(L"C:\\a\\c\\d", full);
}

}  // namespace
