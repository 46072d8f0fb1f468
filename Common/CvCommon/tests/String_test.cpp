// Text, path and buffer utilities.
#include <gtest/gtest.h>

#include "CvCommon/String.h"

using namespace CvCommon;

TEST(StringFormat, ShortAndLongMessagesAreWhole) {
  // The result has %d, %s and zero-padded %08X expanded in place; the 1000-character case checks
  // that long output is not cut short.
  EXPECT_EQ(L"a=1 b=two c=0x0000002A", String::Format(L"a=%d b=%s c=0x%08X", 1, L"two", 42));
  const std::wstring long1000(1000, L'x');
  EXPECT_EQ(L"[" + long1000 + L"]", String::Format(L"[%s]", long1000.c_str()));
  const std::wstring exact255(255, L'y');  // fills the first buffer exactly
  EXPECT_EQ(exact255, String::Format(L"%s", exact255.c_str()));
  // One character more than the first buffer takes, so output that outgrows that buffer must still
  // come back whole.
  const std::wstring exact256(256, L'z');
  EXPECT_EQ(exact256, String::Format(L"%s", exact256.c_str()));
  EXPECT_EQ(L"100%", String::Format(L"100%%"));
  EXPECT_EQ(L"", String::Format(nullptr));
}

TEST(StringConvert, RoundTripsAndRefusesBadInput) {
  // The sample needs 2-, 3- and 4-byte UTF-8 sequences; the last character is a surrogate pair in
  // UTF-16.
  const std::wstring text = L"caf\u00e9 \u4e2d \U0001F600";
  std::string utf8;
  ASSERT_TRUE(String::WideToMultiByte(text, CP_UTF8, utf8));
  EXPECT_EQ("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", utf8);
  std::wstring back;
  ASSERT_TRUE(String::Utf8ToWide(utf8, back));
  EXPECT_EQ(text, back);

  // Prefilled so the test shows that empty input overwrites the output rather than leaving it
  // untouched.
  std::string empty = "stale";
  EXPECT_TRUE(String::WideToMultiByte(std::wstring(), CP_UTF8, empty));
  EXPECT_EQ("", empty);

  uint32_t error = 0;
  std::wstring out;
  // Null input with a nonzero length fails and reports ERROR_BAD_ARGUMENTS through the
  // out-pointer.
  EXPECT_FALSE(String::MultiByteToWide(nullptr, 5, out, &error));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, error);
}

// Each helper leaves empty input empty and adds its suffix only when it is missing.
// RemoveTrailingBackslash strips just one backslash, so "C:\a\\" keeps one.
TEST(PathHelpers, Table) {
  struct Row {
    void (*op)(std::wstring&);
    const wchar_t* in;
    const wchar_t* out;
  } rows[] = {
      {Path::AppendBackslash, L"", L""},
      {Path::AppendBackslash, L"C:\\a", L"C:\\a\\"},
      {Path::AppendBackslash, L"C:\\a\\", L"C:\\a\\"},
      {Path::RemoveTrailingBackslash, L"C:\\a\\\\", L"C:\\a\\"},
      {Path::RemoveTrailingBackslash, L"C:\\a", L"C:\\a"},
      {Path::RemoveTrailingBackslash, L"", L""},
      {Path::AppendAmpersand, L"", L""},
      {Path::AppendAmpersand, L"a=1", L"a=1&"},
      {Path::AppendAmpersand, L"a=1&", L"a=1&"},
  };
  for (const Row& row : rows) {
    std::wstring value = row.in;
    row.op(value);
    EXPECT_EQ(row.out, value) << "input: " << testing::PrintToString(std::wstring(row.in));
  }
  // The base name starts after the last separator of either kind; a null path gives an empty
  // string.
  EXPECT_STREQ("file.cpp", Path::BaseName("C:\\src\\dir/file.cpp"));
  EXPECT_STREQ("plain", Path::BaseName("plain"));
  EXPECT_STREQ("", Path::BaseName(nullptr));
  EXPECT_EQ(L"headtail", Concat(L"head", L"tail"));
  // A null first part is treated as empty text.
  EXPECT_EQ(L"tail", Concat(nullptr, L"tail"));
}

// Zero and null sizes are refused. A second Allocate on an array that already holds bytes fails
// with ERROR_OBJECT_ALREADY_EXISTS rather than resizing it.
TEST(ByteArrayTest, AllocateRules) {
  ByteArray bytes;
  uint32_t error = 0;
  const uint32_t zero = 0;
  EXPECT_FALSE(bytes.Allocate(&zero, &error));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, error);
  EXPECT_FALSE(bytes.Allocate(nullptr, &error));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, error);
  const uint32_t four = 4;
  ASSERT_TRUE(bytes.Allocate(&four, &error));
  EXPECT_EQ(4u, bytes.Size());
  EXPECT_EQ(0, bytes.Data()[0] | bytes.Data()[3]);  // zero-filled
  EXPECT_FALSE(bytes.Allocate(&four, &error));
  EXPECT_EQ(DWORD{ERROR_OBJECT_ALREADY_EXISTS}, error);
}

TEST(SystemInfo, Is64BitOnWine64) { EXPECT_TRUE(Is64BitOS()); }
