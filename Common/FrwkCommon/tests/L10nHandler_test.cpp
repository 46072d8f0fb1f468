// String tables, the product-text lookup and the language map, with real
// files laid out like an installation and the prefix's real registry.
#include <gtest/gtest.h>

#include <algorithm>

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

// Makes `folder` the current folder for a scope.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::wstring& folder) {
    wchar_t saved[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    m_saved = saved;
    ::SetCurrentDirectoryW(folder.c_str());
  }
  ~ScopedCurrentFolder() { ::SetCurrentDirectoryW(m_saved.c_str()); }

 private:
  std::wstring m_saved;
};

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

// All sections of a table of 500,000 read at once, in one pass over the
// file (a scan of the file per section would take hours here), each from
// under its first header.
TEST_F(L10nTest, AllSectionsOfALargeTableInOnePass) {
  constexpr int kSections = 500000;
  std::string text;
  for (int i = 0; i < kSections; ++i) text += "[s" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
  text += "[s7]\r\nk=late\r\n";
  WriteTable(m_folder.Path(), text);
  CL10nHandler table;
  table.SetFolder(m_folder.Path());
  ASSERT_TRUE(table.loadSection(L""));
  EXPECT_EQ(static_cast<size_t>(kSections), table.Sections().size());
  EXPECT_EQ(L"0", table.get(L"s0", L"k"));
  EXPECT_EQ(L"7", table.get(L"s7", L"k"));
  EXPECT_EQ(L"499999", table.get(L"s499999", L"k"));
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

// Without a product folder nothing is read from the current folder, however
// the host was started, and the lookup says why in the log.
TEST_F(ProductTextTest, NoProductPathNeverReadsTheCurrentFolder) {
  m_product.SetString(L"PLID", L"p-q-r-s");
  ASSERT_EQ(L"Full", GetProductText(L"textProductName")) << "through ProductPath";
  ScopedCurrentFolder here(m_folder.Path());  // holds L10N\fr-FR\StringTable.ini
  TestSupport::TempFolder logs;
  ASSERT_TRUE(TestSupport::StartDebugLog(logs.Path(), L"VEDevozur"));
  for (const wchar_t* productPath : {static_cast<const wchar_t*>(nullptr), L"", L".", L"L10N\\.."}) {
    SCOPED_TRACE(productPath ? Narrow(productPath) : "(missing)");
    if (productPath) {
      m_product.SetString(L"ProductPath", productPath);
    } else {
      ::RegDeleteValueW(m_product.Handle(), L"ProductPath");
    }
    EXPECT_EQ(L"", GetProductText(L"textProductName"));
  }
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logs / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("No product folder (ProductPath=[])")) << log;
  EXPECT_NE(std::string::npos, log.find("No product folder (ProductPath=[.])")) << log;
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

// A map path with "/" for separators, or relative to the current folder, is
// the file it names (given, or from the product key).
TEST_F(LanguageMapTest, MapPathWithEitherSeparatorOrRelative) {
  const std::wstring map = m_folder / L"maps\\LanguageMap.ini";
  TestSupport::WriteFileBytes(map, "[LCID2NAME]\r\n1028=FROM-MAP\r\n");
  std::wstring slashed = map;
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  ScopedCurrentFolder here(m_folder.Path());
  struct Row {
    std::wstring path;
    bool fromProductKey;
  } rows[] = {
      {slashed, false},
      {L"maps\\LanguageMap.ini", false},
      {L"maps/LanguageMap.ini", false},
      {L".\\maps/../maps/LanguageMap.ini", false},
      {slashed, true},
      {L"maps/LanguageMap.ini", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.path) + (row.fromProductKey ? " (product key)" : ""));
    std::wstring locale;
    if (row.fromProductKey) {
      m_product.SetString(L"LanguageMapPath", row.path);
      ASSERT_TRUE(GetLocalCode(1028, locale, std::wstring()));
    } else {
      ASSERT_TRUE(GetLocalCode(1028, locale, row.path));
    }
    EXPECT_EQ(L"FROM-MAP", locale);
  }
  ScopedCurrentFolder inMaps(m_folder / L"maps");
  std::wstring locale;
  ASSERT_TRUE(GetLocalCode(1028, locale, L"LanguageMap.ini"));  // a bare name: the current folder's
  EXPECT_EQ(L"FROM-MAP", locale);
}

TEST(LanguageMap, MissingMapUsesTheSystemName) {
  std::wstring locale;
  EXPECT_TRUE(GetLocalCode(1031, locale, L"C:\\no\\such\\LanguageMap.ini"));
  EXPECT_EQ(L"DE-DE", locale);
  EXPECT_EQ(L"ZH-TW", LcidToLocaleName(1028));
  EXPECT_EQ(L"", LcidToLocaleName(0x7FFF));
}

}  // namespace
