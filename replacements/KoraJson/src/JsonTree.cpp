#include "JsonTree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KoraJson.h"
#include "TreeTable.h"

namespace KoraJson {
namespace {

constexpr size_t kLargestChunk = 64 * 1024;  // larger ones cost page faults on every tree

// Grows a member or element array to hold one more entry.
template <typename T>
bool Grow(Arena& arena, T*& items, uint32_t size, uint32_t& capacity) {
  if (size < capacity) return true;
  const uint64_t wanted = std::max<uint64_t>(4, static_cast<uint64_t>(capacity) * 2);
  const uint32_t newCapacity = static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX));
  T* grown = arena.AllocateArray<T>(newCapacity);
  if (grown == nullptr) return false;
  if (size > 0) std::memcpy(static_cast<void*>(grown), items, size * sizeof(T));
  items = grown;
  capacity = newCapacity;
  return true;
}

Node* NewNode(Arena& arena) {
  void* p = arena.Allocate(sizeof(Node));
  return p == nullptr ? nullptr : new (p) Node();
}

}  // namespace

Arena::Arena(size_t limit) : cursor_(inline_), end_(inline_ + kInlineBytes), limit_(limit) {}

Arena::~Arena() {
  while (newest_ != nullptr) {
    Chunk* chunk = newest_;
    newest_ = chunk->previous;
    std::free(chunk);
  }
}

void* Arena::AllocateSlow(size_t bytes) {
  // Chunks double from the size of the inline one, up to kLargestChunk; a
  // larger request gets a chunk of its own size.
  const size_t previous = newest_ == nullptr ? kInlineBytes : newest_->size;
  size_t size = std::max(std::min(previous * 2, kLargestChunk), bytes);
  const size_t left = limit_ - std::min(total_, limit_);
  if (size > left) {
    size = bytes;
    if (size > left) return nullptr;
  }
  auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size));
  if (chunk == nullptr) return nullptr;
  chunk->previous = newest_;
  chunk->size = size;
  newest_ = chunk;
  total_ += size;
  unsigned char* data = reinterpret_cast<unsigned char*>(chunk + 1);
  cursor_ = data + bytes;
  end_ = data + size;
  return data;
}

void Arena::Rewind(const Mark& mark) {
  while (newest_ != mark.chunk) {
    Chunk* chunk = newest_;
    newest_ = chunk->previous;
    total_ -= chunk->size;
    std::free(chunk);
  }
  cursor_ = mark.cursor;
  end_ = mark.end;
}

Tree::Tree() : arena_(KORA_JSON_MAX_TREE_BYTES) {}

Tree* Tree::Create() {
  Tree* tree = new (std::nothrow) Tree();
  if (tree == nullptr) return nullptr;
  tree->id_ = TreeTable::Add(tree);
  if (tree->id_ == 0) {
    delete tree;
    return nullptr;
  }
  return tree;
}

void Tree::ReleaseOwner() {
  if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    TreeTable::Remove(id_);
    delete this;
  }
}

namespace {

// Scans (and, with a target, copies) a text; see TextScan.
template <bool kCopy>
TextScan Scan(char16_t* target, const char16_t* text, size_t length) {
  // Units that are not plain: below 0x20, '"', '\\' and 0xD800-0xDFFF.
  size_t i = 0;
  bool special = false, surrogates = false;
#if defined(__SSE2__)
  if (length >= 8) {
    const __m128i below20 = _mm_set1_epi16(0x1F), quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\'), zero = _mm_setzero_si128();
    const __m128i surrogateMask = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xD800));
    __m128i anySpecial = zero, anySurrogate = zero;
    for (; i + 8 <= length; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      if (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), v);
      const __m128i control = _mm_cmpeq_epi16(_mm_subs_epu16(v, below20), zero);
      const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(v, surrogateMask), surrogateBits);
      const __m128i delimiter = _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash));
      anySurrogate = _mm_or_si128(anySurrogate, surrogate);
      anySpecial = _mm_or_si128(anySpecial, _mm_or_si128(_mm_or_si128(control, surrogate), delimiter));
    }
    special = _mm_movemask_epi8(anySpecial) != 0;
    surrogates = _mm_movemask_epi8(anySurrogate) != 0;
  }
#endif
  for (; i < length; ++i) {
    const char16_t c = text[i];
    if (kCopy) target[i] = c;
    const bool surrogate = (c & 0xF800) == 0xD800;
    surrogates |= surrogate;
    special |= (c < 0x20) | (c == u'"') | (c == u'\\') | surrogate;
  }
  return TextScan{surrogates, !special};
}

}  // namespace

TextScan ScanText(const char16_t* text, size_t length) { return Scan<false>(nullptr, text, length); }

