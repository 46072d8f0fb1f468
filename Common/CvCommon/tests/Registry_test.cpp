// The registry store against the prefix's real registry.
#include <gtest/gtest.h>

#include "CvCommon/Storage.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"

using namespace CvCommon;
using namespace CvCommon::Storage;
using TestSupport::ScopedRegKey;

namespace {

// Path of the key the fixture works on under HKEY_CURRENT_USER; Open reports it back from KeyPath
// with one trailing backslash added.
const wchar_t kTestKey[] = L"Software\\TessalyTest\\Registry";


// Each test gets a new fixture. Its m_fixture is constructed on the same root and path that
// TestKey() names, so values set through it are the ones the Registry under test reads.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : m_fixture(HKEY_CURRENT_USER, kTestKey) {}
  // Builds a Key for the fixture's root and path; tests pass it to Open, Create and the other
  // openers together with an optional subkey name.
  Key TestKey() const { return Key::Registry(HKEY_CURRENT_USER, kTestKey); }

  ScopedRegKey m_fixture;
};

// Writes one value of each registry type through the fixture's raw setters, then reads each one
// back with the Registry reader meant for that type.
TEST_F(RegistryTest, ReadsEachValueKind) {
  m_fixture.SetDword(L"Dword", 0xDEADBEEF);
  const uint64_t qword = 0x0123456789ABCDEFull;
  m_fixture.SetRaw(L"Qword", REG_QWORD, &qword, sizeof(qword));
  m_fixture.SetString(L"Text", L"hello");
  m_fixture.SetString(L"Expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
  // The literal's own terminator supplies the second NUL that REG_MULTI_SZ ends with, so
  // sizeof(multi) counts 14 wide characters.
  const wchar_t multi[] = L"first\0second\0";
  m_fixture.SetRaw(L"Multi", REG_MULTI_SZ, multi, sizeof(multi));
  // The blob includes a 0 byte and a 255 byte. A reader that stopped at a zero or changed high
  // bytes would fail the memcmp below.
  const uint8_t blob[] = {1, 2, 3, 0, 255};
  m_fixture.SetRaw(L"Blob", REG_BINARY, blob, sizeof(blob));

  Registry registry;
  ASSERT_TRUE(registry.Open(TestKey(), nullptr));
  EXPECT_EQ(std::wstring(kTestKey) + L"\\", registry.KeyPath());
  EXPECT_EQ(0xDEADBEEFu, registry.ReadDWord(L"Dword", 0));
  EXPECT_EQ(qword, registry.ReadQWord(L"Qword"));
  EXPECT_EQ(L"hello", registry.ReadString(L"Text", L"default"));
  EXPECT_EQ(L"%SystemRoot%\\x", registry.ReadString(L"Expand", L""));  // not expanded
  EXPECT_EQ(L"first", registry.ReadString(L"Multi", L""));             // first string only
  ByteArray data;
  ASSERT_TRUE(registry.ReadBinary(L"Blob", data));
  ASSERT_EQ(sizeof(blob), data.Size());
  EXPECT_EQ(0, memcmp(blob, data.Data(), sizeof(blob)));
}

// A reader given a value of the wrong type or size throws a RegException pointer. The exception
// carries ERROR_INVALID_DATA, the key path and the value name.
TEST_F(RegistryTest, WrongTypeOrSizeIsInvalidDataWithKeyAndName) {
  m_fixture.SetString(L"Text", L"12");
  const uint8_t three[] = {1, 2, 3};
  // The type is REG_DWORD but the size is only three bytes, so this read fails on size alone.
  m_fixture.SetRaw(L"Short", REG_DWORD, three, sizeof(three));
  m_fixture.SetDword(L"Dword", 7);
  Registry registry;
  registry.Open(TestKey(), nullptr);

  try {
    registry.ReadDWord(L"Text", 0);
    FAIL() << "no exception";
  } catch (RegException* e) {
    // The caught raw pointer is passed to Adopt, and the test uses it only through the returned
    // owner.
    auto owned = Adopt(e);
    EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, owned->Code());
    EXPECT_EQ(std::wstring(kTestKey) + L"\\", owned->KeyPath());
    EXPECT_EQ(L"Text", owned->ValueName());
    // Matched as a substring, so the directory part of the recorded source path does not matter.
    EXPECT_NE(std::string::npos, owned->File().find("Registry.cpp"));
  }
  // StorageCodeOf is compared against the error code the call fails with. Every typed reader
  // refuses a value of another type.
  EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, TestSupport::StorageCodeOf([&] { registry.ReadDWord(L"Short", 0); }));
  EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, TestSupport::StorageCodeOf([&] { registry.ReadString(L"Dword", L""); }));
  EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, TestSupport::StorageCodeOf([&] { registry.ReadQWord(L"Dword"); }));
  ByteArray data;
  EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, TestSupport::StorageCodeOf([&] { registry.ReadBinary(L"Text", data); }));
}

