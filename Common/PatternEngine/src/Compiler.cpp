// Turning the tree into a flat program (Program.h).
//
// Each node becomes a fragment: its first instruction and the exits still to
// be connected to whatever follows. Nodes are visited in index order, which
// puts children before parents (Syntax.h), so no recursion is needed:
//   a*  ->  L: split(body, exit)   body: char 'a' -> L
//   a+? ->  body: char 'a' -> L    L: split(exit, body)   (lazy: exit first)
#include <new>

#include "Program.h"

namespace PatternEngine {
namespace detail {
namespace {

// Pike VM threads carry one capture array each, so program size × slots is
// bounded to keep its memory below a few tens of megabytes.
constexpr std::size_t kMaxProgramSlotProduct = std::size_t{4} << 20;

// An exit is (instruction << 1) | 0 for its `out`, | 1 for its `arg`.
struct Fragment {
  std::uint32_t begin = 0;
  std::vector<std::uint32_t> exits;
};

class Compiler {
 public:
  Compiler(const Syntax& syntax, Program* program) : m_syntax(syntax), m_program(*program) {}
  ParseResult Run();

 private:
  std::uint32_t Emit(Op op, std::uint32_t out = 0, std::uint32_t arg = 0) {
    m_program.insts.push_back(Inst{op, out, arg});
    return static_cast<std::uint32_t>(m_program.insts.size() - 1);
  }
  void Patch(const std::vector<std::uint32_t>& exits, std::uint32_t target) {
    for (std::uint32_t exit : exits) {
      Inst& inst = m_program.insts[exit >> 1];
      ((exit & 1) ? inst.arg : inst.out) = target;
    }
  }
  static void Append(std::vector<std::uint32_t>* to, std::vector<std::uint32_t>* from) {
    if (to->size() < from->size()) to->swap(*from);
    to->insert(to->end(), from->begin(), from->end());
    from->clear();
  }
  static std::uint32_t OutExit(std::uint32_t inst) { return inst << 1; }
  static std::uint32_t ArgExit(std::uint32_t inst) { return (inst << 1) | 1; }

  Fragment Build(const Node& node, std::vector<Fragment>& fragments);
  bool OrderLookaheads();

