// Splits an http or https URL into what a WinHTTP connection needs: the
// scheme's flag, the server address, the port and the URI. Portable (no
// windows.h), so the native sanitizer build tests and fuzzes it;
// HttpRequest::ParseUrl is its logging wrapper.
//
//   "https://host/path?x=1"   secure, "host", 443, "/path?x=1"
//   "http://[::1]:8080/x"     "[::1]" (an IPv6 literal keeps its brackets), 8080, "/x"
//   "http://host:0x1F90"      port 8080: a port is decimal, "0x" hexadecimal,
//                             a leading 0 octal, and must be 1-65535 in full;
//                             "http://host:/" names none (80)
//   "http://host?q=1"         "host", 80, "/?q=1": the host ends at "/", "?" or "#"
//   "http://user:pw@host/"    refused: credentials go in their own fields,
//                             never in the URL
#pragma once

#include <cstdint>
#include <string>

namespace CvCommon {
namespace Network {

enum class HttpUrlError {
  kNone,
  kNoScheme,         // no ":" at all
  kUnknownScheme,    // the text before the first ":" is not exactly "http" or "https"
  kUserInformation,  // "user[:password]@" before the host
  kBadHost,          // an unclosed "[", or text after "]" that is not ":port"
  kBadPort,          // not a whole number in its notation, or outside 1-65535
};

struct HttpUrlParts {
  bool secure = false;   // "https"
  std::wstring host;     // may be empty ("http:" names no host)
  uint32_t port = 0;     // 80 or 443 when the URL names none
  std::wstring uri;      // begins with "/"; "/" when the URL names none
  bool portGiven = false;
  bool uriGiven = false;
};

// `parts` is written only on kNone. The scheme is compared with its case
// ("HTTP://" is refused); the two characters after its colon are taken to
// be "//" unchecked.
HttpUrlError SplitHttpUrl(const std::wstring& url, HttpUrlParts& parts);

// Whether `reference` begins with a scheme: a letter, then letters, digits,
// "+", "-" or ".", then ":" ("http:", "javascript:").
bool HasUrlScheme(const std::wstring& reference);

// The absolute URL that `reference` (a redirect target) names when it was
// found at the absolute URL `base`, resolved as RFC 3986 section 5.2 does:
//   base "http://a/b/c/d;p?q":  "g" -> "http://a/b/c/g",  "../g" -> "http://a/b/g",
//   "//g" -> "http://g",  "?y" -> "http://a/b/c/d;p?y",  "" -> "http://a/b/c/d;p?q"
// A reference with a scheme is returned as written. Linear in the lengths.
std::wstring ResolveUrlReference(const std::wstring& base, const std::wstring& reference);

}  // namespace Network
}  // namespace CvCommon
