// The rating levels IURLRating answers with (RatingResult::iStatus) and
// their names, and the resolution a rating starts with; for programs that
// link the toolbar's code (the host program), not for the add-on.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Tessaly {

enum RatingLevel : int32_t {
  kNolink = 0,
  kSafe = 1,
  kNeutral = 2,  // never decided by the library; the toolbar has it
  kDangerous = 3,
  kSuspicious = 4,
  kUntested = 5,
  kTrusted = 6,
  kBlocked = 7,
  kPCBlocked = 8,
};

// The level's name ("Safe", ...); empty for a status outside 0 to 8.
const wchar_t* LevelName(int32_t status);

// The URL a direct rating with a non-zero option goes on with: Google
// redirect links unwrapped, redirect wrappers looked through by the
// product's redirectrules.ini, short links of `shortUrlPatterns` followed (at
// most two hops, over the network).
std::wstring ResolveRealUrl(const std::wstring& url, const std::list<std::wstring>& shortUrlPatterns);

}  // namespace Tessaly
