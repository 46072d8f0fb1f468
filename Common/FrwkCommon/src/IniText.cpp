#include "FrwkCommon/IniText.h"

#include <cstdint>
#include <unordered_set>

namespace Frwk {
namespace Utility {
namespace IniText {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void AddLine(std::string_view raw, std::vector<std::string>& lines) {
  const size_t comment = raw.find(';');
  if (comment != std::string_view::npos) raw = raw.substr(0, comment);
  size_t begin = 0;
  size_t end = raw.size();
  while (begin < end && IsBlank(raw[begin])) ++begin;
  while (end > begin && IsBlank(raw[end - 1])) --end;
  if (end > begin) lines.emplace_back(raw.substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view bytes) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n' || c == '\0') {
      AddLine(bytes.substr(start, i - start), lines);
      start = i + 1;
    }
  }
  AddLine(bytes.substr(start), lines);  // a last line without its end
  return lines;
}

bool IsSectionHeader(const std::string& line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

std::string SectionName(const std::string& header) { return header.substr(1, header.size() - 2); }

std::vector<std::string> SectionNames(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    if (IsSectionHeader(line)) names.push_back(SectionName(line));
  }
  return names;
}

bool CollectSection(const std::vector<std::string>& lines, const std::string& name,
                    std::vector<std::string>& sectionLines) {
  sectionLines.clear();
  size_t i = 0;
  while (i < lines.size() && !(IsSectionHeader(lines[i]) && SectionName(lines[i]) == name)) ++i;
  if (i == lines.size()) return false;
  for (++i; i < lines.size() && !IsSectionHeader(lines[i]); ++i) sectionLines.push_back(lines[i]);
  return true;
}

std::vector<SectionSpan> Sections(const std::vector<std::string>& lines) {
  std::vector<SectionSpan> sections;
  std::unordered_set<std::string_view> seen;
  bool collecting = false;  // the lines belong to the last section found
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsSectionHeader(lines[i])) continue;
    if (collecting) sections.back().end = i;
    const std::string_view name = std::string_view(lines[i]).substr(1, lines[i].size() - 2);
    collecting = seen.insert(name).second;
    if (collecting) sections.push_back(SectionSpan{std::string(name), i + 1, i + 1});
  }
  if (collecting) sections.back().end = lines.size();
  return sections;
}

bool Utf8ToUtf16(std::string_view text, std::u16string& result) {
  result.clear();
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    uint32_t codePoint;
    size_t length;
    if (lead < 0x80) {
      codePoint = lead;
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      codePoint = lead & 0x1Fu;
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      codePoint = lead & 0x0Fu;
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      codePoint = lead & 0x07u;
      length = 4;
    } else {
      return false;  // a continuation byte, C0/C1 or F5..FF as lead
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000)) return false;  // overlong
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    if (codePoint > 0x10FFFF) return false;
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FFu)));
    } else {
      result.push_back(static_cast<char16_t>(codePoint));
    }
    i += length;
  }
  return true;
}

bool SplitKeyValue(const std::u16string& line, std::u16string& key, std::u16string& value) {
  const size_t equals = line.find(u'=');
  if (equals == std::u16string::npos) return false;
  key = line.substr(0, equals);
  value = line.substr(equals + 1);
  return true;
}

}  // namespace IniText
}  // namespace Utility
}  // namespace Frwk
