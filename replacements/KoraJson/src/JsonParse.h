// JSON text to a value tree, over rapidjson's SAX reader.
//
// The reader runs iteratively (kParseIterativeFlag: no recursion, whatever
// the nesting), validates the UTF-16 input (kParseValidateEncodingFlag) and
// hands numbers over as text (kParseNumbersAsStringsFlag), so no number is
// ever rounded: integers that fit 64 bits become integers, everything else
// keeps its text. The builder here adds what rapidjson leaves open: a depth
// limit, length limits (the text, each string and key), refusal of unpaired
// surrogates that an escape produced ("\udc00"), and refusal of a NUL unit
// (rapidjson would take it for the end of the text).
#pragma once

#include <cstddef>

#include "JsonTree.h"

namespace KoraJson {

enum class ParseResult { Ok, Syntax, Limit, OutOfMemory };

// `length` of a NUL-terminated text.
constexpr size_t kTerminated = static_cast<size_t>(-1);

// Parses `length` units of `text` (or up to its NUL for kTerminated) into
// `out`, built in `arena`, and sets `units` to the length read. On failure
// the arena is rewound to where it was and `out` is left alone.
ParseResult Parse(Arena& arena, const char16_t* text, size_t length, Node& out, size_t& units);

}  // namespace KoraJson
