#include "CvCommon/HttpUrl.h"

#include <algorithm>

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

// The five parts of a URL reference (RFC 3986 appendix B); a part that is
// absent differs from one that is empty ("http://a" has an empty path,
// "?" an empty query).
struct Reference {
  bool hasScheme = false;
  std::wstring scheme;
  bool hasAuthority = false;
  std::wstring authority;
  std::wstring path;
  bool hasQuery = false;
  std::wstring query;
  bool hasFragment = false;
  std::wstring fragment;
};

Reference SplitReference(const std::wstring& text) {
  Reference r;
  size_t at = 0;
  if (HasUrlScheme(text)) {
    const size_t colon = text.find(L':');
    r.hasScheme = true;
    r.scheme = text.substr(0, colon);
    at = colon + 1;
  }
  if (text.compare(at, 2, L"//") == 0) {
    const size_t end = std::min(text.find_first_of(L"/?#", at + 2), text.size());
    r.hasAuthority = true;
    r.authority = text.substr(at + 2, end - at - 2);
    at = end;
  }
  const size_t pathEnd = std::min(text.find_first_of(L"?#", at), text.size());
  r.path = text.substr(at, pathEnd - at);
  at = pathEnd;
  if (at < text.size() && text[at] == L'?') {
    const size_t end = std::min(text.find(L'#', at), text.size());
    r.hasQuery = true;
    r.query = text.substr(at + 1, end - at - 1);
    at = end;
  }
  if (at < text.size()) {  // "#"
    r.hasFragment = true;
    r.fragment = text.substr(at + 1);
  }
  return r;
}

// Drops the last segment of `out` and the "/" before it.
void DropLastSegment(std::wstring& out) {
  const size_t slash = out.rfind(L'/');
  out.erase(slash == std::wstring::npos ? 0 : slash);
}

// "." and ".." segments removed (RFC 3986 section 5.2.4), walking the input
// by index rather than cutting its front, so long paths stay linear.
std::wstring RemoveDotSegments(const std::wstring& path) {
  std::wstring out;
  const size_t n = path.size();
  size_t at = 0;
  while (at < n) {
    const size_t left = n - at;
    if (path.compare(at, 3, L"../") == 0) {
      at += 3;
    } else if (path.compare(at, 2, L"./") == 0) {
      at += 2;
    } else if (path.compare(at, 3, L"/./") == 0) {
      at += 2;  // leaves the second "/"
    } else if (left == 2 && path.compare(at, 2, L"/.") == 0) {
      out += L'/';
      at = n;
    } else if (path.compare(at, 4, L"/../") == 0) {
      at += 3;  // leaves the second "/"
      DropLastSegment(out);
    } else if (left == 3 && path.compare(at, 3, L"/..") == 0) {
      DropLastSegment(out);
      out += L'/';
      at = n;
    } else if ((left == 1 && path[at] == L'.') || (left == 2 && path.compare(at, 2, L"..") == 0)) {
      at = n;
    } else {
      const size_t next = std::min(path.find(L'/', path[at] == L'/' ? at + 1 : at), n);
      out.append(path, at, next - at);
      at = next;
    }
  }
  return out;
}

}  // namespace

bool HasUrlScheme(const std::wstring& reference) {
  const size_t colon = reference.find(L':');
  if (colon == std::wstring::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const wchar_t c = reference[i];
    const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    const bool other = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

std::wstring ResolveUrlReference(const std::wstring& base, const std::wstring& reference) {
  if (HasUrlScheme(reference)) return reference;
  const Reference b = SplitReference(base);
  const Reference r = SplitReference(reference);
  Reference t;
  if (r.hasAuthority) {
    t.hasAuthority = true;
    t.authority = r.authority;
    t.path = RemoveDotSegments(r.path);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
  } else {
    t.hasAuthority = b.hasAuthority;
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.hasQuery = r.hasQuery || b.hasQuery;
      t.query = r.hasQuery ? r.query : b.query;
    } else {
      if (r.path[0] == L'/') {
        t.path = RemoveDotSegments(r.path);
      } else if (b.hasAuthority && b.path.empty()) {
        t.path = RemoveDotSegments(L"/" + r.path);
      } else {
        const size_t slash = b.path.rfind(L'/');
        t.path = RemoveDotSegments((slash == std::wstring::npos ? std::wstring() : b.path.substr(0, slash + 1)) +
                                   r.path);
      }
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    }
  }

  std::wstring result;
  if (b.hasScheme) result += b.scheme + L":";
  if (t.hasAuthority) result += L"//" + t.authority;
  result += t.path;
  if (t.hasQuery) result += L"?" + t.query;
  if (r.hasFragment) result += L"#" + r.fragment;
  return result;
}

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
