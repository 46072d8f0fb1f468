#include "JsonApi.h"

#include <cstring>
#include <new>
#include <string>

#include "JsonParse.h"
#include "JsonTree.h"
#include "JsonWrite.h"
#include "TreeTable.h"

namespace KoraJson {
namespace Api {
namespace {

constexpr uint32_t kOwned = 1;
constexpr uint32_t kBorrowed = 2;

// What a handle names.
struct Target {
  Tree* tree;
  Node* node;
};

// Finds the handle's tree by its id (see TreeTable.h): the handle's words
// are not trusted to point anywhere until its tree is known to be alive.
bool Resolve(const KORA_JSON_HANDLE& handle, Target& target) {
  if (handle.uiVersion != KORA_JSON_HANDLE_VERSION || (handle.uiFlags != kOwned && handle.uiFlags != kBorrowed) ||
      handle.pValue == nullptr) {
    return false;
  }
  target.tree = TreeTable::Find(handle.ullTree);
  if (target.tree == nullptr) return false;
  target.node = static_cast<Node*>(handle.pValue);
  return true;
}

void Fill(KORA_JSON_HANDLE* handle, uint32_t flags, Tree* tree, Node* node) {
  handle->uiVersion = KORA_JSON_HANDLE_VERSION;
  handle->uiFlags = flags;
  handle->ullTree = tree->id();
  handle->pValue = node;
}

template <typename Body>
KORA_JSON_RESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KORA_JSON_E_OUT_OF_MEMORY;
  } catch (...) {
    return KORA_JSON_E_FAIL;
  }
}

// The two-call fetch (see KoraJson.h).
KORA_JSON_RESULT CopyOut(const char16_t* text, size_t count, char16_t* buffer, uint32_t* length) {
  if (buffer == nullptr) {
    *length = static_cast<uint32_t>(count);
    return KORA_JSON_S_OK;
  }
  if (*length < count + 1) {
    if (*length > 0) buffer[0] = u'\0';
    *length = static_cast<uint32_t>(count);
    return KORA_JSON_E_BUFFER_TOO_SMALL;
  }
  if (count > 0) std::memcpy(buffer, text, count * sizeof(char16_t));
  buffer[count] = u'\0';
  *length = static_cast<uint32_t>(count);
  return KORA_JSON_S_OK;
}

// A fetch that failed for a reason other than the buffer's size.
KORA_JSON_RESULT FailFetch(KORA_JSON_RESULT result, char16_t* buffer, uint32_t* length) {
  if (buffer != nullptr && *length > 0) buffer[0] = u'\0';
  *length = 0;
  return result;
}

KORA_JSON_RESULT WriteText(KORA_JSON_HANDLE handle, bool styled, char16_t* buffer, uint32_t* length) {
  if (length == nullptr) return KORA_JSON_E_INVALID_ARG;
  Target target;
  if (!Resolve(handle, target)) return FailFetch(KORA_JSON_E_INVALID_ARG, buffer, length);
  const KORA_JSON_RESULT result = Guarded([&] {
    // The first call of the pair writes the text; the second copies it.
    Tree::WriterCache& cache = target.tree->cache();
    if (cache.node != target.node || cache.styled != styled || cache.generation != target.tree->generation()) {
      cache.node = nullptr;
      if (!Write(*target.node, styled, target.tree->TextHint(target.node), cache.text)) {
        cache.text.Release();
        return KORA_JSON_E_LIMIT;
      }
      cache.node = target.node;
      cache.styled = styled;
      cache.generation = target.tree->generation();
    }
    const KORA_JSON_RESULT copied = CopyOut(cache.text.data, cache.text.size, buffer, length);
    if (copied == KORA_JSON_S_OK && buffer != nullptr) {
      cache.node = nullptr;  // fetched: the memory goes back
      cache.text.Release();
    }
    return copied;
  });
  if (result == KORA_JSON_E_LIMIT || result == KORA_JSON_E_OUT_OF_MEMORY || result == KORA_JSON_E_FAIL) {
    return FailFetch(result, buffer, length);
  }
  return result;
}

size_t TextLength(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

}  // namespace

KORA_JSON_RESULT CreateJsonHandle(KORA_JSON_HANDLE* handle) {
  if (handle == nullptr || handle->uiVersion != KORA_JSON_HANDLE_VERSION) return KORA_JSON_E_INVALID_ARG;
  Tree* tree = Tree::Create();
  if (tree == nullptr) return KORA_JSON_E_OUT_OF_MEMORY;
  Fill(handle, kOwned, tree, &tree->root());
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT DestroyJsonHandle(KORA_JSON_HANDLE* handle) {
  Target target;
  if (handle == nullptr || handle->uiFlags != kOwned || !Resolve(*handle, target)) return KORA_JSON_E_INVALID_ARG;
  *handle = KORA_JSON_HANDLE{};
  target.tree->ReleaseOwner();
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT ShareJsonHandle(KORA_JSON_HANDLE source, KORA_JSON_HANDLE* handle) {
  Target target;
  if (!Resolve(source, target) || handle == nullptr || handle->uiVersion != KORA_JSON_HANDLE_VERSION) {
    return KORA_JSON_E_INVALID_ARG;
  }
  target.tree->AddOwner();
  Fill(handle, kOwned, target.tree, target.node);
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT Reader(KORA_JSON_HANDLE handle, const char16_t* text) {
  if (text == nullptr) return KORA_JSON_E_INVALID_ARG;
  return ReadText(handle, text, kTerminated);
}

KORA_JSON_RESULT ReadText(KORA_JSON_HANDLE handle, const char16_t* text, size_t length) {
  Target target;
  if (!Resolve(handle, target) || (text == nullptr && length != 0)) return KORA_JSON_E_INVALID_ARG;
  Node parsed;
  size_t units = 0;
  const ParseResult result = Parse(target.tree->arena(), text, length, parsed, units);
  *target.node = result == ParseResult::Ok ? parsed : Node();
  target.tree->SetTextHint(target.node, units);
  target.tree->Changed();
  switch (result) {
    case ParseResult::Ok: return KORA_JSON_S_OK;
    case ParseResult::Syntax: return KORA_JSON_E_PARSE;
    case ParseResult::Limit: return KORA_JSON_E_LIMIT;
    case ParseResult::OutOfMemory: return KORA_JSON_E_OUT_OF_MEMORY;
  }
  return KORA_JSON_E_FAIL;
}

KORA_JSON_RESULT StyleWriter(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length) {
  return WriteText(handle, true, buffer, length);
}

KORA_JSON_RESULT FastWriter(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length) {
  return WriteText(handle, false, buffer, length);
}

KORA_JSON_RESULT GetAtKey(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE* out, const char16_t* key) {
  Target target;
  if (!Resolve(handle, target) || out == nullptr || key == nullptr) return KORA_JSON_E_INVALID_ARG;
  Node& node = *target.node;
  if (node.kind == Kind::Null) {
    node = Node();
    node.kind = Kind::Object;
    target.tree->Changed();
  }
  if (node.kind != Kind::Object) return KORA_JSON_E_TYPE_MISMATCH;
  const size_t keyLength = TextLength(key);
  Node* member = FindMember(node, key, keyLength);
  if (member == nullptr) {
    if (node.size == UINT32_MAX || keyLength > KORA_JSON_MAX_STRING) return KORA_JSON_E_LIMIT;
    member = AddMember(target.tree->arena(), node, key, keyLength);
    if (member == nullptr) return KORA_JSON_E_OUT_OF_MEMORY;
    target.tree->Changed();
  }
  Fill(out, kBorrowed, target.tree, member);
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT GetAtIndex(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE* out, uint32_t index) {
  Target target;
  if (!Resolve(handle, target) || out == nullptr) return KORA_JSON_E_INVALID_ARG;
  Node& node = *target.node;
  if (node.kind == Kind::Null) {
    node = Node();
    node.kind = Kind::Array;
    target.tree->Changed();
  }
  if (node.kind != Kind::Array) return KORA_JSON_E_TYPE_MISMATCH;
  Node* element = nullptr;
  if (index < node.size) {
    element = node.elements[index];
  } else if (index == node.size) {
    if (node.size == UINT32_MAX) return KORA_JSON_E_LIMIT;
    element = AppendElement(target.tree->arena(), node);
    if (element == nullptr) return KORA_JSON_E_OUT_OF_MEMORY;
    target.tree->Changed();
  } else {
    return KORA_JSON_E_OUT_OF_RANGE;
  }
  Fill(out, kBorrowed, target.tree, element);
  return KORA_JSON_S_OK;
}

int IsMember(KORA_JSON_HANDLE handle, const char16_t* key) {
  Target target;
  if (!Resolve(handle, target) || key == nullptr || target.node->kind != Kind::Object) return 0;
  return FindMember(*target.node, key, TextLength(key)) != nullptr ? 1 : 0;
}

KORA_JSON_RESULT GetInt(KORA_JSON_HANDLE handle, int32_t* value) {
  Target target;
  if (!Resolve(handle, target) || value == nullptr) return KORA_JSON_E_INVALID_ARG;
  const Node& node = *target.node;
  if (node.kind == Kind::Uint && node.unsignedInteger <= static_cast<uint64_t>(INT32_MAX)) {
    *value = static_cast<int32_t>(node.unsignedInteger);
  } else if (node.kind == Kind::Int && node.integer >= INT32_MIN) {
    *value = static_cast<int32_t>(node.integer);
  } else {
    return KORA_JSON_E_TYPE_MISMATCH;
  }
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT GetUInt(KORA_JSON_HANDLE handle, uint32_t* value) {
  Target target;
  if (!Resolve(handle, target) || value == nullptr) return KORA_JSON_E_INVALID_ARG;
  const Node& node = *target.node;
  if (node.kind != Kind::Uint || node.unsignedInteger > UINT32_MAX) return KORA_JSON_E_TYPE_MISMATCH;
  *value = static_cast<uint32_t>(node.unsignedInteger);
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT GetBool(KORA_JSON_HANDLE handle, bool* value) {
  Target target;
  if (!Resolve(handle, target) || value == nullptr) return KORA_JSON_E_INVALID_ARG;
  if (target.node->kind != Kind::Bool) return KORA_JSON_E_TYPE_MISMATCH;
  *value = target.node->boolean;
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT GetString(KORA_JSON_HANDLE handle, char16_t* buffer, uint32_t* length) {
  if (length == nullptr) return KORA_JSON_E_INVALID_ARG;
  Target target;
  if (!Resolve(handle, target)) return FailFetch(KORA_JSON_E_INVALID_ARG, buffer, length);
  if (target.node->kind != Kind::String) return FailFetch(KORA_JSON_E_TYPE_MISMATCH, buffer, length);
  return CopyOut(target.node->text, target.node->size, buffer, length);
}

KORA_JSON_RESULT PutInt(KORA_JSON_HANDLE handle, int32_t value) {
  Target target;
  if (!Resolve(handle, target)) return KORA_JSON_E_INVALID_ARG;
  SetInteger(*target.node, value);
  target.tree->Changed();
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT PutUInt(KORA_JSON_HANDLE handle, uint32_t value) { return PutUInt64(handle, value); }

KORA_JSON_RESULT PutUInt64(KORA_JSON_HANDLE handle, uint64_t value) {
  Target target;
  if (!Resolve(handle, target)) return KORA_JSON_E_INVALID_ARG;
  SetUnsigned(*target.node, value);
  target.tree->Changed();
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT PutBool(KORA_JSON_HANDLE handle, bool value) {
  Target target;
  if (!Resolve(handle, target)) return KORA_JSON_E_INVALID_ARG;
  Node node;
  node.kind = Kind::Bool;
  node.boolean = value;
  *target.node = node;
  target.tree->Changed();
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT PutString(KORA_JSON_HANDLE handle, const char16_t* value) {
  Target target;
  if (!Resolve(handle, target) || value == nullptr) return KORA_JSON_E_INVALID_ARG;
  const size_t length = TextLength(value);
  if (length > KORA_JSON_MAX_STRING) return KORA_JSON_E_LIMIT;
  Node node;
  node.kind = Kind::String;
  node.size = static_cast<uint32_t>(length);
  node.text = CopyText(target.tree->arena(), value, length);
  if (node.text == nullptr) return KORA_JSON_E_OUT_OF_MEMORY;
  node.plain = ScanText(value, length).plain;
  *target.node = node;
  target.tree->Changed();
  return KORA_JSON_S_OK;
}

KORA_JSON_RESULT PutJsonHandle(KORA_JSON_HANDLE handle, KORA_JSON_HANDLE source) {
  Target target, from;
  if (!Resolve(handle, target) || !Resolve(source, from)) return KORA_JSON_E_INVALID_ARG;
  Arena& arena = target.tree->arena();
  const Arena::Mark mark = arena.Position();
  // Copy first: the source may lie inside the value it replaces.
  Node copy;
  if (!DeepCopy(arena, *from.node, copy)) {
    arena.Rewind(mark);
    return KORA_JSON_E_OUT_OF_MEMORY;
  }
  *target.node = copy;
  target.tree->Changed();
  return KORA_JSON_S_OK;
}

}  // namespace Api
}  // namespace KoraJson
