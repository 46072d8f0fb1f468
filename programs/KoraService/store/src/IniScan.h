// What both data-file parsers share: the walk over an INI file's lines and
// the syntax of their values (numbers, hexadecimal, host keys). The file
// format is described in Store.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KoraServiceStore/Store.h"

namespace KoraServiceStore {
namespace Ini {

// Spaces and tabs removed at both ends.
std::string_view Trim(std::string_view text);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
std::string Lowered(std::string_view text);

// Decimal (optionally negative) or "0x" hexadecimal, within 32 bits.
bool ParseNumber(std::string_view text, uint32_t& value);
// Hexadecimal digits only, at most `maxDigits` of them.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t& value);

// Splits "<host>[path]" at the first "/"; `path` is empty or starts with "/".
void SplitHostPath(std::string_view key, std::string_view& host, std::string_view& path);

// Walks the lines of a file: calls onLine(section, key, value, hasEquals,
// line number) for every line under a section header. A line without "="
// comes whole as `key`, with an empty value.
template <class OnLine>
void ScanIni(std::string_view bytes, Notes& notes, OnLine&& onLine) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string_view section;
  bool inSection = false;
  size_t number = 0;
  while (!bytes.empty()) {
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    std::string_view line = Trim(bytes.substr(0, end));
    ++number;
    if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
    bytes.remove_prefix(end < bytes.size() ? end + 1 : end);
    if (line.empty() || line.front() == ';') continue;
    if (line.find('\0') != std::string_view::npos) {
      notes.Add(number, "a NUL byte in the line");
      continue;
    }
    // "[...]" starts a section, unless an "=" follows the "]": a key such
    // as "[::1]=70" (an IPv6 host) is an entry.
    if (line.front() == '[' && line.find('=', line.find(']')) == std::string_view::npos) {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        notes.Add(number, "a section header without \"]\"");
        inSection = false;
        continue;
      }
      section = Trim(line.substr(1, close - 1));
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      onLine(section, line, std::string_view(), false, number);
    } else {
      onLine(section, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), true, number);
    }
  }
}

}  // namespace Ini
}  // namespace KoraServiceStore
