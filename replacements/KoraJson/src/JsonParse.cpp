#include "JsonParse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "KoraJson.h"
#include "rapidjson/encodings.h"
#include "rapidjson/reader.h"

namespace KoraJson {
namespace {

// rapidjson's UTF-16, except that an escape naming a lone surrogate is
// stored as that unit instead of tripping rapidjson's assertion; the builder
// then refuses the string.
struct Utf16 : rapidjson::UTF16<char16_t> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint <= 0xFFFF) {
      os.Put(static_cast<Ch>(codepoint));
    } else {
      const unsigned v = codepoint - 0x10000;
      os.Put(static_cast<Ch>((v >> 10) | 0xD800));
      os.Put(static_cast<Ch>((v & 0x3FF) | 0xDC00));
    }
  }
  template <typename OutputStream>
  static void EncodeUnsafe(OutputStream& os, unsigned codepoint) {
    if (codepoint <= 0xFFFF) {
      rapidjson::PutUnsafe(os, static_cast<Ch>(codepoint));
    } else {
      const unsigned v = codepoint - 0x10000;
      rapidjson::PutUnsafe(os, static_cast<Ch>((v >> 10) | 0xD800));
      rapidjson::PutUnsafe(os, static_cast<Ch>((v & 0x3FF) | 0xDC00));
    }
  }
};

// A read-only stream over at most `limit` units of text; past them, or at a
// NUL unit, it reads NUL (the end for rapidjson). The limit is kept as an
// address, as a terminated text may be shorter than it.
class TextStream {
 public:
  typedef char16_t Ch;
  TextStream(const Ch* text, size_t limit)
      : begin_(text), current_(text), end_(reinterpret_cast<uintptr_t>(text) + limit * sizeof(Ch)) {}
  Ch Peek() const { return Address() != end_ ? *current_ : Ch(); }
  Ch Take() { return Address() != end_ ? *current_++ : Ch(); }
  size_t Tell() const { return static_cast<size_t>(current_ - begin_); }
  const Ch* current() const { return current_; }
  // Writing is for in-situ parsing, which is not used.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  uintptr_t Address() const { return reinterpret_cast<uintptr_t>(current_); }

  const Ch* begin_;
  const Ch* current_;
  uintptr_t end_;
};

// The reader's stack memory. rapidjson 1.1.0 reads a number's text from its
// stack while it pushes the transcoded copy, so when the stack grows the old
// block must stay readable: blocks are only freed when the parse is over.
class ParseStackAllocator {
 public:
  ParseStackAllocator() = default;
  ParseStackAllocator(const ParseStackAllocator&) = delete;
  ParseStackAllocator& operator=(const ParseStackAllocator&) = delete;
  ~ParseStackAllocator() {
    for (void* block : blocks_) std::free(block);
  }
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    blocks_.reserve(blocks_.size() + 1);  // may throw: before the block exists
    void* block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    blocks_.push_back(block);
    return block;
  }
  void* Realloc(const void* original, size_t originalSize, size_t newSize) {
    void* block = Malloc(newSize);
    if (original != nullptr && block != nullptr) std::memcpy(block, original, std::min(originalSize, newSize));
    return block;
  }
  static void Free(void*) {}

 private:
  std::vector<void*> blocks_;
};

// The reader works on this stream itself, never on a copy, so the builder
// sees where the reader stands (see Builder::RawNumber).
static_assert(rapidjson::StreamTraits<TextStream>::copyOptimization == 0, "the reader must not copy the stream");

// True when a terminated text read up to the limit goes on after it. (The
// last unit read may be the NUL itself: rapidjson takes the unit after a
// high surrogate unseen.)
bool GoesOnPastTheLimit(const TextStream& stream) {
  return stream.Tell() == KORA_JSON_MAX_TEXT && stream.current()[-1] != 0 && stream.current()[0] != 0;
}

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

// True when every surrogate is part of a high-low pair.
bool SurrogatesPaired(const char16_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if ((c & 0xF800) != 0xD800) continue;
    if (c >= 0xDC00 || i + 1 == length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
    ++i;
  }
  return true;
}

// The SAX handler: builds nodes on a stack and, at the end of an array or
// object, moves its entries into the arena in one block.
class Builder {
 public:
  typedef char16_t Ch;

  Builder(Arena& arena, const TextStream& stream) : arena_(arena), stream_(stream) {
    values_.reserve(32);
    keys_.reserve(32);
  }

  bool failedOnLimit() const { return limit_; }
  bool failedOnMemory() const { return outOfMemory_; }
  Node& result() { return values_.back(); }

