// The byte form of a tree, as the client library and the service pass it
// between processes. All integers are little-endian.
//
//   stream := "KMSG" | version u16 (1) | flags u16 (0) | body
//   body   := name ID u32 | value count u32 | value * count
//   value  := type u8 | name u32 | payload
//     type 1  signed 32-bit:    int32
//     type 2  unsigned 32-bit:  uint32
//     type 3  narrow string:    length u32 (bytes) | bytes, none of them 0
//     type 4  wide string:      length u32 (units) | UTF-16 units, none of them 0
//     type 5  binary:           length u32 (bytes) | bytes
//     type 6  nested node:      length u32 (bytes of the body) | body
//
// Values appear by name (ascending), and under one name in index order.
// The stream ends exactly where the root body ends. For example a node named
// 7 holding the unsigned 32-bit value 5 under name 2 is
//   4B 4D 53 47 01 00 00 00 | 07 00 00 00 01 00 00 00 | 02 02 00 00 00 05 00 00 00
//
// The reader treats its input as hostile: every length is checked against
// the bytes left in the enclosing body, a body's value count against the
// smallest size its values could take, nesting is limited to
// KORA_MSG_MAX_DEPTH (an explicit stack, no recursion), the whole tree to
// KORA_MSG_MAX_VALUES values and the input to KORA_MSG_MAX_BYTES. It never
// allocates more than the bytes it has read justify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KoraMsg.h"
#include "MsgNode.h"

namespace KoraMsg {

// The bytes of the tree under `root` into `out` (replaced). KORA_MSG_E_LIMIT
// when the tree exceeds a limit the reader would refuse.
KORA_STATUS Serialize(const Node& root, std::vector<uint8_t>& out);

// A new tree from `size` bytes; `out` is set only on success.
// KORA_MSG_E_MALFORMED or KORA_MSG_E_LIMIT otherwise. At most `maxValues`
// values (and never more than KORA_MSG_MAX_VALUES): a body announcing more
// is refused before its values are read, so the work done is bounded by the
// limit as well as by `size`.
KORA_STATUS Deserialize(const uint8_t* data, size_t size, NodeRef& out, size_t maxValues = KORA_MSG_MAX_VALUES);

}  // namespace KoraMsg