  const Syntax& m_syntax;
  Program& m_program;
};

Fragment Compiler::Build(const Node& node, std::vector<Fragment>& fragments) {
  Fragment f;
  switch (node.kind) {
    case NodeKind::kEmpty:
      f.begin = Emit(Op::kJump);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kLiteral:
      f.begin = Emit(Op::kChar, 0, node.value);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kAnyChar:
      f.begin = Emit(Op::kAnyChar);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kClass:
      f.begin = Emit(Op::kClass, 0, node.value);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kBeginText:
      f.begin = Emit(Op::kBeginText);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kEndText:
      f.begin = Emit(Op::kEndText);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kBackReference:
      f.begin = Emit(Op::kBackReference, 0, node.value);
      f.exits.push_back(OutExit(f.begin));
      break;
    case NodeKind::kConcat: {
      f = std::move(fragments[node.children[0]]);
      for (std::size_t i = 1; i < node.children.size(); ++i) {
        Fragment& next = fragments[node.children[i]];
        Patch(f.exits, next.begin);
        f.exits = std::move(next.exits);
      }
      break;
    }
    case NodeKind::kAlternate: {
      // split(c0, split(c1, ... c[n-1])): earlier alternatives first.
      f = std::move(fragments[node.children.back()]);
      for (std::size_t i = node.children.size() - 1; i-- > 0;) {
        Fragment& alt = fragments[node.children[i]];
        const std::uint32_t split = Emit(Op::kSplit, alt.begin, f.begin);
        Append(&f.exits, &alt.exits);
        f.begin = split;
      }
      break;
    }
    case NodeKind::kRepeat: {
      Fragment& body = fragments[node.children[0]];
      const std::uint32_t split = Emit(Op::kSplit);
      Inst& inst = m_program.insts[split];
      // Greedy prefers the body (`out`), lazy prefers leaving (`out`).
      (node.greedy ? inst.out : inst.arg) = body.begin;
      const std::uint32_t exit = node.greedy ? ArgExit(split) : OutExit(split);
      if (!node.unbounded) {  // x?
        f.begin = split;
        f.exits = std::move(body.exits);
        f.exits.push_back(exit);
      } else {  // x* loops back to the split, x+ enters the body first
        Patch(body.exits, split);
        f.begin = node.minimum == 0 ? split : body.begin;
        f.exits.push_back(exit);
      }
      break;
    }
    case NodeKind::kGroup: {
      Fragment& body = fragments[node.children[0]];
      if (node.value == kNoCapture) {
        f = std::move(body);
        break;
      }
      const std::uint32_t open = Emit(Op::kSave, body.begin, GroupStartSlot(node.value));
      const std::uint32_t close = Emit(Op::kSave, 0, GroupStartSlot(node.value) + 1);
      Patch(body.exits, close);
      f.begin = open;
      f.exits.push_back(OutExit(close));
      break;
    }
    case NodeKind::kNotFollowedBy: {
      Fragment& body = fragments[node.children[0]];
      Patch(body.exits, Emit(Op::kLookMatch));
      const auto index = static_cast<std::uint32_t>(m_program.lookBodies.size());
      m_program.lookBodies.push_back(body.begin);
      f.begin = Emit(Op::kNotFollowedBy, 0, index);
      f.exits.push_back(OutExit(f.begin));
      break;
    }
  }
  return f;
}

// Orders the instructions of the lookahead bodies for LookaheadTable: every
// instruction after those it reaches at the same position (through splits,
// jumps, saves, assertions and nested lookaheads). Fails on a cycle, which
// the empty-repeat check rules out.
bool Compiler::OrderLookaheads() {
  const std::vector<Inst>& insts = m_program.insts;
  std::vector<std::uint32_t> region;
  std::vector<char> inRegion(insts.size(), 0);
  auto reach = [&](std::uint32_t pc) {
    if (!inRegion[pc]) {
      inRegion[pc] = 1;
      region.push_back(pc);
    }
  };
  for (std::uint32_t body : m_program.lookBodies) reach(body);
  for (std::size_t i = 0; i < region.size(); ++i) {
    const Inst& inst = insts[region[i]];
    switch (inst.op) {
      case Op::kSplit:
        reach(inst.out);
        reach(inst.arg);
        break;
      case Op::kNotFollowedBy:
        reach(inst.out);
        reach(m_program.lookBodies[inst.arg]);
        break;
      case Op::kLookMatch:
      case Op::kMatch:
        break;
      default:
        reach(inst.out);
        break;
    }
  }
  // Successors reached without consuming input.
  auto epsilon = [&](std::uint32_t pc, unsigned k, std::uint32_t* next) {
    const Inst& inst = insts[pc];
    switch (inst.op) {
      case Op::kSplit:
        *next = k == 0 ? inst.out : inst.arg;
        return k < 2;
      case Op::kNotFollowedBy:
        *next = k == 0 ? m_program.lookBodies[inst.arg] : inst.out;
        return k < 2;
      case Op::kJump:
      case Op::kSave:
      case Op::kBeginText:
      case Op::kEndText:
        *next = inst.out;
        return k < 1;
      default:
        return false;
    }
  };
  enum : char { kNew, kOpen, kDone };
  std::vector<char> state(insts.size(), kNew);
  std::vector<std::pair<std::uint32_t, unsigned>> stack;
  for (std::uint32_t root : region) {
    if (state[root] != kNew) continue;
    state[root] = kOpen;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [pc, k] = stack.back();
      std::uint32_t next;
      if (epsilon(pc, k, &next)) {
        ++k;
        if (state[next] == kOpen) return false;
        if (state[next] == kNew) {
          state[next] = kOpen;
          stack.emplace_back(next, 0);
        }
        continue;
      }
      state[pc] = kDone;
      m_program.lookOrder.push_back(pc);
      stack.pop_back();
    }
  }
  return true;
}

ParseResult Compiler::Run() {
  ParseResult result;
  const std::vector<Node>& nodes = m_syntax.nodes;
  m_program.classes = m_syntax.classes;
  m_program.numGroups = m_syntax.numGroups;
  m_program.anchored = m_syntax.anchored;
  m_program.foldCase = m_syntax.foldCase;
  m_program.hasBackReferences = m_syntax.hasBackReferences;
  std::vector<Fragment> fragments(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    fragments[i] = Build(nodes[i], fragments);
    if (m_program.insts.size() > ATL::kMaxProgramSize) {
      result.error = ATL::REPARSE_ERROR_INVALID_INPUT;
      result.offset = nodes[i].offset;
      return result;
    }
  }
  Fragment& root = fragments[m_syntax.root];
  Patch(root.exits, Emit(Op::kMatch));
  m_program.start = root.begin;
  if (m_program.insts.size() * m_program.NumSlots() > kMaxProgramSlotProduct) {
    result.error = ATL::REPARSE_ERROR_INVALID_INPUT;
    return result;
  }
  if (!m_program.hasBackReferences && !OrderLookaheads()) {
    result.error = ATL::REPARSE_ERROR_EMPTY_REPEATOP;
  }
  return result;
}

}  // namespace

std::shared_ptr<const Program> CompileProgram(std::wstring_view pattern, bool caseSensitive,
                                              ParseResult* result) {
  try {
    Syntax syntax;
    *result = ParsePattern(pattern, caseSensitive, &syntax);
    if (result->error != ATL::REPARSE_ERROR_OK) return nullptr;
    auto program = std::make_shared<Program>();
    *result = Compiler(syntax, program.get()).Run();
    if (result->error != ATL::REPARSE_ERROR_OK) return nullptr;
    return program;
  } catch (const std::bad_alloc&) {
    result->error = ATL::REPARSE_ERROR_OUTOFMEMORY;
    result->offset = 0;
    return nullptr;
  }
}

}  // namespace detail
}  // namespace PatternEngine
