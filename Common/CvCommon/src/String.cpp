#include "CvCommon/String.h"

#include <cwchar>
#include <memory>
#include <new>
#include <vector>

#include "CvCommon/Exception.h"

namespace CvCommon {
namespace String {

namespace {
constexpr size_t kInitialFormatUnits = 256;
}

std::wstring FormatV(const wchar_t* format, va_list args) {
  if (format == nullptr) return std::wstring();
  // Most messages fit the first 256 units; a longer one is measured once and
  // printed again into a buffer of the exact size.
  wchar_t first[kInitialFormatUnits];
  va_list attempt;
  va_copy(attempt, args);
  int written = _vsnwprintf_s(first, kInitialFormatUnits, _TRUNCATE, format, attempt);
  va_end(attempt);
  if (written >= 0) return std::wstring(first, static_cast<size_t>(written));

  va_copy(attempt, args);
  const int needed = _vscwprintf(format, attempt);
  va_end(attempt);
  if (needed < 0) return std::wstring(first);  // a malformed format: keep what printed

  std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[static_cast<size_t>(needed) + 1]);
  if (!buffer) throw new String::Exception(ErrorCode::InvalidHandle, __LINE__, __FILE__);
  va_copy(attempt, args);
  written = _vsnwprintf_s(buffer.get(), static_cast<size_t>(needed) + 1, _TRUNCATE, format, attempt);
  va_end(attempt);
  return std::wstring(buffer.get(), written >= 0 ? static_cast<size_t>(written) : wcslen(buffer.get()));
}

std::wstring Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  struct VaEnd {
    va_list& a;
    ~VaEnd() { va_end(a); }
  } guard{args};
  return FormatV(format, args);
}

namespace {
// The two-pass conversion both directions share: `convert(buffer, size)`
// measures with a null buffer, then converts into one of exactly that size.
template <typename Out, typename Convert>
bool ConvertText(const void* text, size_t length, Out& result, uint32_t* error, Convert convert) {
  result.clear();
  if (length == 0) return true;
  if (text == nullptr || length > static_cast<size_t>(INT32_MAX)) {
    if (error) *error = ErrorCode::BadArguments;
    return false;
  }
  const int needed = convert(nullptr, 0);
  if (needed <= 0) {
    if (error) *error = ::GetLastError();
    return false;
  }
  try {
    result.resize(static_cast<size_t>(needed));
  } catch (const std::bad_alloc&) {
    if (error) *error = ErrorCode::InvalidHandle;
    return false;
  }
  if (convert(&result[0], needed) != needed) {
    result.clear();
    if (error) *error = ErrorCode::InvalidData;
    return false;
  }
  return true;
}
}  // namespace

bool WideToMultiByte(const wchar_t* text, size_t length, UINT codePage, std::string& result,
                     uint32_t* error) {
  return ConvertText(text, length, result, error, [&](char* buffer, int size) {
    return ::WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), buffer, size, nullptr, nullptr);
  });
}

bool MultiByteToWide(const char* text, size_t length, std::wstring& result, uint32_t* error,
                     UINT codePage) {
  return ConvertText(text, length, result, error, [&](wchar_t* buffer, int size) {
    return ::MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), buffer, size);
  });
}

std::wstring QuotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace String

namespace Path {

void AppendBackslash(std::wstring& path) {
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
}

void RemoveTrailingBackslash(std::wstring& path) {
  if (!path.empty() && path.back() == L'\\') path.pop_back();
}

void AppendAmpersand(std::wstring& query) {
  if (!query.empty() && query.back() != L'&') query.push_back(L'&');
}

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

}  // namespace Path

std::wstring Concat(const wchar_t* head, const std::wstring& tail) {
  std::wstring result(head ? head : L"");
  result += tail;
  return result;
}

bool Is64BitOS() {
  // 0xFFFF: not asked yet. Racing first callers compute the same answer.
  static volatile LONG s_usIs64Bit = 0xFFFF;
  LONG known = s_usIs64Bit;
  if (known != 0xFFFF) return known != 0;

  using GetNativeSystemInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
  bool is64 = false;
  if (HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll")) {
    auto getNativeSystemInfo = reinterpret_cast<GetNativeSystemInfoFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetNativeSystemInfo")));
    if (getNativeSystemInfo) {
      SYSTEM_INFO info = {};
      getNativeSystemInfo(&info);
      is64 = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    }
  }
  ::InterlockedExchange(&s_usIs64Bit, is64 ? 1 : 0);
  return is64;
}

bool ByteArray::Allocate(const uint32_t* size, uint32_t* error) {
  if (m_pData != nullptr) {
    if (error) *error = ErrorCode::AlreadyExists;
    return false;
  }
  if (size == nullptr || *size == 0) {
    if (error) *error = ErrorCode::BadArguments;
    return false;
  }
  m_pData = new (std::nothrow) uint8_t[*size]();
  if (m_pData == nullptr) {
    if (error) *error = ErrorCode::InvalidHandle;
    return false;
  }
  m_uiSize = *size;
  return true;
}

void ByteArray::Free() {
  delete[] m_pData;
  m_pData = nullptr;
  m_uiSize = 0;
}

}  // namespace CvCommon