TextScan CopyAndScanText(char16_t* target, const char16_t* text, size_t length) {
  return Scan<true>(target, text, length);
}

const char16_t* CopyText(Arena& arena, const char16_t* text, size_t length) {
  char16_t* copy = arena.AllocateArray<char16_t>(length == 0 ? 1 : length);
  if (copy != nullptr && length > 0) std::memcpy(copy, text, length * sizeof(char16_t));
  return copy;
}

Node* FindMember(const Node& object, const char16_t* key, size_t keyLength) {
  for (uint32_t i = 0; i < object.size; ++i) {
    const Member& member = object.members[i];
    if (member.keyLength == keyLength && std::memcmp(member.key, key, keyLength * sizeof(char16_t)) == 0) {
      return member.value;
    }
  }
  return nullptr;
}

Node* AddMember(Arena& arena, Node& object, const char16_t* key, size_t keyLength) {
  if (keyLength > UINT32_MAX) return nullptr;
  if (!Grow(arena, object.members, object.size, object.capacity)) return nullptr;
  const char16_t* keyCopy = CopyText(arena, key, keyLength);
  Node* value = NewNode(arena);
  if (keyCopy == nullptr || value == nullptr) return nullptr;
  object.members[object.size++] =
      Member{keyCopy, static_cast<uint32_t>(keyLength), ScanText(keyCopy, keyLength).plain, value};
  return value;
}

Node* AppendElement(Arena& arena, Node& array) {
  if (!Grow(arena, array.elements, array.size, array.capacity)) return nullptr;
  Node* value = NewNode(arena);
  if (value == nullptr) return nullptr;
  array.elements[array.size++] = value;
  return value;
}

namespace {

bool DeepCopyInto(Arena& arena, const Node& source, Node& out) {
  std::vector<std::pair<const Node*, Node*>> work{{&source, &out}};
  while (!work.empty()) {
    const auto [from, to] = work.back();
    work.pop_back();
    *to = *from;
    switch (from->kind) {
      case Kind::Number:
      case Kind::String:
        to->text = CopyText(arena, from->text, from->size);
        if (to->text == nullptr) return false;
        break;
      case Kind::Array: {
        to->capacity = from->size;
        to->elements = arena.AllocateArray<Node*>(from->size);
        Node* nodes = arena.AllocateArray<Node>(from->size);
        if (from->size > 0 && (to->elements == nullptr || nodes == nullptr)) return false;
        for (uint32_t i = 0; i < from->size; ++i) {
          to->elements[i] = new (&nodes[i]) Node();
          work.emplace_back(from->elements[i], &nodes[i]);
        }
        break;
      }
      case Kind::Object: {
        to->capacity = from->size;
        to->members = arena.AllocateArray<Member>(from->size);
        Node* nodes = arena.AllocateArray<Node>(from->size);
        if (from->size > 0 && (to->members == nullptr || nodes == nullptr)) return false;
        for (uint32_t i = 0; i < from->size; ++i) {
          const Member& member = from->members[i];
          const char16_t* key = CopyText(arena, member.key, member.keyLength);
          if (key == nullptr) return false;
          to->members[i] = Member{key, member.keyLength, member.keyPlain, new (&nodes[i]) Node()};
          work.emplace_back(member.value, &nodes[i]);
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool DeepCopy(Arena& arena, const Node& source, Node& out) {
  try {
    return DeepCopyInto(arena, source, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DeepEqual(const Node& a, const Node& b) {
  std::vector<std::pair<const Node*, const Node*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (x->kind != y->kind) return false;
    switch (x->kind) {
      case Kind::Null:
        break;
      case Kind::Bool:
        if (x->boolean != y->boolean) return false;
        break;
      case Kind::Int:
        if (x->integer != y->integer) return false;
        break;
      case Kind::Uint:
        if (x->unsignedInteger != y->unsignedInteger) return false;
        break;
      case Kind::Number:
      case Kind::String:
        if (x->size != y->size || std::memcmp(x->text, y->text, x->size * sizeof(char16_t)) != 0) return false;
        break;
      case Kind::Array:
        if (x->size != y->size) return false;
        for (uint32_t i = 0; i < x->size; ++i) work.emplace_back(x->elements[i], y->elements[i]);
        break;
      case Kind::Object:
        if (x->size != y->size) return false;
        for (uint32_t i = 0; i < x->size; ++i) {
          const Member& m = x->members[i];
          const Member& n = y->members[i];
          if (m.keyLength != n.keyLength || std::memcmp(m.key, n.key, m.keyLength * sizeof(char16_t)) != 0) {
            return false;
          }
          work.emplace_back(m.value, n.value);
        }
        break;
    }
  }
  return true;
}

}  // namespace KoraJson
