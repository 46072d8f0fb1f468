#include <new>

#include "CvCommon/Storage.h"

namespace CvCommon {
namespace Storage {

namespace {

[[noreturn]] void Throw(uint32_t code, uint32_t line) {
  throw new Storage::Exception(code, line, __FILE__);
}

constexpr DWORD kInitialUnits = 256;
// Texts and lists larger than this are refused rather than read: no profile
// value of this system comes near it, and a hostile file must not make the
// reader grow without bound.
constexpr DWORD kMaxUnits = 64u * 1024 * 1024;

// Calls `read(buffer, size)` with a growing buffer until the result no longer
// reports that it was cut (`cut(result, size)`); returns the text read.
template <typename Read, typename Cut>
std::wstring ReadGrowing(Read read, Cut cut, DWORD* resultUnits) {
  std::wstring buffer;
  for (DWORD size = kInitialUnits;; size = size * 2) {
    if (size > kMaxUnits) Throw(ErrorCode::InvalidHandle, __LINE__);
    try {
      buffer.assign(size, L'\0');
    } catch (const std::bad_alloc&) {
      Throw(ErrorCode::InvalidHandle, __LINE__);
    }
    const DWORD result = read(&buffer[0], size);
    if (!cut(result, size)) {
      *resultUnits = result;
      return buffer;
    }
  }
}

// Splits a double-NUL-terminated list into its texts.
void SplitList(const std::wstring& buffer, DWORD units, std::vector<std::wstring>& out) {
  const wchar_t* p = buffer.data();
  const wchar_t* end = p + units;
  while (p < end && *p != L'\0') {
    const wchar_t* start = p;
    while (p < end && *p != L'\0') ++p;
    out.emplace_back(start, p);
    ++p;
  }
}

}  // namespace

bool IniFile::Open(const Key& key, const wchar_t* subPath) {
  std::wstring filePath = reinterpret_cast<const wchar_t*>(key.m_location)
                              ? reinterpret_cast<const wchar_t*>(key.m_location)
                              : L"";
  if (filePath.empty() || filePath.back() != L'\\') filePath.push_back(L'\\');
  filePath += key.m_pwszName ? key.m_pwszName : L"";
  std::wstring section = subPath ? subPath : L"";
  if (key.m_pwszName == nullptr || *key.m_pwszName == L'\0' || section.empty()) {
    Throw(ErrorCode::BadArguments, __LINE__);
  }
  m_wstrFilePath.swap(filePath);
  m_wstrSection.swap(section);
  return true;
}

bool IniFile::Create(const Key& key, const wchar_t* subPath) { return Open(key, subPath); }

void IniFile::CheckOpen() const {
  if (m_wstrFilePath.empty() || m_wstrSection.empty()) Throw(ErrorCode::BadArguments, __LINE__);
}

void IniFile::CheckName(const wchar_t* name) const {
  CheckOpen();
  if (name == nullptr || *name == L'\0') Throw(ErrorCode::BadArguments, __LINE__);
}

bool IniFile::Close(const uint8_t* options) {
  bool result = true;
  if (options != nullptr && *options == kFlushOnClose) result = Flush();
  m_wstrFilePath.clear();
  m_wstrSection.clear();
  return result;
}

bool IniFile::Flush() {
  if (m_wstrFilePath.empty()) Throw(ErrorCode::BadArguments, __LINE__);
  // All-null arguments but the file: empties the system's profile cache.
  // Windows answers FALSE to this call whether or not the flush worked, so
  // its result says nothing and is not turned into a failure.
  ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, m_wstrFilePath.c_str());
  return true;
}

std::wstring IniFile::ReadString(const wchar_t* name, const wchar_t* defaultText) {
  CheckName(name);
  const wchar_t* fallback = defaultText ? defaultText : L"";
  DWORD units = 0;
  std::wstring text = ReadGrowing(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetPrivateProfileStringW(m_wstrSection.c_str(), name, fallback, buffer, size,
                                          m_wstrFilePath.c_str());
      },
      [](DWORD result, DWORD size) { return result == size - 1; }, &units);
  text.resize(units);
  return text;
}

uint32_t IniFile::ReadDWord(const wchar_t* name, uint32_t defaultValue) {
  CheckName(name);
  return ::GetPrivateProfileIntW(m_wstrSection.c_str(), name, static_cast<INT>(defaultValue),
                                 m_wstrFilePath.c_str());
}

bool IniFile::WriteString(const wchar_t* name, const wchar_t* text) {
  CheckName(name);
  if (!::WritePrivateProfileStringW(m_wstrSection.c_str(), name, text ? text : L"",
                                    m_wstrFilePath.c_str())) {
    Throw(::GetLastError(), __LINE__);
  }
  return true;
}

bool IniFile::WriteDWord(const wchar_t* name, uint32_t value) {
  wchar_t text[16];
  _snwprintf_s(text, _countof(text), _TRUNCATE, L"%u", value);
  return WriteString(name, text);
}

bool IniFile::DeleteKey() {
  CheckOpen();
  if (!::WritePrivateProfileStringW(m_wstrSection.c_str(), nullptr, nullptr, m_wstrFilePath.c_str())) {
    Throw(::GetLastError(), __LINE__);
  }
  return true;
}

bool IniFile::DeleteValue(const wchar_t* name) { return DeleteValue(std::wstring(name ? name : L"")); }

bool IniFile::DeleteValue(const std::wstring& name) {
  CheckName(name.c_str());
  if (!::WritePrivateProfileStringW(m_wstrSection.c_str(), name.c_str(), nullptr,
                                    m_wstrFilePath.c_str())) {
    Throw(::GetLastError(), __LINE__);
  }
  return true;
}

bool IniFile::EnumerateSubKeys(std::vector<std::wstring>& names) {
  if (m_wstrFilePath.empty()) Throw(ErrorCode::BadArguments, __LINE__);
  DWORD units = 0;
  const std::wstring list = ReadGrowing(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetPrivateProfileSectionNamesW(buffer, size, m_wstrFilePath.c_str());
      },
      [](DWORD result, DWORD size) { return result == size - 2; }, &units);
  SplitList(list, units, names);
  return true;
}

bool IniFile::EnumerateValues(std::vector<std::wstring>& entries) {
  CheckOpen();
  DWORD units = 0;
  const std::wstring list = ReadGrowing(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetPrivateProfileSectionW(m_wstrSection.c_str(), buffer, size,
                                           m_wstrFilePath.c_str());
      },
      [](DWORD result, DWORD size) { return result == size - 2; }, &units);
  SplitList(list, units, entries);
  return true;
}

}  // namespace Storage
}  // namespace CvCommon
