// The process's verdict cache (RatingCache.h) and what keeps it honest: its
// setting, and the events that empty it.
//
// Setting: DWORD "RatingCacheSeconds" of the toolbar key (HKLM
// Software\Corvane\Peltra\Toolbar, 64-bit view). 0 or absent: no cache, the
// rating runs exactly as without one. Otherwise a verdict is answered from
// the cache for that many seconds (at most kMaxRatingCacheSeconds) after
// the rating that gave it. The value is read without a log line at the
// first rating, again at most every kSettingRefreshSeconds, and at the next
// rating after the cache was emptied.
//
// Emptied: when this process sends a switch that changes rating
// (CMsgComm), when the product registers again with the service (it
// restarted), when the setting goes to 0, and at unload. A change made
// elsewhere (another process's switch, the service's files) reaches the
// cache only through the setting's time: a verdict may be that many
// seconds old. The process learns of a re-registration when it next talks
// to the service (a rating that misses, a mail), so until then the same
// bound holds.
//
// Threads: any thread; see RatingCache.h for the cache's own lock. Nothing
// here takes another lock.
#pragma once

#include <cstdint>

#include "RatingCache.h"

namespace Tessaly {

constexpr uint32_t kMaxRatingCacheSeconds = 86400;
constexpr uint32_t kSettingRefreshSeconds = 10;

// The seconds verdicts are kept; 0 when the cache is off.
uint32_t RatingCacheSeconds();

// The process's one cache (never destroyed before the module goes).
RatingCache& TheRatingCache();

// Empties the cache (ratings under way keep nothing) and has the setting
// read again at the next rating. `why` names the event in the debug log
// (written only while the cache is on).
void EmptyRatingCache(const wchar_t* why);

// The product's registration as the process last saw it: kora's count in
// this process, or in broker mode the broker's as its reply names it (its
// process and count). A change empties the cache; the first value seen is
// taken as it is (nothing can have been kept before a registration). 0 is
// ignored.
void NoteProductRegistration(uint64_t registration);

// False while the toolbar's "EnableRating" is 0 (read without a log line):
// nothing rated then is kept.
bool RatingSwitchedOn();

}  // namespace Tessaly
