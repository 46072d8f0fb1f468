/*
 * Supplies the text helpers that the data-file parsers share: collecting notes, trimming,
 * case-insensitive comparing and lowering, and parsing decimal, hexadecimal and host/path values.
 * Apart from the Notes object it is given, each function works only on its arguments.
 */
#include "IniScan.h"

namespace KoraServiceStore {

void Notes::Add(size_t lineNumber, std::string_view text) {
  // Every note is counted, but only the first kMaxNotesKept texts are kept.
  ++count;
  if (lines.size() < kMaxNotesKept) lines.push_back("line " + std::to_string(lineNumber) + ": " + std::string(text));
}

namespace Ini {

using Detail::Lower;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  return lowered;
}

bool ParseNumber(std::string_view text, uint32_t& value) {
  bool negative = false;
  int base = 10;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most 8 hex or 10 decimal digits are allowed, so the 64-bit sum cannot overflow; "0x" alone
  // is not taken as hex and fails on the x.
  if (text.empty() || text.size() > (base == 16 ? 8u : 10u)) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && Lower(static_cast<unsigned char>(c)) >= 'a' && Lower(static_cast<unsigned char>(c)) <= 'f')
      digit = Lower(static_cast<unsigned char>(c)) - 'a' + 10;
    else return false;
    result = result * base + digit;
  }
  // A negative value may reach 2147483648 and is returned in two's complement: "-1" gives
  // 0xFFFFFFFF.
  if (negative ? result > 0x80000000ull : result > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(negative ? (0 - result) : result);
  return true;
}

bool ParseHex(std::string_view text, size_t maxDigits, uint32_t& value) {
  // `value` is overwritten even when a later digit turns out bad; with maxDigits up to 8 the
  // result fits in 32 bits.
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (char c : text) {
    const unsigned char l = Lower(static_cast<unsigned char>(c));
    if (l >= '0' && l <= '9') value = value * 16 + (l - '0');
    else if (l >= 'a' && l <= 'f') value = value * 16 + (l - 'a' + 10);
    else return false;
  }
  return true;
}

void SplitHostPath(std::string_view key, std::string_view& host, std::string_view& path) {
  // For "example.com/a/b" the host is "example.com" and the path "/a/b"; without a slash the path
  // is empty.
  const size_t slash = key.find('/');
  host = key.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view() : key.substr(slash);
}

}  // namespace Ini
}  // namespace KoraServiceStore
