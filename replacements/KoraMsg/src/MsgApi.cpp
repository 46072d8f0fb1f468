#include "MsgApi.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "MsgNode.h"
#include "MsgWire.h"

namespace KoraMsg {
namespace Api {
namespace {

// The node of a live handle, or null for an empty or foreign one.
Node* NodeOf(const KORA_DATA_HANDLE& handle) {
  if (handle.uiReserved != KORA_MSG_HANDLE_TAG) return nullptr;
  return static_cast<Node*>(handle.pData);
}

// Hands the reference over to the caller's handle.
void Fill(KORA_DATA_HANDLE* handle, NodeRef ref) {
  Node* node = ref.Detach();
  handle->uiNameID = node->NameId();
  handle->uiReserved = KORA_MSG_HANDLE_TAG;
  handle->pData = node;
}

// Runs `body`, turning what it throws into a status.
template <typename Body>
KORA_STATUS Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KORA_MSG_E_OUT_OF_MEMORY;
  } catch (...) {
    return KORA_MSG_E_FAIL;
  }
}

// The value at (name, index) of a live handle, checked for its type.
template <typename T>
KORA_STATUS Lookup(const KORA_DATA_HANDLE& handle, uint32_t name, uint32_t index, const T** value) {
  const Node* node = NodeOf(handle);
  if (node == nullptr) return KORA_MSG_E_INVALID_ARG;
  const Value* found = node->Find(name, index);
  if (found == nullptr) return KORA_MSG_E_NOT_FOUND;
  *value = std::get_if<T>(found);
  return *value == nullptr ? KORA_MSG_E_TYPE_MISMATCH : KORA_MSG_S_SUCCESS;
}

// The two-call copy-out: `count` units of `data`, plus a NUL when
// `terminate` (see "Two-call reads" in KoraMsg.h).
template <typename Unit>
KORA_STATUS CopyOut(const Unit* data, size_t count, bool terminate, Unit* buffer, uint32_t capacity,
                    uint32_t* length) {
  const size_t needed = count + (terminate ? 1 : 0);
  if (needed > std::numeric_limits<uint32_t>::max()) return KORA_MSG_E_LIMIT;
  *length = static_cast<uint32_t>(needed);
  if (buffer == nullptr) return KORA_MSG_S_SUCCESS;
  if (capacity < needed) {
    if (terminate && capacity > 0) buffer[0] = Unit();
    return KORA_MSG_E_BUFFER_TOO_SMALL;
  }
  if (count > 0) std::memcpy(buffer, data, count * sizeof(Unit));
  if (terminate) buffer[count] = Unit();
  return KORA_MSG_S_SUCCESS;
}

// Units before the first NUL, at most `length`.
size_t TextLength(const char* text, uint32_t length) { return strnlen(text, length); }
size_t TextLength(const char16_t* text, uint32_t length) {
  size_t n = 0;
  while (n < length && text[n] != 0) ++n;
  return n;
}

template <typename Unit>
KORA_STATUS PutText(KORA_DATA_HANDLE handle, uint32_t name, const Unit* text, uint32_t length) {
  Node* node = NodeOf(handle);
  if (node == nullptr || (text == nullptr && length != 0)) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    std::basic_string<Unit> value;
    if (text != nullptr) value.assign(text, TextLength(text, length));
    node->Append(name, std::move(value));
    return KORA_MSG_S_SUCCESS;
  });
}

template <typename Unit>
KORA_STATUS GetText(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, Unit* buffer, uint32_t capacity,
                    uint32_t* length) {
  if (length == nullptr) return KORA_MSG_E_INVALID_ARG;
  const std::basic_string<Unit>* text = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &text);
  if (!IS_KORA_SUCCESS(status)) return status;
  return CopyOut(text->data(), text->size(), true, buffer, capacity, length);
}

}  // namespace

