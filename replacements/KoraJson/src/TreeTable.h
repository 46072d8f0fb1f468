// The table of live trees. A handle names its tree by an id, never by the
// tree's address: a handle kept after its tree went finds no tree, even when
// a new tree was allocated at the old one's address.
//
// An id is a slot of the table (its low kSlotBits bits) and the number of
// times that slot was taken (the rest). A slot is taken again only after its
// tree went, and with a new count, so an id names one tree in the life of the
// process. The table's memory is never given back: a stale id is checked
// against a slot that is still there.
//
// Threads: Add, Find and Remove may run on any threads. Find takes no lock.
#pragma once

#include <cstdint>

namespace KoraJson {

class Tree;

namespace TreeTable {

constexpr unsigned kSlotBits = 24;  // at most 16,777,216 trees at a time

// The id under which `tree` is found from now on; 0 when the table is full or
// memory is out.
uint64_t Add(Tree* tree);

// The tree named by `id`, or null when it went (or never was).
Tree* Find(uint64_t id);

// Forgets the tree named by `id` (added before and not yet removed).
void Remove(uint64_t id);

}  // namespace TreeTable
}  // namespace KoraJson
