// One redirect hop of a short link, over WinINet with the user's
// preconfigured proxy and no automatic redirects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessaly {

// URLs and targets are bounded by this many characters.
constexpr size_t kRedirectBufferChars = 4100;

// Each phase of a hop (connecting, sending, waiting for the answer) ends
// after this many milliseconds; the toolbar key's DWORD value
// "ShortUrlHopTimeout" overrides it (0 or absent: this default).
constexpr uint32_t kDefaultHopTimeoutMs = 10000;
constexpr wchar_t kHopTimeoutValue[] = L"ShortUrlHopTimeout";

enum RedirectResult : int {
  kRedirectUrlTooLong = 1,       // the URL is 4100 characters or longer
  kRedirectNoSession = 2,        // the internet session could not be opened
  kRedirectConnectFailed = 4,
  kRedirectRequestFailed = 5,    // the request could not be made
  kRedirectNoStatus = 7,
  kRedirectNoLocation = 8,       // 301/302/303 without a usable Location
  kRedirectNoRefreshUrl = 9,     // 200 whose Refresh holds no usable "URL="
  kRedirected = 20,              // `url` now holds the Location target
  kNotRedirected = 21,           // 200; a Refresh target, if any, is in `url`
  kRedirectOtherStatus = 22,     // any other HTTP status except 503
  kRedirectUnavailable = 23,     // 503, or sending failed
};

// Runs one hop for `url` (http://, https:// in any case, or a bare
// host/path; a host outside ASCII goes out in its IDNA form). On 20 (and on
// 21 with a Refresh target) `url` is replaced by the target; a relative
// Location is first resolved against the requested URL. A target of 4100
// characters or more is refused (8 or 9). Wine's WinINet cuts a header line
// at 4095 characters, so there a longer Location or Refresh arrives cut and
// is taken as it arrived.
int URLRedirectTranslate(std::wstring& url);

}  // namespace Tessaly
