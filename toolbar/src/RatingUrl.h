// How the rating splits the URL it asks the Kora service about: scheme,
// host, port and path, by the rules of the toolbar's rating (not a general
// URL parser: no userinfo, query or IPv6 brackets are recognised).
//
// The URL comes from a web page, so this is portable code (no windows.h)
// that the native sanitizer build tests and fuzzes.
#pragma once

#include <cstdint>
#include <string>

namespace Tessaly {

enum RatingScheme : uint32_t { kHttp = 0, kHttps = 1, kFtp = 2, kFtps = 3 };

struct RatingUrlParts {
  bool known = false;  // one of the four schemes; nothing else is set otherwise
  uint32_t scheme = kHttp;
  uint16_t port = 0;
  std::string host;
  std::string path;  // from the first "/" or "\" on; "/" when there is none
};

// The schemes are tried in the order https, http, ftp, ftps, each only when
// the URL is longer than its prefix, ignoring case. A "#" not preceded by "/"
// gets one inserted before it; the host ends at the first "/" or "\"; a
// non-empty text after the host's last ":" is its port (as atoi reads it,
// kept modulo 65536); trailing CR and LF leave host and path.
RatingUrlParts SplitRatingUrl(const std::string& url);

}  // namespace Tessaly