KORA_STATUS CreateDataHandle(uint32_t nameId, KORA_DATA_HANDLE* handle) {
  if (handle == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    Fill(handle, Node::Create(nameId));
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS DestroyDataHandle(KORA_DATA_HANDLE* handle) {
  if (handle == nullptr) return KORA_MSG_E_INVALID_ARG;
  if (handle->pData == nullptr) return KORA_MSG_S_SUCCESS;
  Node* node = NodeOf(*handle);
  if (node == nullptr) return KORA_MSG_E_INVALID_ARG;
  *handle = KORA_DATA_HANDLE{};
  Release(node);
  return KORA_MSG_S_SUCCESS;
}

KORA_STATUS ShareDataHandle(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE* shared) {
  Node* node = NodeOf(handle);
  if (node == nullptr || shared == nullptr) return KORA_MSG_E_INVALID_ARG;
  AddRef(node);
  Fill(shared, NodeRef::Adopt(node));
  return KORA_MSG_S_SUCCESS;
}

KORA_STATUS DuplicateDataHandle(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE* copy) {
  const Node* node = NodeOf(handle);
  if (node == nullptr || copy == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    Fill(copy, DeepCopy(*node));
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS PutInt32(KORA_DATA_HANDLE handle, uint32_t name, int32_t value) {
  Node* node = NodeOf(handle);
  if (node == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    node->Append(name, value);
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS PutUInt32(KORA_DATA_HANDLE handle, uint32_t name, uint32_t value) {
  Node* node = NodeOf(handle);
  if (node == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    node->Append(name, value);
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS PutString(KORA_DATA_HANDLE handle, uint32_t name, const char* text, uint32_t length) {
  return PutText(handle, name, text, length);
}

KORA_STATUS PutWString(KORA_DATA_HANDLE handle, uint32_t name, const char16_t* text, uint32_t length) {
  return PutText(handle, name, text, length);
}

KORA_STATUS PutBinary(KORA_DATA_HANDLE handle, uint32_t name, const void* data, uint32_t length) {
  Node* node = NodeOf(handle);
  if (node == nullptr || (data == nullptr && length != 0)) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    Bytes bytes;
    if (length != 0) bytes.bytes.assign(static_cast<const char*>(data), length);
    node->Append(name, std::move(bytes));
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS PutData(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE nested) {
  Node* node = NodeOf(handle);
  const Node* child = NodeOf(nested);
  if (node == nullptr || child == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    // Copy first: the nested node may be `node` itself or one of its own.
    NodeRef copy = DeepCopy(*child);
    const uint32_t name = copy->NameId();
    node->Append(name, std::move(copy));
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS GetInt32At(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, int32_t* value) {
  if (value == nullptr) return KORA_MSG_E_INVALID_ARG;
  const int32_t* found = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &found);
  if (IS_KORA_SUCCESS(status)) *value = *found;
  return status;
}

KORA_STATUS GetUInt32At(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, uint32_t* value) {
  if (value == nullptr) return KORA_MSG_E_INVALID_ARG;
  const uint32_t* found = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &found);
  if (IS_KORA_SUCCESS(status)) *value = *found;
  return status;
}

KORA_STATUS GetStringAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, char* buffer, uint32_t capacity,
                        uint32_t* length) {
  return GetText(handle, name, index, buffer, capacity, length);
}

KORA_STATUS GetWStringAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, char16_t* buffer,
                         uint32_t capacity, uint32_t* length) {
  return GetText(handle, name, index, buffer, capacity, length);
}

KORA_STATUS GetBinaryAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, void* buffer, uint32_t capacity,
                        uint32_t* length) {
  if (length == nullptr) return KORA_MSG_E_INVALID_ARG;
  const Bytes* bytes = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &bytes);
  if (!IS_KORA_SUCCESS(status)) return status;
  return CopyOut(bytes->bytes.data(), bytes->bytes.size(), false, static_cast<char*>(buffer), capacity, length);
}

KORA_STATUS GetDataAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, KORA_DATA_HANDLE* nested) {
  if (nested == nullptr) return KORA_MSG_E_INVALID_ARG;
  const NodeRef* child = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &child);
  if (!IS_KORA_SUCCESS(status)) return status;
  Fill(nested, *child);  // copying the NodeRef counts the caller's reference
  return KORA_MSG_S_SUCCESS;
}

KORA_STATUS ReadDataAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, KORA_DATA_HANDLE* nested) {
  if (nested == nullptr) return KORA_MSG_E_INVALID_ARG;
  Node* target = nullptr;
  if (nested->pData != nullptr) {
    target = NodeOf(*nested);
    if (target == nullptr) return KORA_MSG_E_INVALID_ARG;
  }
  const NodeRef* child = nullptr;
  const KORA_STATUS status = Lookup(handle, name, index, &child);
  if (!IS_KORA_SUCCESS(status)) return status;
  return Guarded([&] {
    // The copy is complete before the target changes: the target may be the
    // stored node itself or one of the nodes above it.
    NodeRef copy = DeepCopy(**child);
    if (target == nullptr) {
      Fill(nested, std::move(copy));
    } else {
      target->TakeContents(*copy);
      nested->uiNameID = target->NameId();
    }
    return KORA_MSG_S_SUCCESS;
  });
}

KORA_STATUS GetNameID(KORA_DATA_HANDLE handle, uint32_t* nameId) {
  const Node* node = NodeOf(handle);
  if (node == nullptr || nameId == nullptr) return KORA_MSG_E_INVALID_ARG;
  *nameId = node->NameId();
  return KORA_MSG_S_SUCCESS;
}

KORA_STATUS GetSizeOf(KORA_DATA_HANDLE handle, uint32_t name, uint32_t* count) {
  const Node* node = NodeOf(handle);
  if (node == nullptr || count == nullptr) return KORA_MSG_E_INVALID_ARG;
  const size_t n = node->Count(name);
  if (n > std::numeric_limits<uint32_t>::max()) return KORA_MSG_E_LIMIT;
  *count = static_cast<uint32_t>(n);
  return KORA_MSG_S_SUCCESS;
}

KORA_STATUS Serialize(KORA_DATA_HANDLE handle, void* buffer, uint32_t capacity, uint32_t* length) {
  const Node* node = NodeOf(handle);
  if (node == nullptr || length == nullptr) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    std::vector<uint8_t> bytes;
    const KORA_STATUS status = KoraMsg::Serialize(*node, bytes);
    if (!IS_KORA_SUCCESS(status)) return status;
    return CopyOut(bytes.data(), bytes.size(), false, static_cast<uint8_t*>(buffer), capacity, length);
  });
}

KORA_STATUS Deserialize(const void* bytes, uint32_t length, KORA_DATA_HANDLE* handle, uint32_t maxValues) {
  if (handle == nullptr || (bytes == nullptr && length != 0)) return KORA_MSG_E_INVALID_ARG;
  return Guarded([&] {
    NodeRef root;
    const KORA_STATUS status = KoraMsg::Deserialize(static_cast<const uint8_t*>(bytes), length, root, maxValues);
    if (IS_KORA_SUCCESS(status)) Fill(handle, std::move(root));
    return status;
  });
}

}  // namespace Api
}  // namespace KoraMsg