  bool Null() {
    values_.emplace_back();
    return true;
  }
  bool Bool(bool b) {
    Node node;
    node.kind = Kind::Bool;
    node.boolean = b;
    values_.push_back(node);
    return true;
  }
  // Numbers arrive as text (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // rapidjson 1.1.0 hands over a number's text transcoded in place on its
  // own stack, which garbles it for a 16-bit target encoding. The number's
  // units are the `length` ASCII units the reader has just consumed, so they
  // are taken from the input instead.
  bool RawNumber(const Ch*, rapidjson::SizeType length, bool) {
    const Ch* text = stream_.current() - length;
    Node node;
    if (!ParseInteger(text, length, node)) {
      node.kind = Kind::Number;
      node.size = length;
      if ((node.text = CopyText(arena_, text, length)) == nullptr) return OutOfMemory();
    }
    values_.push_back(node);
    return true;
  }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    if (length > KORA_JSON_MAX_STRING) return Limit();
    Node node;
    node.kind = Kind::String;
    node.size = length;
    if (!CopyChecked(text, length, node.text, node.plain)) return false;
    values_.push_back(node);
    return true;
  }
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    if (length > KORA_JSON_MAX_STRING) return Limit();
    Member key{nullptr, length, false, nullptr};
    if (!CopyChecked(text, length, key.key, key.keyPlain)) return false;
    keys_.push_back(key);
    return true;
  }
  bool StartObject() { return Enter(); }
  bool StartArray() { return Enter(); }

  bool EndObject(rapidjson::SizeType count) {
    Node object;
    object.kind = Kind::Object;
    object.size = object.capacity = count;
    object.members = arena_.AllocateArray<Member>(count);
    Node* nodes = arena_.AllocateArray<Node>(count);
    if (count > 0 && (object.members == nullptr || nodes == nullptr)) return OutOfMemory();
    const size_t first = values_.size() - count;
    const size_t firstKey = keys_.size() - count;
    if (count > 0) std::memcpy(static_cast<void*>(nodes), &values_[first], count * sizeof(Node));
    for (uint32_t i = 0; i < count; ++i) {
      object.members[i] = keys_[firstKey + i];
      object.members[i].value = &nodes[i];
    }
    values_.resize(first);
    keys_.resize(firstKey);
    values_.push_back(object);
    --depth_;
    return true;
  }

  bool EndArray(rapidjson::SizeType count) {
    Node array;
    array.kind = Kind::Array;
    array.size = array.capacity = count;
    array.elements = arena_.AllocateArray<Node*>(count);
    Node* nodes = arena_.AllocateArray<Node>(count);
    if (count > 0 && (array.elements == nullptr || nodes == nullptr)) return OutOfMemory();
    const size_t first = values_.size() - count;
    if (count > 0) std::memcpy(static_cast<void*>(nodes), &values_[first], count * sizeof(Node));
    for (uint32_t i = 0; i < count; ++i) array.elements[i] = &nodes[i];
    values_.resize(first);
    values_.push_back(array);
    --depth_;
    return true;
  }

 private:
  bool Enter() { return ++depth_ <= KORA_JSON_MAX_DEPTH || Limit(); }

  bool Limit() {
    limit_ = true;
    return false;
  }

  bool OutOfMemory() {
    outOfMemory_ = true;
    return false;
  }

  // Copies a string or key into the arena, refusing unpaired surrogates.
  bool CopyChecked(const Ch* text, size_t length, const char16_t*& copy, bool& plain) {
    char16_t* target = arena_.AllocateArray<char16_t>(length == 0 ? 1 : length);
    if (target == nullptr) return OutOfMemory();
    const TextScan scan = CopyAndScanText(target, text, length);
    if (scan.surrogates && !SurrogatesPaired(text, length)) return false;
    copy = target;
    plain = scan.plain;
    return true;
  }

  // "-"? digits, within 64 bits (Int below zero, else Uint).
  static bool ParseInteger(const Ch* text, size_t length, Node& node) {
    const bool negative = length > 0 && text[0] == u'-';
    size_t i = negative ? 1 : 0;
    if (i == length || length - i > 20) return false;
    uint64_t magnitude = 0;
    for (; i < length; ++i) {
      const unsigned digit = static_cast<unsigned>(text[i]) - u'0';
      if (digit > 9) return false;  // a fraction or an exponent
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
      SetUnsigned(node, magnitude);
    } else if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
      SetInteger(node, magnitude == 0 ? 0 : static_cast<int64_t>(0 - magnitude));
    } else {
      return false;
    }
    return true;
  }

  Arena& arena_;
  const TextStream& stream_;
  std::vector<Node> values_;
  std::vector<Member> keys_;  // values not yet set
  uint32_t depth_ = 0;
  bool limit_ = false;
  bool outOfMemory_ = false;
};

}  // namespace

ParseResult Parse(Arena& arena, const char16_t* text, size_t length, Node& out, size_t& units) {
  const bool terminated = length == kTerminated;
  if (!terminated && length > KORA_JSON_MAX_TEXT) return ParseResult::Limit;
  const Arena::Mark mark = arena.Position();
  // A terminated text is read up to its NUL, but no further than the limit.
  TextStream stream(text, terminated ? KORA_JSON_MAX_TEXT : length);
  ParseResult result = ParseResult::Ok;
  try {
    Builder builder(arena, stream);
    ParseStackAllocator stackAllocator;
    rapidjson::GenericReader<Utf16, Utf16, ParseStackAllocator> reader(&stackAllocator);
    reader.Parse<kParseFlags>(stream, builder);
    if (builder.failedOnMemory()) {
      result = ParseResult::OutOfMemory;
    } else if (builder.failedOnLimit() || (terminated && GoesOnPastTheLimit(stream))) {
      result = ParseResult::Limit;
    } else if (reader.HasParseError() || (!terminated && stream.Tell() != length)) {
      result = ParseResult::Syntax;  // stopped early at a NUL unit, if not at an error
    } else {
      out = builder.result();
      units = stream.Tell();
    }
  } catch (const std::bad_alloc&) {
    result = ParseResult::OutOfMemory;
  }
  if (result != ParseResult::Ok) arena.Rewind(mark);
  return result;
}

}  // namespace KoraJson