// A missing value makes the plain reader throw ERROR_FILE_NOT_FOUND. The OrDefault forms instead
// return the given default and store the code through the out-pointer.
TEST_F(RegistryTest, MissingValuesAndOrDefaultForms) {
  Registry registry;
  registry.Open(TestKey(), nullptr);
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, TestSupport::StorageCodeOf([&] { registry.ReadDWord(L"Absent", 0); }));

  uint32_t error = 0;
  EXPECT_EQ(42u, registry.ReadDWordOrDefault(L"Absent", 42, &error));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, error);
  error = 0;
  EXPECT_EQ(L"dflt", registry.ReadStringOrDefault(L"Absent", L"dflt", &error));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, error);
  error = 0;
  EXPECT_EQ(9u, registry.ReadQWordOrDefault(L"Absent", 9, &error));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, error);
  ByteArray data;
  // A null error pointer is accepted here. The binary form has no default value to return and
  // answers false instead.
  EXPECT_FALSE(registry.ReadBinaryOrDefault(L"Absent", data, nullptr));
}

TEST_F(RegistryTest, TextWithoutTerminatorAndOddSize) {
  // Seven bytes of text with no NUL: read as far as it goes, never beyond.
  const char raw[] = {'a', 0, 'b', 0, 'c', 0, 'd'};
  // Seven bytes hold three whole UTF-16 characters plus one stray byte. The stray byte is dropped,
  // so the read gives "abc".
  m_fixture.SetRaw(L"Odd", REG_SZ, raw, sizeof(raw));
  // A zero-length REG_SZ is an existing, empty value, so the reader returns empty text rather than
  // the default.
  m_fixture.SetRaw(L"Empty", REG_SZ, nullptr, 0);
  Registry registry;
  registry.Open(TestKey(), nullptr);
  EXPECT_EQ(L"abc", registry.ReadString(L"Odd", L""));
  EXPECT_EQ(L"", registry.ReadString(L"Empty", L"dflt"));
}

// A Registry that was never opened refuses reads, writes and Close with ERROR_INVALID_HANDLE. A
// null root or null path gives ERROR_BAD_ARGUMENTS.
TEST_F(RegistryTest, ClosedObjectAndBadArguments) {
  Registry registry;
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, TestSupport::StorageCodeOf([&] { registry.ReadDWord(L"x", 0); }));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, TestSupport::StorageCodeOf([&] { registry.WriteDWord(L"x", 1); }));
  EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, TestSupport::StorageCodeOf([&] { registry.Close(nullptr); }));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS},
            TestSupport::StorageCodeOf([&] { registry.Open(Key::Registry(nullptr, kTestKey), nullptr); }));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS},
            TestSupport::StorageCodeOf([&] { registry.OpenPath(HKEY_CURRENT_USER, nullptr, KEY_READ); }));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND},
            TestSupport::StorageCodeOf([&] { registry.Open(TestKey(), L"No\\Such\\Key"); }));
  // None of the failed opens above leaves the object open.
  EXPECT_FALSE(registry.IsOpen());

  // Over-long names are refused by the system, never overflow anything.
  const std::wstring longName(20000, L'k');
  // Only a nonzero code is checked, because which error the system picks is left to it.
  EXPECT_NE(0u, TestSupport::StorageCodeOf([&] { registry.Open(TestKey(), longName.c_str()); }));
  registry.Open(TestKey(), nullptr);
  EXPECT_NE(0u, TestSupport::StorageCodeOf([&] { registry.ReadString(longName.c_str(), L""); }));
  // The one-call reader reports the failure by returning the default rather than throwing.
  EXPECT_EQ(L"d", RegReadString(longName.c_str(), longName.c_str(), L"d", kView64));
}

