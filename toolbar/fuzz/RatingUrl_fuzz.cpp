// Fuzzes the rating's URL split: any bytes split without reading outside the
// text, and a known URL always has a host without separators and a path that
// starts with one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "RatingUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const Tessaly::RatingUrlParts parts = Tessaly::SplitRatingUrl(url);
  if (!parts.known) return 0;
  if (parts.host.find_first_of("/\\") != std::string::npos) __builtin_trap();
  if (parts.path.empty() || (parts.path[0] != '/' && parts.path[0] != '\\')) __builtin_trap();
  if (parts.host.size() + parts.path.size() > url.size() + 1) __builtin_trap();
  return 0;
}
