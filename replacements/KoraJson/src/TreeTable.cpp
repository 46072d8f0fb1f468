#include "TreeTable.h"

#include <atomic>
#include <mutex>
#include <new>

namespace KoraJson {
namespace TreeTable {
namespace {

constexpr unsigned kBlockBits = 10;  // slots per block: 1,024
constexpr uint32_t kBlockSlots = 1u << kBlockBits;
constexpr uint32_t kBlocks = 1u << (kSlotBits - kBlockBits);
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint64_t kSlotMask = kSlots - 1;
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Slot {
  // The id of the tree held, 0 when free. Written under g_lock; read by Find.
  std::atomic<uint64_t> id{0};
  std::atomic<Tree*> tree{nullptr};
  // Under g_lock.
  uint64_t taken = 0;  // times this slot was given out
  uint32_t nextFree = kNoSlot;
};

// Blocks are made on demand and published once; they are never freed, so a
// stale id always meets a slot. Zero-initialised, so usable before any
// constructor runs.
std::atomic<Slot*> g_blocks[kBlocks];

// Guards taking and freeing slots (the free list, the slots' counts and the
// making of blocks).
std::mutex g_lock;
uint32_t g_firstFree = kNoSlot;  // freed slots, last freed first
uint32_t g_used = 0;             // slots ever given out: 0 .. g_used-1

Slot* SlotAt(uint32_t index) {
  Slot* block = g_blocks[index >> kBlockBits].load(std::memory_order_acquire);
  return block == nullptr ? nullptr : &block[index & (kBlockSlots - 1)];
}

}  // namespace

uint64_t Add(Tree* tree) {
  std::lock_guard<std::mutex> guard(g_lock);
  uint32_t index;
  Slot* slot;
  if (g_firstFree != kNoSlot) {
    index = g_firstFree;
    slot = SlotAt(index);
    g_firstFree = slot->nextFree;
  } else {
    if (g_used == kSlots) return 0;
    index = g_used;
    std::atomic<Slot*>& block = g_blocks[index >> kBlockBits];
    if (block.load(std::memory_order_relaxed) == nullptr) {
      Slot* made = new (std::nothrow) Slot[kBlockSlots];
      if (made == nullptr) return 0;
      block.store(made, std::memory_order_release);
    }
    ++g_used;
    slot = SlotAt(index);
  }
  // The count lives above the slot bits; 2^40 takings of one slot do not
  // come to pass, and the id is never 0.
  const uint64_t id = (++slot->taken << kSlotBits) | index;
  slot->nextFree = kNoSlot;
  slot->tree.store(tree, std::memory_order_relaxed);
  slot->id.store(id, std::memory_order_release);
  return id;
}

Tree* Find(uint64_t id) {
  if (id == 0) return nullptr;
  const uint32_t index = static_cast<uint32_t>(id & kSlotMask);
  const Slot* slot = SlotAt(index);
  if (slot == nullptr || slot->id.load(std::memory_order_acquire) != id) return nullptr;
  return slot->tree.load(std::memory_order_relaxed);
}

void Remove(uint64_t id) {
  std::lock_guard<std::mutex> guard(g_lock);
  const uint32_t index = static_cast<uint32_t>(id & kSlotMask);
  Slot* slot = SlotAt(index);
  if (slot == nullptr || slot->id.load(std::memory_order_relaxed) != id) return;
  slot->id.store(0, std::memory_order_release);
  slot->tree.store(nullptr, std::memory_order_relaxed);
  slot->nextFree = g_firstFree;
  g_firstFree = index;
}

}  // namespace TreeTable
}  // namespace KoraJson
