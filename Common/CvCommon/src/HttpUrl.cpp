#include "CvCommon/HttpUrl.h"

namespace CvCommon {
namespace Network {

namespace {

constexpr uint32_t kHttpPort = 80;
constexpr uint32_t kHttpsPort = 443;
constexpr uint32_t kMaxPort = 65535;

int DigitValue(wchar_t c, uint32_t base) {
  int value = -1;
  if (c >= L'0' && c <= L'9') value = c - L'0';
  else if (c >= L'a' && c <= L'f') value = c - L'a' + 10;
  else if (c >= L'A' && c <= L'F') value = c - L'A' + 10;
  return value >= 0 && static_cast<uint32_t>(value) < base ? value : -1;
}

// The port text with automatic base detection: decimal, "0x" hexadecimal, a
// leading 0 octal. Every character must belong to the number, and the value
// must be a port a connection can use: a connection takes 16 bits, so
// 65616 would silently become 80.
bool ParsePort(const std::wstring& text, uint32_t& port) {
  uint32_t base = 10;
  size_t at = 0;
  if (text.size() > 1 && text[0] == L'0') {
    if (text[1] == L'x' || text[1] == L'X') {
      base = 16;
      at = 2;
    } else {
      base = 8;
      at = 1;
    }
  }
  if (at == text.size()) return false;  // "0x" alone
  uint32_t value = 0;
  for (; at < text.size(); ++at) {
    const int digit = DigitValue(text[at], base);
    if (digit < 0) return false;
    value = value * base + static_cast<uint32_t>(digit);
    if (value > kMaxPort) return false;  // checked per digit: no overflow
  }
  if (value == 0) return false;
  port = value;
  return true;
}

}  // namespace

HttpUrlError SplitHttpUrl(const std::wstring& url, HttpUrlParts& parts) {
  const size_t colon = url.find(L':');
  if (colon == std::wstring::npos) return HttpUrlError::kNoScheme;
  HttpUrlParts result;
  const std::wstring scheme = url.substr(0, colon);
  if (scheme == L"http") {
    result.secure = false;
  } else if (scheme == L"https") {
    result.secure = true;
  } else {
    return HttpUrlError::kUnknownScheme;
  }

  // The scheme, its colon and the two characters after it (taken to be "//").
  const size_t skip = colon + 3;
  const std::wstring rest = skip < url.size() ? url.substr(skip) : std::wstring();

  // The host part ends where the path, the query or the fragment begins; an
  // "@" inside it can then only be user information.
  const size_t end = rest.find_first_of(L"/?#");
  const std::wstring hostPart = rest.substr(0, end);
  if (end == std::wstring::npos) {
    result.uri = L"/";
  } else {
    result.uriGiven = true;
    result.uri = rest[end] == L'/' ? rest.substr(end) : L"/" + rest.substr(end);
  }
  if (hostPart.find(L'@') != std::wstring::npos) return HttpUrlError::kUserInformation;

  size_t portColon = std::wstring::npos;
  if (!hostPart.empty() && hostPart[0] == L'[') {
    // An IPv6 literal: its colons are not the port's.
    const size_t close = hostPart.find(L']');
    if (close == std::wstring::npos || close == 1) return HttpUrlError::kBadHost;
    if (close + 1 < hostPart.size()) {
      if (hostPart[close + 1] != L':') return HttpUrlError::kBadHost;
      portColon = close + 1;
    }
  } else {
    portColon = hostPart.find(L':');
  }

  result.host = hostPart.substr(0, portColon);
  result.port = result.secure ? kHttpsPort : kHttpPort;
  if (portColon != std::wstring::npos) {
    // "host:" names no port: the scheme's own, as with none.
    const std::wstring portText = hostPart.substr(portColon + 1);
    if (!portText.empty()) {
      if (!ParsePort(portText, result.port)) return HttpUrlError::kBadPort;
      result.portGiven = true;
    }
  }
  parts = result;
  return HttpUrlError::kNone;
}

}  // namespace Network
}  // namespace CvCommon
