// The JSON value tree, without any platform code.
//
// A Tree owns an arena; every node, string and member array of the tree
// lives in it and stays at its address until the tree goes. That is what
// makes borrowed handles safe: a node never moves when members are added
// beside it (member and element arrays hold pointers to nodes), and a node
// whose value was replaced still holds readable, detached contents. Replaced
// memory is not reused; an arena whose contents were parsed and then refused
// is rewound to where the parse began.
//
// Nothing here recurses: copies, comparisons and the writers walk the tree
// with explicit stacks, so a tree of any depth is safe.
//
// Threads: a tree is used by one thread at a time, except its owner count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace KoraJson {

// Bump allocation in chunks, released all at once. The first chunk lies
// inside the arena itself, so a small tree costs one allocation.
class Arena {
 public:
  explicit Arena(size_t limit);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // `bytes` aligned to 8, or null when the limit is reached or memory is out.
  void* Allocate(size_t bytes) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    if (static_cast<size_t>(end_ - cursor_) >= bytes) {
      void* p = cursor_;
      cursor_ += bytes;
      return p;
    }
    return AllocateSlow(bytes);
  }
  template <typename T>
  T* AllocateArray(size_t count) {
    if (count > (static_cast<size_t>(-1) >> 1) / sizeof(T)) return nullptr;
    return static_cast<T*>(Allocate(count * sizeof(T)));
  }

  struct Mark {
    void* chunk;
    unsigned char* cursor;
    unsigned char* end;
  };
  Mark Position() const { return Mark{newest_, cursor_, end_}; }
  // Frees everything allocated after `mark`.
  void Rewind(const Mark& mark);

 private:
  struct Chunk {
    Chunk* previous;
    size_t size;  // bytes after the header
  };
  static constexpr size_t kInlineBytes = 2048;

  void* AllocateSlow(size_t bytes);

  alignas(8) unsigned char inline_[kInlineBytes];
  unsigned char* cursor_;
  unsigned char* end_;
  Chunk* newest_ = nullptr;  // heap chunks, newest first
  size_t total_ = 0;         // bytes of all heap chunks
  size_t limit_;
};

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,     // negative integer (integer)
  Uint,    // non-negative integer (unsignedInteger)
  Number,  // any other number, kept as its JSON text (text, size)
  String,  // (text, size)
  Array,   // (elements, size, capacity)
  Object,  // (members, size, capacity)
};

struct Node;

struct Member {
  const char16_t* key;
  uint32_t keyLength;
  bool keyPlain;  // see Node::plain
  Node* value;
};

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool plain = false;  // a String with nothing to escape: written as it is
  uint32_t size = 0;
  uint32_t capacity = 0;
  union {
    int64_t integer;
    uint64_t unsignedInteger;
    const char16_t* text;
    Node** elements;
    Member* members;
  };
  Node() : unsignedInteger(0) {}
};
static_assert(sizeof(Node) == 24 && sizeof(Member) == 24, "nodes and members are small");

// Stores an integer in its canonical kind (Int below zero, else Uint).
inline void SetInteger(Node& node, int64_t value) {
  node = Node();
  if (value < 0) {
    node.kind = Kind::Int;
    node.integer = value;
  } else {
    node.kind = Kind::Uint;
    node.unsignedInteger = static_cast<uint64_t>(value);
  }
}
inline void SetUnsigned(Node& node, uint64_t value) {
  node = Node();
  node.kind = Kind::Uint;
  node.unsignedInteger = value;
}

// Growable text, grown by realloc (which can often extend in place).
struct TextBuffer {
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { Release(); }
  void Release() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
  }
  char16_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

// One JSON document: the arena, the root value, its owners.
class Tree {
 public:
  // A new tree holding null, with one owner, found in the tree table under
  // id(); null when memory is out (or the table is full).
  static Tree* Create();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  uint64_t id() const { return id_; }
  void AddOwner() { owners_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the tree, and takes it out of the tree table, when the last
  // owner goes.
  void ReleaseOwner();

  Node& root() { return root_; }
  Arena& arena() { return arena_; }

  // Bumped by every change; the writers' cache is tied to it.
  uint64_t generation() const { return generation_; }
  void Changed() { ++generation_; }

  // The last text a writer made: valid while generation and node agree.
  struct WriterCache {
    const Node* node = nullptr;
    bool styled = false;
    uint64_t generation = 0;
    TextBuffer text;
  };
  WriterCache& cache() { return cache_; }

  // The length of the text last read into `node`: the writers' first guess
  // at the size of their text (avoids growing it step by step).
  void SetTextHint(const Node* node, size_t units) {
    hintNode_ = node;
    hintUnits_ = units;
  }
  size_t TextHint(const Node* node) const { return node == hintNode_ ? hintUnits_ : 0; }

 private:
  Tree();
  ~Tree() = default;

  uint64_t id_ = 0;
  std::atomic<size_t> owners_{1};
  uint64_t generation_ = 0;
  Arena arena_;
  Node root_;
  WriterCache cache_;
  const Node* hintNode_ = nullptr;
  size_t hintUnits_ = 0;
};

// What a text holds: any surrogate units, and whether it is plain (no
// control character, quote, backslash or surrogate: written as it is).
struct TextScan {
  bool surrogates;
  bool plain;
};
TextScan ScanText(const char16_t* text, size_t length);

// Copies `length` units to `target` and scans them (one pass).
TextScan CopyAndScanText(char16_t* target, const char16_t* text, size_t length);

// Copies `length` units into the arena (null when out of memory; any
// non-null pointer for an empty string).
const char16_t* CopyText(Arena& arena, const char16_t* text, size_t length);

// The first member named `key`, or null.
Node* FindMember(const Node& object, const char16_t* key, size_t keyLength);

// Appends a null member / element (the container must be an object / array
// and not full: size < UINT32_MAX). Null when out of memory.
Node* AddMember(Arena& arena, Node& object, const char16_t* key, size_t keyLength);
Node* AppendElement(Arena& arena, Node& array);

// A copy of `source` (from any tree) built in `arena`; false when out of
// memory (`out` is then unspecified).
bool DeepCopy(Arena& arena, const Node& source, Node& out);

// Same kinds, values, member keys and order throughout.
bool DeepEqual(const Node& a, const Node& b);

}  // namespace KoraJson
