#include "MsgWire.h"

#include <cstring>

namespace KoraMsg {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'M', 'S', 'G'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBodyHeaderBytes = 8;  // name ID, value count
// The smallest value: type, name and a 32-bit integer or length.
constexpr size_t kMinValueBytes = 9;
constexpr size_t kNoLength = static_cast<size_t>(-1);

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PatchU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

size_t ValueCount(const Node& node) {
  size_t count = 0;
  for (const auto& group : node.groups()) count += group.second.size();
  return count;
}

}  // namespace

KORA_STATUS Serialize(const Node& root, std::vector<uint8_t>& out) {
  out.assign(kMagic, kMagic + 4);
  PutU16(out, kVersion);
  PutU16(out, 0);

  struct Frame {
    const Node* node;
    Node::Groups::const_iterator group;
    size_t index;     // next value in the group
    size_t lengthAt;  // where the body's byte length goes, or kNoLength for the root
  };
  std::vector<Frame> stack;
  size_t values = 0;
  auto begin = [&](const Node& node, size_t lengthAt) {
    if (stack.size() >= KORA_MSG_MAX_DEPTH) return KORA_MSG_E_LIMIT;
    const size_t count = ValueCount(node);
    if (count > KORA_MSG_MAX_VALUES) return KORA_MSG_E_LIMIT;
    PutU32(out, node.NameId());
    PutU32(out, static_cast<uint32_t>(count));
    stack.push_back(Frame{&node, node.groups().begin(), 0, lengthAt});
    return KORA_MSG_S_SUCCESS;
  };

  KORA_STATUS status = begin(root, kNoLength);
  while (IS_KORA_SUCCESS(status) && !stack.empty()) {
    Frame& frame = stack.back();
    if (frame.group == frame.node->groups().end()) {
      if (frame.lengthAt != kNoLength) {
        PatchU32(out, frame.lengthAt, static_cast<uint32_t>(out.size() - frame.lengthAt - 4));
      }
      stack.pop_back();
      continue;
    }
    if (frame.index == frame.group->second.size()) {
      ++frame.group;
      frame.index = 0;
      continue;
    }
    const uint32_t name = frame.group->first;
    const Value& value = frame.group->second[frame.index++];
    if (++values > KORA_MSG_MAX_VALUES) return KORA_MSG_E_LIMIT;
    out.push_back(static_cast<uint8_t>(TypeOf(value)));
    PutU32(out, name);
    switch (TypeOf(value)) {
      case ValueType::Int32:
        PutU32(out, static_cast<uint32_t>(std::get<int32_t>(value)));
        break;
      case ValueType::UInt32:
        PutU32(out, std::get<uint32_t>(value));
        break;
      case ValueType::String:
      case ValueType::Binary: {
        const std::string& bytes =
            TypeOf(value) == ValueType::String ? std::get<std::string>(value) : std::get<Bytes>(value).bytes;
        if (bytes.size() > KORA_MSG_MAX_BYTES) return KORA_MSG_E_LIMIT;
        PutU32(out, static_cast<uint32_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
      }
      case ValueType::WString: {
        const std::u16string& text = std::get<std::u16string>(value);
        if (text.size() > KORA_MSG_MAX_BYTES / 2) return KORA_MSG_E_LIMIT;
        PutU32(out, static_cast<uint32_t>(text.size()));
        for (char16_t unit : text) PutU16(out, static_cast<uint16_t>(unit));
        break;
      }
      case ValueType::Data: {
        const size_t lengthAt = out.size();
        PutU32(out, 0);
        status = begin(*std::get<NodeRef>(value), lengthAt);  // `frame` is stale from here
        break;
      }
    }
    if (out.size() > KORA_MSG_MAX_BYTES) return KORA_MSG_E_LIMIT;
  }
  return status;
}

KORA_STATUS Deserialize(const uint8_t* data, size_t size, NodeRef& out, size_t maxValues) {
  if (size > KORA_MSG_MAX_BYTES) return KORA_MSG_E_LIMIT;
  if (maxValues > KORA_MSG_MAX_VALUES) maxValues = KORA_MSG_MAX_VALUES;
  if (data == nullptr || size < kHeaderBytes + kBodyHeaderBytes) return KORA_MSG_E_MALFORMED;
  if (std::memcmp(data, kMagic, 4) != 0 || data[4] != kVersion || data[5] != 0 || data[6] != 0 || data[7] != 0) {
    return KORA_MSG_E_MALFORMED;
  }

  struct Frame {
    Node* node;
    uint32_t remaining;  // values still to read
    size_t end;          // where this body must end
  };
  std::vector<Frame> stack;
  size_t pos = kHeaderBytes;
  size_t claimed = 0;  // values announced by the bodies read so far
  // Reads a body header at `pos` for a body ending at `end` (both checked by
  // the caller to lie within the input) and starts its frame.
  auto beginBody = [&](size_t end, NodeRef& node) {
    if (end - pos < kBodyHeaderBytes) return KORA_MSG_E_MALFORMED;
    const uint32_t nameId = GetU32(data + pos);
    const uint32_t count = GetU32(data + pos + 4);
    pos += kBodyHeaderBytes;
    if (count > (end - pos) / kMinValueBytes) return KORA_MSG_E_MALFORMED;
    // Every value a body announces counts against the limit before it is read.
    claimed += count;
    if (claimed > maxValues) return KORA_MSG_E_LIMIT;
    node = Node::Create(nameId);
    stack.push_back(Frame{node.get(), count, end});
    return KORA_MSG_S_SUCCESS;
  };

  NodeRef root;
  KORA_STATUS status = beginBody(size, root);
  while (IS_KORA_SUCCESS(status) && !stack.empty()) {
    Frame& frame = stack.back();
    if (frame.remaining == 0) {
      if (pos != frame.end) return KORA_MSG_E_MALFORMED;
      stack.pop_back();
      continue;
    }
    --frame.remaining;
    if (frame.end - pos < kMinValueBytes) return KORA_MSG_E_MALFORMED;
    const uint8_t type = data[pos];
    const uint32_t name = GetU32(data + pos + 1);
    const uint32_t word = GetU32(data + pos + 5);  // the integer, or a length
    pos += kMinValueBytes;
    const size_t left = frame.end - pos;
    Node& node = *frame.node;
    switch (static_cast<ValueType>(type)) {
      case ValueType::Int32:
        node.Append(name, static_cast<int32_t>(word));
        break;
      case ValueType::UInt32:
        node.Append(name, word);
        break;
      case ValueType::String:
      case ValueType::Binary: {
        if (word > left) return KORA_MSG_E_MALFORMED;
        const char* bytes = reinterpret_cast<const char*>(data + pos);
        if (type == static_cast<uint8_t>(ValueType::String)) {
          if (std::memchr(bytes, 0, word) != nullptr) return KORA_MSG_E_MALFORMED;
          node.Append(name, std::string(bytes, word));
        } else {
          node.Append(name, Bytes{std::string(bytes, word)});
        }
        pos += word;
        break;
      }
      case ValueType::WString: {
        if (word > left / 2) return KORA_MSG_E_MALFORMED;
        std::u16string text(word, u'\0');
        for (uint32_t i = 0; i < word; ++i) {
          text[i] = static_cast<char16_t>(data[pos + 2 * i] | data[pos + 2 * i + 1] << 8);
          if (text[i] == 0) return KORA_MSG_E_MALFORMED;
        }
        node.Append(name, std::move(text));
        pos += 2 * static_cast<size_t>(word);
        break;
      }
      case ValueType::Data: {
        if (word > left) return KORA_MSG_E_MALFORMED;
        if (stack.size() >= KORA_MSG_MAX_DEPTH) return KORA_MSG_E_LIMIT;
        NodeRef child;
        status = beginBody(pos + word, child);  // `frame` is stale from here
        if (IS_KORA_SUCCESS(status)) node.Append(name, std::move(child));
        break;
      }
      default:
        return KORA_MSG_E_MALFORMED;
    }
  }
  if (!IS_KORA_SUCCESS(status)) return status;
  out = std::move(root);
  return KORA_MSG_S_SUCCESS;
}

}  // namespace KoraMsg
