// The message-buffer tree, without any platform code: nodes with a name ID
// and named values, reference counted, copied and compared without recursion
// (a tree built in memory may be of any depth).
//
// Ownership: a NodeRef owns one reference. A node holds its nested nodes
// through NodeRefs, so a nested node stays alive while its parent holds it or
// anyone else holds a reference obtained from it.
//
// Threads: reference counting is atomic; everything else follows the rules
// of KoraMsg.h (reads may overlap, a write may not overlap anything on the
// same tree).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace KoraMsg {

class Node;

// An owning reference to a node (intrusive count). Moving transfers it.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  NodeRef& operator=(NodeRef other) noexcept;
  ~NodeRef();

  // Takes over a reference the caller already counted.
  static NodeRef Adopt(Node* node) noexcept;
  // Gives up the reference without releasing it (the caller now owns it).
  Node* Detach() noexcept;

  Node* get() const { return node_; }
  Node* operator->() const { return node_; }
  Node& operator*() const { return *node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // Identity, not contents (DeepEqual compares contents).
  bool operator==(const NodeRef& other) const { return node_ == other.node_; }

 private:
  Node* node_ = nullptr;
};

// Counts one more reference to a live node.
void AddRef(Node* node) noexcept;
// Releases one reference; a node whose last reference goes is deleted
// together with every nested node it alone kept alive (iteratively).
void Release(Node* node) noexcept;

enum class ValueType : uint8_t { Int32 = 1, UInt32 = 2, String = 3, WString = 4, Binary = 5, Data = 6 };

// A binary block (a distinct type from the narrow string).
struct Bytes {
  std::string bytes;
  bool operator==(const Bytes& other) const { return bytes == other.bytes; }
};

// One value; the alternative's index + 1 is its ValueType.
using Value = std::variant<int32_t, uint32_t, std::string, std::u16string, Bytes, NodeRef>;

inline ValueType TypeOf(const Value& value) { return static_cast<ValueType>(value.index() + 1); }

class Node {
 public:
  // Values by name; under one name in the order they were added.
  using Groups = std::map<uint32_t, std::vector<Value>>;

  static NodeRef Create(uint32_t nameId);

  uint32_t NameId() const { return nameId_; }
  void SetNameId(uint32_t nameId) { nameId_ = nameId; }

  // Appends under `name`. Strings must not contain NUL (callers check).
  void Append(uint32_t name, Value value);
  // The value at (name, index), or null.
  const Value* Find(uint32_t name, uint32_t index) const;
  // How many values `name` holds.
  size_t Count(uint32_t name) const;

  const Groups& groups() const { return groups_; }
  // Replaces name ID and values by `source`'s (which is left empty).
  void TakeContents(Node& source);

 private:
  friend void AddRef(Node*) noexcept;
  friend void Release(Node*) noexcept;
  explicit Node(uint32_t nameId) : nameId_(nameId) {}
  ~Node() = default;

  std::atomic<size_t> refs_{1};
  uint32_t nameId_;
  Groups groups_;
  Node* nextDying_ = nullptr;  // Release's chain of nodes to delete
};

// A new tree equal to `source`'s (the source is only read).
NodeRef DeepCopy(const Node& source);

// True when both trees hold the same name IDs and values in the same order.
bool DeepEqual(const Node& a, const Node& b);

}  // namespace KoraMsg
