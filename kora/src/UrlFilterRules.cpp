/*
 * Implements the URL-filter rules. It parses comma-separated group lists and hexadecimal category
 * codes out of fixed-size text fields, builds the blocked category bitsets from them, and turns
 * one rating into a verdict and a reason. MakeFilters folds the configuration switches and named
 * groups into a Filters value once per query, and Decide is then applied to each rated URL. Each
 * text is measured with strnlen against its array's size, so a field without a NUL stops at the
 * array's end.
 */
#include "UrlFilterRules.h"

#include <cstring>

namespace Kora {
namespace UrlFilter {

namespace {

// Negative rating statuses from kRatingStatus2 to kRatingStatus4 inclusive map in order onto the
// reasons kStatus2 to kStatus4 in Decide.
constexpr uint32_t kRatingStatus2 = 0xE00E0002;
constexpr uint32_t kRatingStatus4 = 0xE00E0004;
// A rating carries at most four category codes, so InSet never reads more than four, whatever
// count the record claims.
constexpr size_t kMaxCategories = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// [begin, end) without the blanks around it.
void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
}

// Calls `each(begin, end)` for every comma-separated piece of text[0,
// length) up to its NUL, blanks trimmed, empty pieces skipped.
template <typename Each>
void ForEachPiece(const char* text, size_t capacity, Each each) {
  const size_t length = ::strnlen(text, capacity);
  const char* const stop = text + length;
  const char* piece = text;
  // Using <= lets the text after the last comma, or the whole text when there is no comma, be
  // visited too. For example, "a, ,b" yields "a" and "b", and the blank middle piece is skipped.
  while (piece <= stop) {
    const char* comma = static_cast<const char*>(std::memchr(piece, ',', static_cast<size_t>(stop - piece)));
    const char* end = comma != nullptr ? comma : stop;
    const char* begin = piece;
    Trim(begin, end);
    if (begin < end) each(begin, end);
    if (comma == nullptr) break;
    piece = comma + 1;
  }
}

// The group name is trimmed as well, and the lengths must match before any character is compared.
// So " Adult " matches "adult" but not "adults".
bool EqualsIgnoringCase(const char* begin, const char* end, const char* name, size_t capacity) {
  const char* nameBegin = name;
  const char* nameEnd = name + ::strnlen(name, capacity);
  Trim(nameBegin, nameEnd);
  if (nameEnd - nameBegin != end - begin) return false;
  for (; begin < end; ++begin, ++nameBegin) {
    if (LowerAscii(*begin) != LowerAscii(*nameBegin)) return false;
  }
  return true;
}

bool InSet(const CategorySet& set, const int8_t* categories, uint32_t count) {
  const size_t n = count < kMaxCategories ? count : kMaxCategories;
  for (size_t i = 0; i < n; ++i) {
    // The signed category byte is cast to uint8_t, so -1 tests bit 0xFF. This is how codes 0x80 to
    // 0xFF, stored as negative int8_t, are found.
    if (set.test(static_cast<uint8_t>(categories[i]))) return true;
  }
  return false;
}

}  // namespace

bool ParseHexCode(const char* text, size_t length, uint32_t& code) {
  size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;
  // The prefix is skipped only when a hex digit follows it. So "0x" alone parses the '0', stops at
  // 'x', and gives code 0 with true.
  if (i + 2 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && HexDigit(text[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t value = 0;
  bool any = false;
  for (; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) break;
    any = true;
    value = value * 16 + static_cast<uint64_t>(digit);
    // Pinning the value just past 32 bits keeps each later value*16 step far from 64-bit overflow.
    // For example, "1FFFFFFFF" ends as 0xFFFFFFFF.
    if (value > 0xFFFFFFFFu) value = 0x100000000u;  // saturates, and stays out of every set
  }
  code = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  return any;
}

void AddBlockedGroups(const char* groupList, size_t listCapacity, const _KoraPxUrlCategoryGroup* groups,
                      size_t groupCount, CategorySet& set) {
  // A null list, or null groups with a non-zero count, leaves the set unchanged.
  if (groupList == nullptr || (groups == nullptr && groupCount > 0)) return;
  ForEachPiece(groupList, listCapacity, [&](const char* begin, const char* end) {
    for (size_t g = 0; g < groupCount; ++g) {
      if (!EqualsIgnoringCase(begin, end, groups[g].szName, sizeof(groups[g].szName))) continue;
      ForEachPiece(groups[g].szCategories, sizeof(groups[g].szCategories), [&](const char* codeBegin,
                                                                               const char* codeEnd) {
        uint32_t code = 0;
        // Code 0 and codes above 0xFF are dropped. For example, "1A, 100, 0" sets only bit 0x1A,
        // because hex 100 is 256.
        if (ParseHexCode(codeBegin, static_cast<size_t>(codeEnd - codeBegin), code) && code != 0 && code <= 0xFF) {
          set.set(code);
        }
      });
      // Only the first group with a matching name counts; later duplicates are ignored.
      break;
    }
  });
}

Filters MakeFilters(const _KoraPxUrlfConfig& config, const _KoraPxUrlfUucConfig& uuc,
                    const _KoraPxUrlCategoryGroup* groups, size_t groupCount) {
  Filters filters;
  // Each switch needs its on-value to be non-zero and its suspended-value to be zero. The
  // threshold is copied even when scoring is off.
  filters.reason7 = config.uiReason7On != 0 && config.uiReason7Suspended == 0;
  filters.untested = uuc.bUntestedOn && uuc.bUntestedEnabled && !uuc.bUntestedSuspended;
  filters.score = config.uiScoreOn != 0 && config.uiScoreSuspended == 0;
  filters.threshold = config.uiScoreThreshold;
  filters.setA = config.uiSetAOn != 0 && config.uiSetASuspended == 0;
  filters.setB = config.uiSetBOn != 0 && config.uiSetBSuspended == 0;
  AddBlockedGroups(config.szBlockGroupsA, sizeof(config.szBlockGroupsA), groups, groupCount, filters.blockedA);
  AddBlockedGroups(config.szBlockGroupsB, sizeof(config.szBlockGroupsB), groups, groupCount, filters.blockedB);
  return filters;
}

Decision Decide(const Filters& filters, int32_t ratingStatus, bool reason7Flag, uint8_t score,
                const int8_t* categories, uint32_t categoryCount) {
  // A non-negative status means the URL was rated. The checks run in a fixed order and the first
  // match wins. For example, score 50 with threshold 60 and scoring on blocks with kScore, even if
  // a category is also in set A.
  if (ratingStatus >= 0) {
    if (filters.reason7 && reason7Flag) return {kBlock, kReason7};
    if (filters.untested && score == kUntestedScore) return {kBlock, kUntested};
    // Blocks only when the score is strictly below the threshold, so threshold 0 never blocks by
    // score.
    if (filters.score && filters.threshold > score) return {kBlock, kScore};
    if (filters.setA && InSet(filters.blockedA, categories, categoryCount)) return {kBlock, kSetA};
    if (filters.setB && InSet(filters.blockedB, categories, categoryCount)) return {kBlock, kSetB};
    return {kAllow, kRated};
  }
  // A negative status is read as unsigned. For example, 0xE00E0003 gives kAllow with reason
  // kStatus2 + 1, which is kStatus3. Any other negative status is unknown and undecided.
  const uint32_t status = static_cast<uint32_t>(ratingStatus);
  if (status >= kRatingStatus2 && status <= kRatingStatus4) return {kAllow, kStatus2 + (status - kRatingStatus2)};
  return {kUnknown, kUndecided};
}

}  // namespace UrlFilter
}  // namespace Kora
