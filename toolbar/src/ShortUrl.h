// Short-URL expansion: Google redirect links are unwrapped by pattern, other
// redirect wrappers by the product's rules file (RedirectRulesFile.h, none
// without the file); URLs matching one of the supported short-URL patterns
// are then followed for at most two redirect hops.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Tessaly {

// The process-wide list of supported short-URL patterns: empty at load,
// filled once from the first caller's list that is not empty, under its
// lock with a test before and after taking it. Once filled it never
// changes, so it is read without the lock.
class ShortUrlList {
 public:
  static void FillOnce(const std::list<std::wstring>& patterns);
  // Empty until filled.
  static const std::list<std::wstring>& Patterns();
};

// Expands `url` with the short-URL patterns of `patterns`, the list the
// caller decides on: the process-wide list for the toolbar's own ratings,
// a request's own list for the broker's callers. An empty pattern matches
// nothing. `flag` is set to 0 when the second hop answered 22 or 23; `code`
// receives the last hop's result (the caller presets 1 and 24).
std::wstring ExpandShortUrl(const std::wstring& url, const std::list<std::wstring>& patterns, int32_t& flag,
                            int32_t& code);

// True for "http..." longer than 4 characters or "ftp..." longer than 3
// (any case); otherwise logs "<text> is not Valid URL".
bool IsValidRedirectUrl(const std::wstring& text);

}  // namespace Tessaly
