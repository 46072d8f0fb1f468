// The help address, locale lookups and module folders against the real registry.
#include <gtest/gtest.h>

#include "FrwkCommon/Utility.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Frwk::Utility;

namespace {

const wchar_t kMisc[] = L"Software\\Corvane\\Zelkin\\1700\\MISC";

class GetURLTest : public ::testing::Test {
 protected:
  GetURLTest() { TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kMisc); }
  ~GetURLTest() override { TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kMisc); }
  TestSupport::ScopedRegKey m_product{HKEY_LOCAL_MACHINE, kProductKey};
};

TEST_F(GetURLTest, ParameterTable) {
  struct Row {
    const wchar_t* base;
    DWORD addVersion;  // 2: absent
    const wchar_t* pid;
    const wchar_t* locale;
    const wchar_t* function;
    const wchar_t* expected;
  } rows[] = {
      {L"http://h/help", 1, L"P1", L"en-US", L"7", L"http://h/help?OS=11.0&PID=P1&Locale=en-US&FunID=7"},
      {L"http://h/help?x=1", 2, L"P1", L"en-US", L"", L"http://h/help?x=1&PID=P1&Locale=en-US"},
      {L"http://h/help?x=1&", 1, nullptr, nullptr, L"9", L"http://h/help?x=1&OS=11.0&FunID=9"},
      {L"http://h/help", 2, nullptr, L"en-US", L"7", L"http://h/help?&FunID=7"},
      {L"http://h/help", 0, L"P1", L"ja-JP", L"", L"http://h/help?PID=P1&Locale=ja-JP"},
      {L"http://h/help?", 1, nullptr, nullptr, L"", L"http://h/help?OS=11.0"},
  };
  for (const Row& row : rows) {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kMisc);
    m_product.SetString(L"OLHURL", row.base);
    if (row.addVersion != 2) m_product.SetDword(L"AddERVersion", row.addVersion);
    else ::RegDeleteValueW(m_product.Handle(), L"AddERVersion");
    if (row.pid) m_product.SetString(L"PID", row.pid);
    else ::RegDeleteValueW(m_product.Handle(), L"PID");
    if (row.locale) {
      TestSupport::ScopedRegKey misc(HKEY_LOCAL_MACHINE, kMisc);
      misc.SetString(L"LocaleName", row.locale);
      EXPECT_EQ(row.expected, GetURL(row.function));
    } else {
      EXPECT_EQ(row.expected, GetURL(row.function));
    }
  }
}

TEST_F(GetURLTest, MissingBaseGivesEmptyAndLogs) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"VEDevozur"));
  EXPECT_EQ(L"", GetURL(L"7"));
  m_product.SetString(L"OLHURL", L"http://h/");
  GetURL(L"");
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos,
            log.find("VEDevozur: [ERROR] Cannot URL from Registry subkey: Software\\Corvane\\Peltra, entry: OLHURL"));
  EXPECT_NE(std::string::npos,
            log.find("VEDevozur: [ERROR] Cannot get PID from Registry subkey: Software\\Corvane\\Peltra, entry: PID"));
}

TEST_F(GetURLTest, LocaleFallsBackToTheSessionLocale) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  TestSupport::ScopedRegKey sessionKey(HKEY_LOCAL_MACHINE, std::wstring(kMisc) + L"\\Session" + std::to_wstring(session));
  sessionKey.SetString(L"LocaleName", L"pt-BR");
  m_product.SetString(L"OLHURL", L"http://h/");
  m_product.SetString(L"PID", L"P");
  EXPECT_EQ(L"http://h/?PID=P&Locale=pt-BR", GetURL(L""));
  EXPECT_EQ(L"pt-BR", GetUserLocale());
  EXPECT_EQ(L"en-US", GetLocaleName());  // the MISC key itself is missing
}

TEST(Locale, SystemLocaleAndKeys) {
  TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1\\SystemLocale");
  EXPECT_EQ(1033u, GetSystemLocaleId());
  {
    TestSupport::ScopedRegKey system(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1\\SystemLocale");
    system.SetDword(L"CurrentSystemLocale", 1041);
    EXPECT_EQ(1041u, GetSystemLocaleId());
    // No session locale: the system locale through the language map (none
    // here, so the system's own name).
    EXPECT_EQ(L"JA-JP", GetUserLocale());
  }
  EXPECT_EQ(L"localemap_EN-US", GetLocaleMapKey(L"EN-US"));
  TestSupport::ScopedRegKey misc(HKEY_LOCAL_MACHINE, kMisc);
  misc.SetString(L"LocaleName", L"it-IT");
  EXPECT_EQ(L"it-IT", GetLocaleName());
}

TEST(Paths, ModuleAndProcessFolders) {
  const std::wstring folder = GetProcessFolder();
  EXPECT_EQ(TestSupport::ExeFolder(), folder);
  EXPECT_EQ(L'\\', folder.back());
  EXPECT_EQ(L"", GetModuleFolder(reinterpret_cast<HMODULE>(0x10)));  // not a module
  TestSupport::ScopedRegKey product(HKEY_LOCAL_MACHINE, kProductKey);
  product.SetString(L"Edition", L"Pro");
  EXPECT_EQ(L"Pro", ReadProductString(L"Edition", L"x"));
  EXPECT_EQ(L"x", ReadProductString(L"Absent", L"x"));
}

// Module paths of exactly MAX_PATH-1 characters and longer: the folder
// comes back whole (a DLL of ours, copied to each place and loaded there).
TEST(Paths, ModuleFolderOfLongPaths) {
  TestSupport::TempFolder root;
  const std::wstring name = L"\\CvDbgLog.dll";
  for (const size_t pathLength : {size_t{MAX_PATH - 1}, size_t{MAX_PATH}, size_t{400}, size_t{1200}}) {
    SCOPED_TRACE(pathLength);
    // root\xxxx...\xxxx...\CvDbgLog.dll, levels of at most 200 characters.
    std::wstring folder = root.Path();
    while (folder.size() + name.size() < pathLength) {
      const size_t remaining = pathLength - name.size() - folder.size();
      if (remaining == 1 && folder.size() > root.Path().size()) {
        folder += L'd';  // no room for another level: the last one grows
        break;
      }
      folder += L"\\" + std::wstring(std::min<size_t>(remaining - 1, 200), L'd');
    }
    ASSERT_EQ(pathLength, folder.size() + name.size());
    TestSupport::MakeFolders(L"\\\\?\\" + folder);
    ASSERT_TRUE(::CopyFileW((TestSupport::ExeFolder() + L"CvDbgLog.dll").c_str(), (L"\\\\?\\" + folder + name).c_str(),
                            FALSE));
    HMODULE module = ::LoadLibraryW((L"\\\\?\\" + folder + name).c_str());
    ASSERT_TRUE(module) << ::GetLastError();
    // Windows may keep the "\\?\" the module was loaded with; Wine drops it.
    std::wstring found = GetModuleFolder(module);
    if (found.compare(0, 4, L"\\\\?\\") == 0) found.erase(0, 4);
    EXPECT_EQ(folder + L"\\", found);
    ::FreeLibrary(module);
  }
}

}  // namespace
