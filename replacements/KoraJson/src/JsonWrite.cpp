#include "JsonWrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "rapidjson/internal/itoa.h"

namespace KoraJson {
namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr size_t kMaxText = KORA_JSON_MAX_TEXT;
constexpr size_t kIndent = 3;

// Appends to a TextBuffer through a raw pointer: Reserve before writing,
// then write at most that many units.
class Output {
 public:
  Output(TextBuffer& buffer, size_t sizeHint) : buffer_(buffer) {
    buffer_.size = 0;
    const size_t initial = std::min(std::max<size_t>(sizeHint + 16, 256), kMaxText);
    if (buffer_.capacity < initial) Grow(initial);
  }

  void Reserve(size_t units) {
    if (buffer_.capacity - buffer_.size < units) Grow(units);
  }
  void PutUnsafe(char16_t c) { buffer_.data[buffer_.size++] = c; }
  void Put(char16_t c) {
    Reserve(1);
    PutUnsafe(c);
  }
  void Append(const char16_t* text, size_t units) {
    Reserve(units);
    if (units > 0) std::memcpy(&buffer_.data[buffer_.size], text, units * sizeof(char16_t));
    buffer_.size += units;
  }
  void AppendAscii(const char* text, size_t units) {
    Reserve(units);
    for (size_t i = 0; i < units; ++i) buffer_.data[buffer_.size++] = static_cast<char16_t>(text[i]);
  }
  void Fill(char16_t c, size_t units) {
    Reserve(units);
    std::fill_n(&buffer_.data[buffer_.size], units, c);
    buffer_.size += units;
  }
  size_t size() const { return buffer_.size; }

 private:
  void Grow(size_t units) {
    const size_t capacity = std::max(buffer_.capacity * 2, buffer_.size + units);
    void* data = capacity > (static_cast<size_t>(-1) >> 2) ? nullptr
                                                            : std::realloc(buffer_.data, capacity * sizeof(char16_t));
    if (data == nullptr) throw std::bad_alloc();
    buffer_.data = static_cast<char16_t*>(data);
    buffer_.capacity = capacity;
  }

  TextBuffer& buffer_;
};

template <size_t N>
void AppendAscii(Output& out, const char (&text)[N]) {
  out.AppendAscii(text, N - 1);
}

// True for units written as they are inside a string.
bool IsPlain(char16_t c) { return c >= 0x20 && c != u'"' && c != u'\\' && (c & 0xF800) != 0xD800; }

void AppendInteger(Output& out, const Node& node) {
  char digits[24];
  const char* end = node.kind == Kind::Int ? rapidjson::internal::i64toa(node.integer, digits)
                                            : rapidjson::internal::u64toa(node.unsignedInteger, digits);
  out.AppendAscii(digits, static_cast<size_t>(end - digits));
}

void AppendString(Output& out, const char16_t* text, size_t length, bool plain) {
  if (plain) {
    out.Reserve(length + 2);
    out.PutUnsafe(u'"');
    out.Append(text, length);
    out.PutUnsafe(u'"');
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out.Put(u'"');
  size_t i = 0;
  while (i < length) {
    size_t run = i;
    while (run < length && IsPlain(text[run])) ++run;
    out.Append(text + i, run - i);
    if (run == length) break;
    i = run;
    const char16_t c = text[i++];
    switch (c) {
      case u'"': AppendAscii(out, "\\\""); break;
      case u'\\': AppendAscii(out, "\\\\"); break;
      case u'\b': AppendAscii(out, "\\b"); break;
      case u'\f': AppendAscii(out, "\\f"); break;
      case u'\n': AppendAscii(out, "\\n"); break;
      case u'\r': AppendAscii(out, "\\r"); break;
      case u'\t': AppendAscii(out, "\\t"); break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.AppendAscii(escape, sizeof(escape));
        } else if (c < 0xDC00 && i < length && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
          out.Append(text + i - 1, 2);  // a surrogate pair
          ++i;
        } else {
          out.Put(kReplacement);
        }
        break;
    }
  }
  out.Put(u'"');
}

void NewLine(Output& out, size_t depth) {
  out.Put(u'\n');
  out.Fill(u' ', depth * kIndent);
}

// Writes a scalar or an empty container; true when `node` is a container
// with entries, whose opening bracket was written and which the caller walks.
bool Open(Output& out, const Node& node) {
  switch (node.kind) {
    case Kind::Null: AppendAscii(out, "null"); return false;
    case Kind::Bool:
      if (node.boolean) {
        AppendAscii(out, "true");
      } else {
        AppendAscii(out, "false");
      }
      return false;
    case Kind::Int:
    case Kind::Uint: AppendInteger(out, node); return false;
    case Kind::Number: out.Append(node.text, node.size); return false;
    case Kind::String: AppendString(out, node.text, node.size, node.plain); return false;
    case Kind::Array: out.Put(u'['); break;
    case Kind::Object: out.Put(u'{'); break;
  }
  if (node.size == 0) {
    out.Put(node.kind == Kind::Array ? u']' : u'}');
    return false;
  }
  return true;
}

}  // namespace

bool Write(const Node& value, bool styled, size_t sizeHint, TextBuffer& buffer) {
  Output out(buffer, sizeHint);
  struct Frame {
    const Node* node;
    uint32_t next;
  };
  std::vector<Frame> stack;
  if (Open(out, value)) stack.push_back(Frame{&value, 0});
  while (!stack.empty()) {
    if (out.size() > kMaxText) return false;
    Frame& frame = stack.back();
    const Node& container = *frame.node;
    if (frame.next == container.size) {
      if (styled) NewLine(out, stack.size() - 1);
      out.Put(container.kind == Kind::Array ? u']' : u'}');
      stack.pop_back();
      continue;
    }
    if (frame.next > 0) out.Put(u',');
    if (styled) NewLine(out, stack.size());
    const Node* child;
    if (container.kind == Kind::Object) {
      const Member& member = container.members[frame.next];
      AppendString(out, member.key, member.keyLength, member.keyPlain);
      if (styled) {
        AppendAscii(out, " : ");
      } else {
        out.Put(u':');
      }
      child = member.value;
    } else {
      child = container.elements[frame.next];
    }
    ++frame.next;
    if (Open(out, *child)) {
      if (stack.size() == KORA_JSON_MAX_DEPTH) return false;  // one level more than the reader takes
      stack.push_back(Frame{child, 0});  // `frame` is stale from here
    }
  }
  return out.size() <= kMaxText;
}

}  // namespace KoraJson
