// The compiled form of a pattern and the engines that run it (private to the
// pattern engine; see Matcher.cpp for how the engines are chosen and why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Syntax.h"

namespace PatternEngine {
namespace detail {

enum class Op : std::uint8_t {
  kChar,           // arg: unit; consumes it
  kAnyChar,        // consumes any unit
  kClass,          // arg: class index; consumes a unit in the class
  kSplit,          // try `out` first, then `arg`
  kJump,           // go to `out`
  kSave,           // arg: capture slot; an even slot (group start) also
                   // clears the group's end slot
  kBeginText,      // position 0
  kEndText,        // end of text
  kBackReference,  // arg: group; consumes a copy of the group's text
  kNotFollowedBy,  // arg: lookahead index; fails if its body matches here
  kLookMatch,      // end of a lookahead body
  kMatch,          // end of the pattern
};

struct Inst {
  Op op;
  std::uint32_t out;
  std::uint32_t arg;
};

// Capture slots: 0 and 1 are the whole match, 2 + 2g and 3 + 2g group g.
constexpr std::int32_t kUnset = -1;
inline std::uint32_t GroupStartSlot(std::uint32_t group) { return 2 + 2 * group; }

struct Program {
  std::vector<Inst> insts;
  std::vector<CharClass> classes;
  std::uint32_t start = 0;
  unsigned numGroups = 0;
  bool anchored = false;
  bool foldCase = false;
  bool hasBackReferences = false;
  // Lookaheads ("!"): the first instruction of each body...
  std::vector<std::uint32_t> lookBodies;
  // ...and every instruction reachable from those bodies, ordered so that
  // each comes after the instructions it reaches without consuming input
  // (what LookaheadTable evaluates, position by position).
  std::vector<std::uint32_t> lookOrder;

  std::size_t NumSlots() const { return 2 + 2 * static_cast<std::size_t>(numGroups); }
  // Does the consuming instruction `inst` accept unit `c` (already folded)?
  bool Accepts(const Inst& inst, Unit c) const {
    switch (inst.op) {
      case Op::kChar:
        return c == inst.arg;
      case Op::kAnyChar:
        return true;
      case Op::kClass:
        return classes[inst.arg].Contains(c);
      default:
        return false;
    }
  }
};

// Parses and compiles. On error returns null and fills `result`.
std::shared_ptr<const Program> CompileProgram(std::wstring_view pattern, bool caseSensitive,
                                              ParseResult* result);

// The text one match runs over.
struct Subject {
  const wchar_t* text;
  std::uint32_t length;
  bool fold;
  Unit At(std::uint32_t pos) const {
    const Unit c = UnitOf(text[pos]);
    return fold ? FoldAscii(c) : c;
  }
};

// For each lookahead and each position, whether its body matches there.
// Computed right to left in one pass, O(lookahead instructions × text).
class LookaheadTable {
 public:
  LookaheadTable(const Program& program, const Subject& subject);
  bool BodyMatches(std::uint32_t lookahead, std::uint32_t pos) const {
    const std::size_t bit = lookahead * m_stride + pos;
    return (m_bits[bit / 64] >> (bit % 64)) & 1;
  }

 private:
  std::size_t m_stride = 0;
  std::vector<std::uint64_t> m_bits;
};

enum class MatchStatus { kNoMatch, kMatch, kBudgetExceeded };
enum class EngineKind { kAutomatic, kBitState, kPikeVm, kBacktracker };

// Engines of one signature: search `subject` with `program`, leftmost start
// first, first match in priority order; on kMatch `slots` holds NumSlots()
// positions (kUnset for a group that took no part). `lookahead` is required
// when the program has lookaheads (BitState and PikeVm only).
MatchStatus RunBitState(const Program& program, const Subject& subject,
                        const LookaheadTable* lookahead, std::vector<std::int32_t>* slots);
MatchStatus RunPikeVm(const Program& program, const Subject& subject,
                      const LookaheadTable* lookahead, std::vector<std::int32_t>* slots);
MatchStatus RunBacktracker(const Program& program, const Subject& subject, std::size_t stepBudget,
                           std::vector<std::int32_t>* slots);

// Largest program × (text + 1) the BitState engine takes on (its visited
// bitmap has one bit per pair).
constexpr std::size_t kBitStateMaxStates = 256 * 1024;

// Chooses the engine (or uses `kind`, for tests) and runs it.
MatchStatus RunProgram(const Program& program, const wchar_t* text, std::size_t length,
                       EngineKind kind, std::vector<std::int32_t>* slots);

}  // namespace detail
}  // namespace PatternEngine