// The writer's block ends after Close with kFlushOnClose, before any other object opens Child.
TEST_F(RegistryTest, WriteEnumerateDeleteRoundTrip) {
  {
    Registry writer;
    ASSERT_TRUE(writer.Create(TestKey(), L"Child"));
    EXPECT_TRUE(writer.WriteDWord(L"D", 5));
    EXPECT_TRUE(writer.WriteQWord(L"Q", 6));
    EXPECT_TRUE(writer.WriteString(L"S", L"text"));
    ByteArray data;
    const uint32_t size = 3;
    // Allocate takes the size by pointer; the three bytes are zero-filled.
    ASSERT_TRUE(data.Allocate(&size));
    EXPECT_TRUE(writer.WriteBinary(L"B", data));
    const uint8_t flush = kFlushOnClose;
    EXPECT_TRUE(writer.Close(&flush));
  }
  Registry reader;
  reader.Open(TestKey(), L"Child");
  EXPECT_EQ(5u, reader.ReadDWord(L"D", 0));
  EXPECT_EQ(L"text", reader.ReadString(L"S", L""));

  std::vector<std::wstring> values;
  Registry lister;
  // Enumeration needs the object opened by OpenForEnumeration. The order of the names is not
  // relied on, which is why they are sorted.
  lister.OpenForEnumeration(TestKey(), L"Child");
  ASSERT_TRUE(lister.EnumerateValues(values));
  std::sort(values.begin(), values.end());
  EXPECT_EQ((std::vector<std::wstring>{L"B", L"D", L"Q", L"S"}), values);  // names only

  std::vector<std::wstring> children;
  Registry parent;
  parent.OpenForEnumeration(TestKey(), nullptr);
  ASSERT_TRUE(parent.EnumerateSubKeys(children));
  // Child is expected to be the only subkey of the test key.
  EXPECT_EQ(std::vector<std::wstring>{L"Child"}, children);

  Registry deleter;
  deleter.OpenForWrite(TestKey(), L"Child");
  EXPECT_TRUE(deleter.DeleteValue(L"D"));
  // A second delete of the same value throws ERROR_FILE_NOT_FOUND; this call also exercises the
  // std::wstring overload.
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, TestSupport::StorageCodeOf([&] { deleter.DeleteValue(std::wstring(L"D")); }));
  // DeleteKey removes the key the object opened, so a later Open of Child finds nothing.
  EXPECT_TRUE(deleter.DeleteKey());
  Registry gone;
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, TestSupport::StorageCodeOf([&] { gone.Open(TestKey(), L"Child"); }));
}

// The value is written only through the 32-bit view of HKEY_LOCAL_MACHINE. A read through kView64
// misses it and returns the fallback, or 0 when no fallback pointer is given.
TEST_F(RegistryTest, ViewsSeparate32And64BitTrees) {
  const wchar_t kViewKey[] = L"Software\\TessalyTest\\Views";
  ScopedRegKey key32(HKEY_LOCAL_MACHINE, kViewKey, KEY_WOW64_32KEY);
  key32.SetDword(L"Bits", 32);
  const uint32_t fallback = 1;
  EXPECT_EQ(32u, RegReadDWord(HKEY_LOCAL_MACHINE, kViewKey, L"Bits", &fallback, kView32));
  EXPECT_EQ(1u, RegReadDWord(HKEY_LOCAL_MACHINE, kViewKey, L"Bits", &fallback, kView64));
  EXPECT_EQ(0u, RegReadDWord(HKEY_LOCAL_MACHINE, kViewKey, L"Bits", nullptr, kView64));
}

TEST_F(RegistryTest, OneCallReaders) {
  ScopedRegKey machine(HKEY_LOCAL_MACHINE, kTestKey);
  machine.SetString(L"Name", L"value");
  machine.SetDword(L"Number", 3);

  // The error code is preset to 99 so the test proves the reader writes ERROR_SUCCESS on success.
  uint32_t error = 99;
  EXPECT_EQ(L"value", RegReadString(kTestKey, L"Name", L"dflt", kView64, &error));
  EXPECT_EQ(DWORD{ERROR_SUCCESS}, error);
  EXPECT_EQ(L"dflt", RegReadString(L"Software\\TessalyTest\\Missing", L"Name", L"dflt", kView64, &error));
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, error);
  EXPECT_EQ(L"dflt", RegReadString(kTestKey, L"Number", L"dflt", kView64, &error));
  EXPECT_EQ(DWORD{ERROR_INVALID_DATA}, error);
  // A null key path together with a null default yields empty text and ERROR_BAD_ARGUMENTS.
  EXPECT_EQ(L"", RegReadString(nullptr, L"Name", nullptr, kView64, &error));
  EXPECT_EQ(DWORD{ERROR_BAD_ARGUMENTS}, error);

  const uint32_t fallback = 77;
  EXPECT_EQ(3u, RegReadDWord(HKEY_LOCAL_MACHINE, kTestKey, L"Number", &fallback, kView64));
  // A value of the wrong type gives the fallback instead of an exception.
  EXPECT_EQ(77u, RegReadDWord(HKEY_LOCAL_MACHINE, kTestKey, L"Name", &fallback, kView64));

  Registry registry;
  EXPECT_TRUE(OpenLocalMachine(registry, kTestKey, kView64));
  EXPECT_EQ(3u, registry.ReadDWord(L"Number", 0));
  // Unlike Open, OpenLocalMachine reports the path without a trailing backslash.
  EXPECT_EQ(kTestKey, registry.KeyPath());
}

TEST_F(RegistryTest, DestructorClosesWithoutThrowing) {
  auto registry = std::make_unique<Registry>();
  registry->Open(TestKey(), nullptr);
  EXPECT_TRUE(registry->IsOpen());
  // The key is still open when the object is destroyed.
  registry.reset();  // closes; nothing escapes
}

}  // namespace
