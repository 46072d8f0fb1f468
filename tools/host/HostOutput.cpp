/*
 * Out and Err format printf-style wide text into a std::wstring and write it whole. A console
 * handle gets WriteConsoleW; a pipe or file gets the text as UTF-8 bytes through WriteFile. One
 * Escape routine serves both EscapeCell and EscapeControls, differing only in whether backslashes
 * are doubled. JsonString writes a strict ASCII JSON literal. WithoutTopLevelMember removes one
 * member from compact JSON text by scanning characters, keeping track of nesting depth and string
 * state, so the reply never has to be serialized again.
 */
#include "HostOutput.h"

#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace Host {

namespace {

std::wstring Format(const wchar_t* format, va_list arguments) {
  // Starts at 512 wide characters and grows fourfold per retry; e.g. a 600-character result fails
  // at 512, then fits in 2048.
  std::vector<wchar_t> buffer(512);
  for (;;) {
    va_list copy;
    // Each vswprintf call consumes the argument list, so every attempt works on a fresh copy;
    // reusing the original after a failed try would be undefined.
    va_copy(copy, arguments);
    const int written = vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0 && static_cast<size_t>(written) < buffer.size()) return std::wstring(buffer.data(), written);
    // vswprintf only says "too small": grow until it fits (bounded by memory).
    if (buffer.size() >= (size_t{1} << 28)) return std::wstring(buffer.data());
    buffer.resize(buffer.size() * 4);
  }
}

void Write(DWORD which, const std::wstring& text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle; redirected pipes and files fail it and take
  // the UTF-8 path below.
  if (::GetConsoleMode(handle, &mode)) {
    DWORD written = 0;
    ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // The length is passed explicitly, so the size excludes any terminator and the string holds
  // exactly the encoded bytes.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
  size_t done = 0;
  // WriteFile may accept fewer bytes than asked, so the loop resumes from done until every byte is
  // out.
  while (done < utf8.size()) {
    DWORD written = 0;
    if (!::WriteFile(handle, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &written, nullptr) ||
        written == 0) {
      return;  // a closed pipe: nobody reads any more
    }
    done += written;
  }
}

void AppendHex(std::wstring& out, const wchar_t* prefix, unsigned value, int digits) {
  wchar_t text[16];
  swprintf(text, 16, L"%ls%0*x", prefix, digits, value);
  out += text;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Characters that move the cursor, end a line or turn text around.
bool IsInvisibleControl(wchar_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

void Out(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::wstring text = Format(format, arguments);
  va_end(arguments);
  Write(STD_OUTPUT_HANDLE, text);
}

void Err(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::wstring text = Format(format, arguments);
  va_end(arguments);
  Write(STD_ERROR_HANDLE, text);
}

namespace {

// The order of tests matters: TAB, CR and LF are caught before the general C0 test so they get
// their short forms, and a high surrogate followed by a low one is copied as a pair, while a lone
// half of a pair is escaped.
std::wstring Escape(const std::wstring& text, bool escapeBackslash) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\\') {
      // EscapeControls keeps a backslash single, so a path such as C:\dir reads as it is.
      out += escapeBackslash ? L"\\\\" : L"\\";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, L"\\x", static_cast<unsigned>(c), 2);
    } else if (IsInvisibleControl(c)) {
      AppendHex(out, L"\\u", static_cast<unsigned>(c), 4);
    } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      out += c;
      out += text[++i];
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendHex(out, L"\\u", static_cast<unsigned>(c), 4);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::wstring EscapeCell(const std::wstring& text) { return Escape(text, true); }

std::wstring EscapeControls(const std::wstring& text) { return Escape(text, false); }

std::wstring JsonString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c < 0x20 || c > 0x7E) {
      AppendHex(out, L"\\u", static_cast<unsigned>(c), 4);
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

std::wstring WithoutTopLevelMember(const std::wstring& json, const std::wstring& key) {
  const std::wstring quotedKey = L"\"" + key + L"\"";
  int depth = 0;
  bool inString = false;
  // Only a string at depth 1 that comes directly after '{' or ',' is taken as a member name;
  // strings inside values or nested objects are never matched.
  bool expectKey = false;  // at depth 1, the next string is a member name
  for (size_t i = 0; i < json.size(); ++i) {
    const wchar_t c = json[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == L'\\') ++i;
      else if (c == L'"') inString = false;
      continue;
    }
    if (c == L'{' || c == L'[') {
      ++depth;
      expectKey = depth == 1 && c == L'{';
    } else if (c == L'}' || c == L']') {
      --depth;
    } else if (c == L',' && depth == 1) {
      expectKey = true;
    } else if (c == L'"') {
      // The quoted key must be followed directly by ':', which holds only for compact text.
      if (depth == 1 && expectKey && json.compare(i, quotedKey.size(), quotedKey) == 0 &&
          i + quotedKey.size() < json.size() && json[i + quotedKey.size()] == L':') {
        // The member's value ends at the next ',' or '}' of depth 1.
        size_t end = i + quotedKey.size() + 1;
        int nested = 0;
        bool valueString = false;
        // The value ends at a ',' or a closing bracket at nesting 0; brackets and commas inside
        // strings are skipped.
        for (; end < json.size(); ++end) {
          const wchar_t v = json[end];
          if (valueString) {
            if (v == L'\\') ++end;
            else if (v == L'"') valueString = false;
          } else if (v == L'"') {
            valueString = true;
          } else if (v == L'{' || v == L'[') {
            ++nested;
          } else if (v == L'}' || v == L']') {
            if (nested == 0) break;
            --nested;
          } else if (v == L',' && nested == 0) {
            break;
          }
        }
        std::wstring out = json;
        // E.g. removing "s" from {"a":1,"s":-5,"b":2} erases "s":-5 and the comma after it, giving
        // {"a":1,"b":2}; for {"a":1,"s":-5} the scan stops at '}', so the comma before is erased
        // instead, giving {"a":1}.
        if (end < json.size() && json[end] == L',') {
          out.erase(i, end + 1 - i);  // the member and the comma after it
        } else {
          size_t start = i;
          if (start > 0 && json[start - 1] == L',') --start;  // the comma before it
          out.erase(start, end - start);
        }
        return out;
      }
      inString = true;
      expectKey = false;
    }
  }
  // No matching member leaves the text unchanged.
  return json;
}

}  // namespace Host
