// The engine for patterns with back-references ("<{.*?}>.*?</\0>").
//
// What follows a back-reference depends on the text its group captured, so
// no (instruction, position) pair can be written off as failed and the
// search may take exponential time. It runs as a plain backtracker on an
// explicit stack and counts its steps; past the budget it stops and says so.
// "!x" pushes a barrier and searches x: reaching x's end unwinds to the
// barrier and fails; popping the barrier means x found nothing, so the
// search goes on after "!x" with the captures it had.
#include "Program.h"

namespace PatternEngine {
namespace detail {
namespace {

// Beyond this many pending entries the search stops as over budget (about
// 12 MB of stack).
constexpr std::size_t kMaxStackEntries = std::size_t{1} << 20;

enum class JobKind : std::uint8_t { kExplore, kRestore, kBarrier };

struct Job {
  std::uint32_t pc_or_slot;
  std::int32_t pos_or_value;
  JobKind kind;
};

}  // namespace

MatchStatus RunBacktracker(const Program& program, const Subject& subject, std::size_t stepBudget,
                           std::vector<std::int32_t>* slots) {
  std::vector<std::int32_t>& cap = *slots;
  cap.assign(program.NumSlots(), kUnset);
  std::vector<Job> stack;
  std::size_t steps = 0;
  const std::uint32_t lastStart = program.anchored ? 0 : subject.length;
  for (std::uint32_t start = 0; start <= lastStart; ++start) {
    stack.push_back(Job{program.start, static_cast<std::int32_t>(start), JobKind::kExplore});
    while (!stack.empty()) {
      if (stack.size() > kMaxStackEntries) return MatchStatus::kBudgetExceeded;
      const Job job = stack.back();
      stack.pop_back();
      if (job.kind == JobKind::kRestore) {
        cap[job.pc_or_slot] = job.pos_or_value;
        continue;
      }
      // kExplore, or kBarrier: the "!" body failed, so go on after the "!".
      std::uint32_t pc = job.pc_or_slot;
      auto pos = static_cast<std::uint32_t>(job.pos_or_value);
      for (bool alive = true; alive;) {
        if (++steps > stepBudget) return MatchStatus::kBudgetExceeded;
        const Inst& inst = program.insts[pc];
        switch (inst.op) {
          case Op::kChar:
          case Op::kAnyChar:
          case Op::kClass:
            alive = pos < subject.length && program.Accepts(inst, subject.At(pos));
            ++pos;
            pc = inst.out;
            break;
          case Op::kSplit:
            stack.push_back(Job{inst.arg, static_cast<std::int32_t>(pos), JobKind::kExplore});
            pc = inst.out;
            break;
          case Op::kJump:
            pc = inst.out;
            break;
          case Op::kSave:
            stack.push_back(Job{inst.arg, cap[inst.arg], JobKind::kRestore});
            if (inst.arg % 2 == 0) {
              stack.push_back(Job{inst.arg + 1, cap[inst.arg + 1], JobKind::kRestore});
              cap[inst.arg + 1] = kUnset;
            }
            cap[inst.arg] = static_cast<std::int32_t>(pos);
            pc = inst.out;
            break;
          case Op::kBeginText:
            alive = pos == 0;
            pc = inst.out;
            break;
          case Op::kEndText:
            alive = pos == subject.length;
            pc = inst.out;
            break;
          case Op::kBackReference: {
            const std::int32_t from = cap[GroupStartSlot(inst.arg)];
            const std::int32_t to = cap[GroupStartSlot(inst.arg) + 1];
            if (from == kUnset || to == kUnset || to < from) {
              alive = false;  // a group that took no part matches nothing
              break;
            }
            const auto count = static_cast<std::uint32_t>(to - from);
            alive = count <= subject.length - pos;
            for (std::uint32_t i = 0; alive && i < count; ++i) {
              alive = subject.At(static_cast<std::uint32_t>(from) + i) == subject.At(pos + i);
            }
            pos += count;
            steps += count;
            pc = inst.out;
            break;
          }
          case Op::kNotFollowedBy:
            stack.push_back(Job{inst.out, static_cast<std::int32_t>(pos), JobKind::kBarrier});
            pc = program.lookBodies[inst.arg];
            break;
          case Op::kLookMatch:
            // The body matched, so the "!" fails: drop the rest of the body's
            // search (undoing its captures) up to and including its barrier.
            while (!stack.empty()) {
              const Job undo = stack.back();
              stack.pop_back();
              if (undo.kind == JobKind::kRestore) cap[undo.pc_or_slot] = undo.pos_or_value;
              if (undo.kind == JobKind::kBarrier) break;
            }
            alive = false;
            break;
          case Op::kMatch:
            cap[0] = static_cast<std::int32_t>(start);
            cap[1] = static_cast<std::int32_t>(pos);
            return MatchStatus::kMatch;
        }
      }
    }
  }
  return MatchStatus::kNoMatch;
}

}  // namespace detail
}  // namespace PatternEngine
