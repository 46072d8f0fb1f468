// String tables, the product-text lookup and the language map, with real
// files laid out like an installation and the prefix's real registry.
#include <gtest/gtest.h>

#include "FrwkCommon/L10nHandler.h"
#include "FrwkCommon/Utility.h"
#include "PeltraLanguageDetect.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace Frwk::Utility;
using TestSupport::Narrow;

namespace {

DWORD CurrentSession() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

class L10nTest : public ::testing::Test {
 protected:
  void WriteTable(const std::wstring& folder, const std::string& text) {
    TestSupport::WriteFileBytes(folder + L"\\StringTable.ini", text);
  }
  TestSupport::TempFolder m_folder;
};

TEST_F(L10nTest, LoadsSectionsByTheFileRules) {
  WriteTable(m_folder.Path(),
             "\xEF\xBB\xBF[Global]\r\n"
             "textProductName=Halcyra; Suite\r\n"
             "  key = value  \r\n"
             "a=b=c\r\n"
             "Case=upper\r\ncase=lower\r\n"
             "dup=first\r\ndup=second\r\n"
             "bad=\xC3(\r\n"
             "name=\xE4\xB8\xAD\xE6\x96\x87\r\n"
             "[Other]\r\nx=1\r\n"
             "[Global]\r\nlate=ignored\r\n");
  CL10nHandler table;
  table.SetFolder(m_folder.Path());
  ASSERT_TRUE(table.exists());
  ASSERT_TRUE(table.loadSection(L"Global"));
  EXPECT_EQ(L"Halcyra", table.get(L"Global", L"textProductName"));
  EXPECT_EQ(L" value", table.get(L"Global", L"key "));
  EXPECT_EQ(L"b=c", table.get(L"Global", L"a"));
  EXPECT_EQ(L"upper", table.get(L"Global", L"Case"));
  EXPECT_EQ(L"lower", table.get(L"Global", L"case"));
  EXPECT_EQ(L"", table.get(L"Global", L"CASE"));
  EXPECT_EQ(L"second", table.get(L"Global", L"dup"));
  EXPECT_EQ(L"", table.get(L"Global", L"bad"));  // an invalid line is skipped alone
  EXPECT_EQ(L"\u4e2d\u6587", table.get(L"Global", L"name"));
  EXPECT_EQ(L"", table.get(L"Global", L"late"));
  EXPECT_EQ(L"", table.get(L"Other", L"x"));  // only the asked section is read

  ASSERT_TRUE(table.loadSection(L""));
  EXPECT_EQ(L"1", table.get(L"Other", L"x"));
  EXPECT_EQ(L"Halcyra", table.get(L"Global", L"textProductName"));
}

TEST_F(L10nTest, HostileFilesBehaveAsEmptyOrPartial) {
  CL10nHandler table;
  table.SetFolder(m_folder.Path());
  EXPECT_FALSE(table.exists());
  EXPECT_TRUE(table.loadSection(L"Global"));  // unreadable file: every lookup empty
  EXPECT_EQ(L"", table.get(L"Global", L"k"));
  EXPECT_FALSE(table.loadSection(L""));       // no section names at all

  WriteTable(m_folder.Path(), "");
  EXPECT_FALSE(table.loadSection(L""));
  WriteTable(m_folder.Path(), std::string("[Global]\0k=v\0\0\xFF\xFE=x", 20));
  ASSERT_TRUE(table.loadSection(L"Global"));
  EXPECT_EQ(L"v", table.get(L"Global", L"k"));
  WriteTable(m_folder.Path(), "[Global]\nlong=" + std::string(3 << 20, 'v'));  // one long line, no newline
  ASSERT_TRUE(table.loadSection(L"Global"));
  EXPECT_EQ(3u << 20, table.get(L"Global", L"long").size());
}

class ProductTextTest : public L10nTest {
 protected:
  ProductTextTest()
      : m_product(HKEY_LOCAL_MACHINE, kProductKey),
        m_session(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin\\1700\\MISC\\Session" +
                                          std::to_wstring(CurrentSession())) {
    m_product.SetString(L"ProductPath", m_folder.Path() + L"\\");
    m_session.SetString(L"LocaleName", L"fr-FR");
    WriteTable(m_folder / L"L10N\\fr-FR",
               "[Global]\r\ntextProductName=Plain\r\ntextProductName_r=Short\r\n"
               "textProductName_p-q-r-s=Full\r\nonlyPlain=P\r\n");
  }
  TestSupport::ScopedRegKey m_product;
  TestSupport::ScopedRegKey m_session;
};

TEST_F(ProductTextTest, TriesFullThenShortThenPlainKey) {
  m_product.SetString(L"PLID", L"p-q-r-s");
  EXPECT_EQ(L"Full", GetProductText(L"textProductName"));
  EXPECT_EQ(L"P", GetProductText(L"onlyPlain"));
  EXPECT_EQ(L"", GetProductText(L"absent"));
  m_product.SetString(L"PLID", L"x-y-r-z");
  EXPECT_EQ(L"Short", GetProductText(L"textProductName"));
  m_product.SetString(L"PLID", L"x-y");  // fewer than three hyphens: no short id
  EXPECT_EQ(L"Plain", GetProductText(L"textProductName"));
}

TEST_F(ProductTextTest, FailsWithoutPlidOrLocaleFolder) {
  EXPECT_EQ(L"", GetProductText(L"textProductName"));  // no PLID
  m_product.SetString(L"PLID", L"p-q-r-s");
  m_session.SetString(L"LocaleName", L"de-DE");  // no such folder
  EXPECT_EQ(L"", GetProductText(L"textProductName"));
}

// The language map is looked for beside and above the running program: the
// test runs a copy of itself from an installation-like folder.
TEST(LanguageMapChild, DISABLED_Report) {
  std::wstring locale;
  const bool ok = GetLocalCode(1028, locale, std::wstring());
  printf("MAP=[%s] CODE=[%s] OK=%d\n", Narrow(GetLanguageMapPath()).c_str(), Narrow(locale).c_str(), ok ? 1 : 0);
}

class LanguageMapTest : public ::testing::Test {
 protected:
  std::string RunChild() {
    const std::wstring exe = m_folder / L"Product\\UIFramework\\child.exe";
    TestSupport::MakeFolders(m_folder / L"Product\\UIFramework");
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ::CopyFileW(self, exe.c_str(), FALSE);
    return TestSupport::RunProcess(exe, L"--gtest_also_run_disabled_tests --gtest_filter=LanguageMapChild.*").output;
  }
  TestSupport::TempFolder m_folder;
  TestSupport::ScopedRegKey m_product{HKEY_LOCAL_MACHINE, kProductKey};
};

TEST_F(LanguageMapTest, BesideThenAboveThenRegistry) {
  const std::wstring beside = m_folder / L"Product\\UIFramework\\Common\\LanguageMap.ini";
  const std::wstring above = m_folder / L"Product\\Common\\LanguageMap.ini";
  TestSupport::WriteFileBytes(above, "[LCID2NAME]\r\n1028=ZH-TW\r\n");
  EXPECT_NE(std::string::npos, RunChild().find("MAP=[" + Narrow(above) + "] CODE=[ZH-TW] OK=1"));

  TestSupport::WriteFileBytes(beside, "[LCID2NAME]\r\n1028=\r\n[LanguageMap]\r\n1028=zh-Hant\r\n");
  EXPECT_NE(std::string::npos, RunChild().find("MAP=[" + Narrow(beside) + "] CODE=[zh-Hant] OK=1"));

  TestSupport::WriteFileBytes(beside, "[LCID2NAME]\r\n1033=EN-US\r\n");  // neither section has 1028
  EXPECT_NE(std::string::npos, RunChild().find("CODE=[EN-US] OK=1"));

  ::DeleteFileW(beside.c_str());
  ::DeleteFileW(above.c_str());
  const std::wstring elsewhere = m_folder / L"map.ini";
  TestSupport::WriteFileBytes(elsewhere, "[LCID2NAME]\r\n1028=FROM-REG\r\n");
  m_product.SetString(L"LanguageMapPath", elsewhere);
  EXPECT_NE(std::string::npos, RunChild().find("MAP=[" + Narrow(elsewhere) + "] CODE=[FROM-REG] OK=1"));
}

TEST(LanguageMap, MissingMapUsesTheSystemName) {
  std::wstring locale;
  EXPECT_TRUE(GetLocalCode(1031, locale, L"C:\\no\\such\\LanguageMap.ini"));
  EXPECT_EQ(L"DE-DE", locale);
  EXPECT_EQ(L"ZH-TW", LcidToLocaleName(1028));
  EXPECT_EQ(L"", LcidToLocaleName(0x7FFF));
}

}  // namespace
