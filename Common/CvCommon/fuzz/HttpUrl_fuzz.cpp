// Fuzzes the URL splitter: any text splits without a fault, and what it
// accepts is something a connection can use.
#include <cstddef>
#include <cstdint>

#include "CvCommon/HttpUrl.h"

using namespace CvCommon::Network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte is one character: the splitter only looks at ASCII.
  const std::wstring url(data, data + size);
  HttpUrlParts parts;
  if (SplitHttpUrl(url, parts) != HttpUrlError::kNone) return 0;
  if (parts.port < 1 || parts.port > 65535) __builtin_trap();
  if (parts.uri.empty() || parts.uri[0] != L'/') __builtin_trap();
  if (parts.host.find_first_of(L"@/?#") != std::wstring::npos) __builtin_trap();
  return 0;
}
