// The URL-filter rules the URL security adapter applies to the service's
// answers: the user's filter settings as the service keeps them, the blocked
// category sets built from the named category groups, and the verdict and
// reason of one URL.
//
// Everything here reads text and numbers that come from the Kora service, so
// it is portable (no windows.h, no platform library) and runs in the native
// sanitizer build and under a fuzzer.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "KoraCodec/UrlFilterRecords.h"

namespace Kora {

// The user's URL-filter configuration (the result of query kReadConfig).
// Starts zeroed; the values the rules do not use are kept as read.
struct _KoraPxUrlfConfig {
  uint32_t uiValue20AA6;
  uint32_t uiValue20ADD;
  char szBlockGroupsA[UrlFilterQuery::kGroupListChars + 1];  // comma-separated group names
  uint32_t uiSetAOn;
  uint32_t uiReason7On;
  uint32_t uiSetASuspended;
  uint32_t uiReason7Suspended;
  uint32_t uiValue20AE3;
  uint32_t uiValue20AE4;
  uint32_t uiScoreSuspended;
  uint32_t uiValue20AE6;
  uint32_t uiScoreOn;
  uint32_t uiScoreThreshold;
  uint32_t uiSetBOn;
  uint32_t uiSetBSuspended;
  char szBlockGroupsB[UrlFilterQuery::kGroupListChars + 1];
  uint32_t uiValue20AEC;
  uint32_t uiValue20AED;
};

// The untested-site settings (the result of query kReadUucConfig).
struct _KoraPxUrlfUucConfig {
  bool bUntestedOn;
  bool bUntestedEnabled;
  bool bUntestedSuspended;
};

// A named category group (a kGroup record of query kReadCategoryGroup).
struct _KoraPxUrlCategoryGroup {
  char szName[UrlFilterQuery::kGroupNameChars + 1];
  char szCategories[UrlFilterQuery::kGroupListChars + 1];  // comma-separated hexadecimal codes
};

namespace UrlFilter {

// Category codes are compared as the byte the rating record carries them in:
// a set holds the codes 1 to 0xFF.
using CategorySet = std::bitset<256>;

// Verdicts and reasons of a URL's result entry.
enum Verdict : uint32_t { kAllow = 0, kBlock = 1, kUnknown = 2 };
enum Reason : uint32_t {
  kRated = 0,
  kWhitelisted = 1,
  kStatus2 = 2,  // rating statuses 0xE00E0002 to 0xE00E0004
  kStatus3 = 3,
  kStatus4 = 4,
  kBlacklisted = 5,
  kSetB = 6,
  kReason7 = 7,
  kSetA = 8,
  kScore = 9,
  kUntested = 10,
  kUndecided = 11,
};

constexpr uint8_t kUntestedScore = 71;

// The switches that decide a rated URL, worked out once per query.
struct Filters {
  bool reason7 = false;   // on and not suspended
  bool untested = false;  // UntestedOn and UntestedEnabled, not suspended
  bool score = false;     // on and not suspended
  uint32_t threshold = 0;
  bool setA = false;      // on and not suspended
  bool setB = false;
  CategorySet blockedA;
  CategorySet blockedB;
};

struct Decision {
  uint32_t verdict;
  uint32_t reason;
};

// The first code of `text[0, length)`: leading blanks skipped, an optional
// "0x", then hexadecimal digits up to the first other character. False when
// there is no digit; a value past 32 bits saturates.
bool ParseHexCode(const char* text, size_t length, uint32_t& code);

// Adds to `set` the non-zero codes (up to 0xFF) of every group named in
// `groupList` (a NUL-terminated comma-separated list of names, at most
// `listCapacity` characters read). Names are compared ignoring ASCII case
// and the blanks around them; the first group of a name counts. Each text
// is read up to its NUL or its array's end, whichever comes first.
void AddBlockedGroups(const char* groupList, size_t listCapacity, const _KoraPxUrlCategoryGroup* groups,
                      size_t groupCount, CategorySet& set);

// The switches of `config` and `uuc`, with the blocked sets from `groups`.
Filters MakeFilters(const _KoraPxUrlfConfig& config, const _KoraPxUrlfUucConfig& uuc,
                    const _KoraPxUrlCategoryGroup* groups, size_t groupCount);

// The decision for a URL the service answered. `categories` holds
// min(categoryCount, 4) codes.
Decision Decide(const Filters& filters, int32_t ratingStatus, bool reason7Flag, uint8_t score,
                const int8_t* categories, uint32_t categoryCount);

}  // namespace UrlFilter
}  // namespace Kora
