// Fuzzes the string-table parser: any bytes must parse without a fault.
#include <cstddef>
#include <cstdint>

#include "FrwkCommon/IniText.h"

using namespace Frwk::Utility::IniText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitLines(bytes);
  // The one-pass reading of all sections agrees with the scan per name.
  const std::vector<SectionSpan> spans = Sections(lines);
  size_t next = 0;
  for (const std::string& name : SectionNames(lines)) {
    std::vector<std::string> section;
    if (!CollectSection(lines, name, section)) __builtin_trap();  // a listed name must be found
    bool earlier = false;
    for (size_t i = 0; i < next && !earlier; ++i) earlier = spans[i].name == name;
    if (!earlier) {
      if (next == spans.size() || spans[next].name != name) __builtin_trap();
      if (section != std::vector<std::string>(lines.begin() + spans[next].first, lines.begin() + spans[next].end)) {
        __builtin_trap();
      }
      ++next;
    }
    for (const std::string& line : section) {
      std::u16string wide, key, value;
      if (Utf8ToUtf16(line, wide)) SplitKeyValue(wide, key, value);
    }
  }
  if (next != spans.size()) __builtin_trap();
  return 0;
}
