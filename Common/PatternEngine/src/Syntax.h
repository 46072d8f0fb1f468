// The parsed form of a pattern: an immutable tree stored as a flat vector.
//
// Nodes are appended children first, so every child has a smaller index than
// its parent. Later passes (checks, compilation) walk the vector in index
// order instead of recursing over the tree, which keeps their stack use
// independent of how deeply the pattern nests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "PatternEngine/AtlRegExp.h"

namespace PatternEngine {
namespace detail {

using Unit = std::uint32_t;  // one wchar_t, zero-extended

inline Unit UnitOf(wchar_t c) {
  return static_cast<Unit>(static_cast<std::make_unsigned_t<wchar_t>>(c));
}
// The only folding the engine knows: ASCII A-Z to a-z.
inline Unit FoldAscii(Unit c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// A bracket class: sorted, non-overlapping inclusive ranges.
struct CharClass {
  std::vector<std::pair<Unit, Unit>> ranges;
  bool negated = false;

  bool Contains(Unit c) const;
  // Sorts and merges `ranges`.
  void Normalize();
};

enum class NodeKind : std::uint8_t {
  kEmpty,          // matches the empty string
  kLiteral,        // value: the unit
  kAnyChar,        // "."
  kClass,          // value: index into Syntax::classes
  kBeginText,      // "^"
  kEndText,        // "$"
  kBackReference,  // value: group number
  kConcat,         // children in order
  kAlternate,      // children in priority order
  kRepeat,         // one child; minimum 0 or 1; maximum 1 or unbounded
  kGroup,          // one child; value: capture index or kNoCapture
  kNotFollowedBy,  // one child: "!"
};

constexpr std::uint32_t kNoCapture = 0xFFFFFFFF;

struct Node {
  NodeKind kind = NodeKind::kEmpty;
  std::uint32_t value = 0;
  std::uint8_t minimum = 0;  // kRepeat
  bool unbounded = false;    // kRepeat: "*" or "+"
  bool greedy = true;        // kRepeat
  std::size_t offset = 0;    // where in the pattern the node (or quantifier) is
  std::vector<std::uint32_t> children;
};

struct Syntax {
  std::vector<Node> nodes;
  std::vector<CharClass> classes;
  std::uint32_t root = 0;
  unsigned numGroups = 0;
  unsigned numNotOperators = 0;
  bool anchored = false;  // the pattern begins with "^"
  bool hasBackReferences = false;
  bool foldCase = false;
};

struct ParseResult {
  ATL::REParseError error = ATL::REPARSE_ERROR_OK;
  std::size_t offset = 0;  // of the offending piece when error != OK
};

// Parses `pattern` (lowering ASCII letters first unless `caseSensitive`),
// enforcing the limits in AtlRegExp.h and rejecting "*" / "+" on elements
// that can match the empty string. Never recurses.
ParseResult ParsePattern(std::wstring_view pattern, bool caseSensitive, Syntax* syntax);

}  // namespace detail
}  // namespace PatternEngine
