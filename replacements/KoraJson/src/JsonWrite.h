// A value tree to JSON text: compact ({"a":[1,2]}) or styled, where each
// member or element gets a line of its own, indented by three spaces per
// level, and members read "key" : value:
//   {
//      "a" : [
//         1,
//         2
//      ]
//   }
// Empty arrays and objects are written [] and {}. Strings escape ", \ and
// control characters; an unpaired surrogate is written as U+FFFD so that the
// text always parses. The walk uses an explicit stack (no recursion).
#pragma once

#include "JsonTree.h"
#include "KoraJson.h"

namespace KoraJson {

// Replaces `out` by the text of `value` (not terminated); false when it
// would be longer than KORA_JSON_MAX_TEXT characters or nest deeper than
// KORA_JSON_MAX_DEPTH, the reader's limits, so that whatever is written reads
// back. `sizeHint` is a guess at the length (0: none). Throws std::bad_alloc.
bool Write(const Node& value, bool styled, size_t sizeHint, TextBuffer& out);

}  // namespace KoraJson
