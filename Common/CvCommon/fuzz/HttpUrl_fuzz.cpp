// Fuzzes the URL splitter and the reference resolver: any text goes through
// without a fault, and what the splitter accepts is something a connection
// can use.
#include <cstddef>
#include <cstdint>

#include "CvCommon/HttpUrl.h"

using namespace CvCommon::Network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte is one character: the splitter only looks at ASCII.
  const std::wstring url(data, data + size);

  // Up to the first NUL the base, after it a reference found there.
  const size_t nul = url.find(L'\0');
  if (nul != std::wstring::npos) {
    const std::wstring base = url.substr(0, nul);
    const std::wstring reference = url.substr(nul + 1);
    const std::wstring resolved = ResolveUrlReference(base, reference);
    if (HasUrlScheme(reference) && resolved != reference) __builtin_trap();
  }

  HttpUrlParts parts;
  if (SplitHttpUrl(url, parts) != HttpUrlError::kNone) return 0;
  if (parts.port < 1 || parts.port > 65535) __builtin_trap();
  if (parts.uri.empty() || parts.uri[0] != L'/') __builtin_trap();
  if (parts.host.find_first_of(L"@/?#") != std::wstring::npos) __builtin_trap();
  return 0;
}
