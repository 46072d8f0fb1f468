// The INI store over the real private-profile functions.
#include <gtest/gtest.h>

#include "CvCommon/Storage.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace CvCommon;
using namespace CvCommon::Storage;

namespace {


class IniFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { TestSupport::WriteFileBytes(m_folder / L"settings.ini", text); }
  Key IniKey() const { return Key::IniFile(m_folder.Path().c_str(), L"settings.ini"); }

  TestSupport::TempFolder m_folder;
};

TEST_F(IniFileTest, ReadsIntegersAndTexts) {
  const std::string long300(300, 'L');
  Write("[Main]\r\nNumber=0x10\r\nDecimal=273\r\nText=hello world\r\nLong=" + long300 + "\r\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(IniKey(), L"Main"));
  EXPECT_EQ(m_folder.Path() + L"\\settings.ini", ini.FilePath());
  EXPECT_EQ(273u, ini.ReadDWord(L"Decimal", 5));
  EXPECT_EQ(5u, ini.ReadDWord(L"Absent", 5));
  EXPECT_EQ(L"hello world", ini.ReadString(L"Text", L""));
  EXPECT_EQ(std::wstring(300, L'L'), ini.ReadString(L"Long", L""));  // longer than the first buffer
  EXPECT_EQ(L"dflt", ini.ReadString(L"Absent", L"dflt"));
}

TEST_F(IniFileTest, TextsAtBufferBoundaries) {
  for (size_t length : {254u, 255u, 256u, 511u, 512u, 5000u}) {
    Write("[S]\r\nV=" + std::string(length, 'q') + "\r\n");
    IniFile ini;
    ini.Open(IniKey(), L"S");
    EXPECT_EQ(length, ini.ReadString(L"V", L"").size()) << length;
  }
}

TEST_F(IniFileTest, MissingFileGivesDefaults) {
  IniFile ini;
  ASSERT_TRUE(ini.Open(Key::IniFile(m_folder.Path().c_str(), L"absent.ini"), L"Main"));
  EXPECT_EQ(7u, ini.ReadDWord(L"Enable", 7));
  EXPECT_EQ(L"x", ini.ReadString(L"Level", L"x"));
}

TEST_F(IniFileTest, OrDefaultFormsDoNotReadTheFile) {
  Write("[Main]\r\nText=real\r\nNumber=3\r\n");
  IniFile ini;
  ini.Open(IniKey(), L"Main");
  uint32_t error = 0;
  EXPECT_EQ(L"dflt", ini.ReadStringOrDefault(L"Text", L"dflt", &error));
  EXPECT_EQ(9u, ini.ReadDWordOrDefault(L"Number", 9, &error));
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, error);
}

TEST_F(IniFileTest, EnumeratesSectionsAndWholeEntries) {
  Write("[One]\r\na=1\r\nb = two\r\n[Two]\r\nc=3\r\n");
  IniFile ini;
  ini.Open(IniKey(), L"One");
  std::vector<std::wstring> sections;
  ASSERT_TRUE(ini.EnumerateSubKeys(sections));
  EXPECT_EQ((std::vector<std::wstring>{L"One", L"Two"}), sections);
  std::vector<std::wstring> entries;
  ASSERT_TRUE(ini.EnumerateValues(entries));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(L"a=1", entries[0]);
  EXPECT_NE(std::wstring::npos, entries[1].find(L"two"));
  EXPECT_EQ(L'b', entries[1][0]);
}

TEST_F(IniFileTest, WriteDeleteAndFlush) {
  IniFile ini;
  ini.Create(IniKey(), L"W");
  EXPECT_TRUE(ini.WriteDWord(L"n", 4000000000u));
  EXPECT_TRUE(ini.WriteString(L"s", L"text"));
  EXPECT_TRUE(ini.Flush());
  EXPECT_EQ(4000000000u, ini.ReadDWord(L"n", 0));
  EXPECT_EQ(L"text", ini.ReadString(L"s", L""));
  const std::string onDisk = TestSupport::ReadFileBytes(m_folder / L"settings.ini");
  EXPECT_NE(std::string::npos, onDisk.find("n=4000000000"));

  EXPECT_TRUE(ini.DeleteValue(L"n"));
  EXPECT_EQ(1u, ini.ReadDWord(L"n", 1));
  EXPECT_TRUE(ini.DeleteKey());
  EXPECT_EQ(L"gone", ini.ReadString(L"s", L"gone"));
  const uint8_t flush = kFlushOnClose;
  EXPECT_TRUE(ini.Close(&flush));
  EXPECT_TRUE(ini.FilePath().empty());
}

TEST_F(IniFileTest, MissingPiecesAreBadArguments) {
  const DWORD kBadArguments = ERROR_BAD_ARGUMENTS;
  IniFile ini;
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.ReadDWord(L"x", 0); }));        // closed
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.Flush(); }));
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.Open(IniKey(), L""); }));       // no section
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.Open(IniKey(), nullptr); }));
  EXPECT_EQ(kBadArguments,
            TestSupport::StorageCodeOf([&] { ini.Open(Key::IniFile(m_folder.Path().c_str(), nullptr), L"S"); }));
  ini.Open(IniKey(), L"S");
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.ReadString(nullptr, L""); }));  // no name
  EXPECT_EQ(kBadArguments, TestSupport::StorageCodeOf([&] { ini.ReadDWord(L"", 0); }));
}

}  // namespace
