// The string-table text format, parsed without any platform code so it can
// be tested and fuzzed natively.
//
// A table is UTF-8 text. Lines end at CR, LF or NUL; everything from the
// first ";" of a line is a comment; spaces and tabs are trimmed at both ends;
// empty lines are dropped. "[name]" starts a section (the name is not
// trimmed); other lines are "key=value", split at the first "=". A UTF-8
// byte-order mark at the very start is skipped.
//
// All functions are linear in their input and allocate at most a copy of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Frwk {
namespace Utility {
namespace IniText {

// The trimmed, comment-free, non-empty lines of a whole file.
std::vector<std::string> SplitLines(std::string_view bytes);

// True for "[...]" (first character "[", last "]").
bool IsSectionHeader(const std::string& line);
// The text between the brackets of a header line.
std::string SectionName(const std::string& header);

// The names of all header lines, in file order (repeats included).
std::vector<std::string> SectionNames(const std::vector<std::string>& lines);

// The lines under the first header named `name` (compared as bytes) up to
// the next header. False when there is no such header.
bool CollectSection(const std::vector<std::string>& lines, const std::string& name,
                    std::vector<std::string>& sectionLines);

// One section of a file: its name and where its lines are in the file's
// lines ([first, end), the lines after its header up to the next header).
struct SectionSpan {
  std::string name;
  size_t first;
  size_t end;
};
// Every section name once, in file order, with the lines under its first
// header (a name's later headers are passed over), in one pass: what
// CollectSection gives for each of SectionNames, without a scan per name.
std::vector<SectionSpan> Sections(const std::vector<std::string>& lines);

// Strict UTF-8 to UTF-16: false for malformed, overlong, surrogate or
// out-of-range sequences (the output is then unspecified).
bool Utf8ToUtf16(std::string_view text, std::u16string& result);

// Splits at the first "="; false when there is none. Neither side is trimmed.
bool SplitKeyValue(const std::u16string& line, std::u16string& key, std::u16string& value);

}  // namespace IniText
}  // namespace Utility
}  // namespace Frwk
