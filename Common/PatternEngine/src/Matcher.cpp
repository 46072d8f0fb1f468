// How a pattern is matched, and why this way.
//
// Patterns come from outside (the short-link list arrives with every rating
// call) and texts are URLs of any length, so a match must not be able to take
// exponential time or unbounded stack, whatever the pattern. A textbook
// backtracker can: "(a|a)*c" on "aaaa...a" tries every way of splitting the
// a's, 2^n of them. Yet results must be those of a backtracker (leftmost
// start, then earlier alternative / greedy-more / lazy-less first, and the
// captures that path sets), because that is what the pattern language means.
//
// So a pattern goes through three stages, as in RE2:
//  1. Parser.cpp reads it into an immutable tree, refusing anything past the
//     limits in AtlRegExp.h (length, nesting, "!" count) and loops whose
//     body can match empty ("(a*)*"), with an explicit stack, no recursion.
//  2. Compiler.cpp turns the tree into a flat program of instructions.
//  3. One of these engines runs the program; all give the backtracker's
//     answer and none recurses:
//     - BitState.cpp: depth-first in priority order with a visited bit per
//       (instruction, position); O(program × text) time and bits. Used when
//       that bitmap is small (kBitStateMaxStates), i.e. most URL matches.
//     - PikeVm.cpp: all threads in lock step, in priority order;
//       O(program × text × captures) time, O(program × captures) memory.
//       Used for longer texts.
//     - Backtracker.cpp: for patterns with back-references, where no pair can
//       be written off as failed. Plain backtracking with a step budget
//       (kBackReferenceStepBudget); when it runs out the match reports
//       kBudgetExceeded instead of hanging.
//     "!x" is answered for every position at once by LookaheadTable
//     (Lookahead.cpp), in O(body × text), for the first two engines; the
//     backtracker searches the body in line.
#include <optional>

#include "Program.h"

namespace PatternEngine {
namespace detail {

MatchStatus RunProgram(const Program& program, const wchar_t* text, std::size_t length,
                       EngineKind kind, std::vector<std::int32_t>* slots) {
  if (length > ATL::kMaxTextLength) return MatchStatus::kBudgetExceeded;
  const Subject subject{text, static_cast<std::uint32_t>(length), program.foldCase};
  if (program.hasBackReferences || kind == EngineKind::kBacktracker) {
    return RunBacktracker(program, subject, ATL::kBackReferenceStepBudget, slots);
  }
  if (kind == EngineKind::kAutomatic) {
    const bool small = program.insts.size() * (length + 1) <= kBitStateMaxStates;
    kind = small ? EngineKind::kBitState : EngineKind::kPikeVm;
  }
  std::optional<LookaheadTable> lookahead;
  if (!program.lookBodies.empty()) lookahead.emplace(program, subject);
  const LookaheadTable* table = lookahead ? &*lookahead : nullptr;
  return kind == EngineKind::kBitState ? RunBitState(program, subject, table, slots)
                                       : RunPikeVm(program, subject, table, slots);
}

}  // namespace detail
}  // namespace PatternEngine
