#include "MsgNode.h"

#include <utility>

namespace KoraMsg {

NodeRef::NodeRef(const NodeRef& other) : node_(other.node_) {
  if (node_ != nullptr) AddRef(node_);
}

NodeRef& NodeRef::operator=(NodeRef other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

NodeRef::~NodeRef() { Release(node_); }

NodeRef NodeRef::Adopt(Node* node) noexcept {
  NodeRef ref;
  ref.node_ = node;
  return ref;
}

Node* NodeRef::Detach() noexcept {
  Node* node = node_;
  node_ = nullptr;
  return node;
}

void AddRef(Node* node) noexcept { node->refs_.fetch_add(1, std::memory_order_relaxed); }

void Release(Node* node) noexcept {
  if (node == nullptr || node->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Nodes whose last reference went are chained through nextDying_, so a tree
  // of any depth is freed without recursion and without allocating.
  node->nextDying_ = nullptr;
  Node* pending = node;
  while (pending != nullptr) {
    Node* current = pending;
    pending = current->nextDying_;
    for (auto& group : current->groups_) {
      for (Value& value : group.second) {
        NodeRef* child = std::get_if<NodeRef>(&value);
        if (child == nullptr || !*child) continue;
        Node* nested = child->Detach();
        if (nested->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          nested->nextDying_ = pending;
          pending = nested;
        }
      }
    }
    delete current;
  }
}

NodeRef Node::Create(uint32_t nameId) { return NodeRef::Adopt(new Node(nameId)); }

void Node::Append(uint32_t name, Value value) { groups_[name].push_back(std::move(value)); }

const Value* Node::Find(uint32_t name, uint32_t index) const {
  const auto it = groups_.find(name);
  if (it == groups_.end() || index >= it->second.size()) return nullptr;
  return &it->second[index];
}

size_t Node::Count(uint32_t name) const {
  const auto it = groups_.find(name);
  return it == groups_.end() ? 0 : it->second.size();
}

void Node::TakeContents(Node& source) {
  Groups old;
  old.swap(groups_);
  groups_.swap(source.groups_);
  nameId_ = source.nameId_;
  // `old` goes here; nested nodes it alone kept alive are released.
}

NodeRef DeepCopy(const Node& source) {
  NodeRef root = Node::Create(source.NameId());
  std::vector<std::pair<const Node*, Node*>> work{{&source, root.get()}};
  while (!work.empty()) {
    const auto [from, to] = work.back();
    work.pop_back();
    for (const auto& group : from->groups()) {
      for (const Value& value : group.second) {
        const NodeRef* child = std::get_if<NodeRef>(&value);
        if (child == nullptr) {
          to->Append(group.first, value);
          continue;
        }
        NodeRef copy = Node::Create((*child)->NameId());
        Node* target = copy.get();
        to->Append(group.first, std::move(copy));
        work.emplace_back(child->get(), target);
      }
    }
  }
  return root;
}

bool DeepEqual(const Node& a, const Node& b) {
  std::vector<std::pair<const Node*, const Node*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (x->NameId() != y->NameId() || x->groups().size() != y->groups().size()) return false;
    auto itY = y->groups().begin();
    for (const auto& group : x->groups()) {
      const auto& other = *itY++;
      if (group.first != other.first || group.second.size() != other.second.size()) return false;
      for (size_t i = 0; i < group.second.size(); ++i) {
        const Value& u = group.second[i];
        const Value& v = other.second[i];
        if (u.index() != v.index()) return false;
        const NodeRef* childU = std::get_if<NodeRef>(&u);
        if (childU == nullptr) {
          if (!(u == v)) return false;
          continue;
        }
        work.emplace_back(childU->get(), std::get<NodeRef>(v).get());
      }
    }
  }
  return true;
}

}  // namespace KoraMsg
