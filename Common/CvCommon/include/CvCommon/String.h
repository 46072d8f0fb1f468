// Text, path and small system utilities shared by the whole library.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace CvCommon {
namespace String {

// printf-style wide formatting (Microsoft semantics: %s takes a wide text).
// Throws `String::Exception*` with code 6 when the buffer cannot be allocated.
std::wstring Format(const wchar_t* format, ...);
std::wstring FormatV(const wchar_t* format, va_list args);

// Wide text to a multibyte code page. On failure returns false and stores the
// error (13: the second conversion disagreed with the measured length,
// 6: out of memory, else the system error) in *error when given.
bool WideToMultiByte(const wchar_t* text, size_t length, UINT codePage, std::string& result,
                     uint32_t* error = nullptr);
inline bool WideToMultiByte(const std::wstring& text, UINT codePage, std::string& result,
                            uint32_t* error = nullptr) {
  return WideToMultiByte(text.data(), text.size(), codePage, result, error);
}
// Multibyte text of `codePage` (UTF-8 by default) to wide text; same error rules.
bool MultiByteToWide(const char* text, size_t length, std::wstring& result, uint32_t* error = nullptr,
                     UINT codePage = CP_UTF8);
inline bool Utf8ToWide(const std::string& text, std::wstring& result, uint32_t* error = nullptr) {
  return MultiByteToWide(text.data(), text.size(), result, error, CP_UTF8);
}

// `argument` as one argument of a command line, the way CommandLineToArgvW
// (and the C runtime) read it back: quoted when it is empty or holds a
// space, tab, line break or quote; a quote escaped, and backslashes doubled
// where they precede a quote.
std::wstring QuotedArgument(const std::wstring& argument);

}  // namespace String

namespace Path {
// Appends "\" unless the text is empty or already ends in one.
void AppendBackslash(std::wstring& path);
// Removes one trailing "\" when there is one.
void RemoveTrailingBackslash(std::wstring& path);
// Appends "&" to a query text unless it is empty or already ends in one.
void AppendAmpersand(std::wstring& query);
// The part after the last "\" or "/" (the whole text when there is none).
const char* BaseName(const char* path);
}  // namespace Path

// A NUL-terminated text followed by a string (a null text counts as empty).
std::wstring Concat(const wchar_t* head, const std::wstring& tail);

// True on a 64-bit (AMD64) Windows; asked once, then cached.
bool Is64BitOS();

// An owned, zero-filled byte buffer. Not copyable.
class ByteArray {
 public:
  ByteArray() = default;
  virtual ~ByteArray() { delete[] m_pData; }
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;

  // Allocates *size zeroed bytes. Fails with 5010 when data is already held,
  // 160 when the size is 0 (or `size` is null), 6 when memory runs out.
  bool Allocate(const uint32_t* size, uint32_t* error = nullptr);
  void Free();

  uint8_t* Data() { return m_pData; }
  const uint8_t* Data() const { return m_pData; }
  uint32_t Size() const { return m_uiSize; }

 private:
  uint8_t* m_pData = nullptr;
  uint32_t m_uiSize = 0;
};

}  // namespace CvCommon
