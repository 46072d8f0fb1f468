// Fuzzes the string-table parser: any bytes must parse without a fault.
#include <cstddef>
#include <cstdint>

#include "FrwkCommon/IniText.h"

using namespace Frwk::Utility::IniText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitLines(bytes);
  for (const std::string& name : SectionNames(lines)) {
    std::vector<std::string> section;
    if (!CollectSection(lines, name, section)) __builtin_trap();  // a listed name must be found
    for (const std::string& line : section) {
      std::u16string wide, key, value;
      if (Utf8ToUtf16(line, wide)) SplitKeyValue(wide, key, value);
    }
  }
  return 0;
}
