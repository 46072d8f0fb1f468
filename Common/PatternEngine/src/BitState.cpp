// The bounded backtracker: depth-first search in priority order, exactly like
// a classic backtracking matcher, except that each (instruction, position)
// pair is explored at most once. Without back-references the rest of a match
// from a given pair does not depend on how the search got there, so a pair
// that failed once fails again and is skipped:
//   "(a|a)*c" on "aaaa": the second "a" alternative reaches pairs the first
//   already tried, so the search ends after O(program × text) steps, not 2^n.
// The first match reached is therefore the one a plain backtracker returns,
// captures included. The search and its capture restores live on an explicit
// stack (at most two entries per pair), so nothing recurses.
#include <cstring>
#include <memory>

#include "Program.h"

namespace PatternEngine {
namespace detail {
namespace {

struct Job {
  std::uint32_t pc_or_slot;
  std::int32_t pos_or_value;
  bool restore;  // put `pos_or_value` back into capture slot `pc_or_slot`
};

// One bit per (instruction, position), one row of whole words per position,
// rows zeroed only when the search first reaches them.
class VisitedBitmap {
 public:
  VisitedBitmap(std::size_t instructions, std::uint32_t length)
      : m_rowWords((instructions + 63) / 64),
        m_words(new std::uint64_t[m_rowWords * (std::size_t{length} + 1)]) {}

  // True the first time the pair is seen.
  bool Visit(std::uint32_t pc, std::uint32_t pos) {
    if (pos >= m_clearedRows) {
      std::memset(m_words.get() + m_clearedRows * m_rowWords, 0,
                  (pos + 1 - m_clearedRows) * m_rowWords * sizeof(std::uint64_t));
      m_clearedRows = std::size_t{pos} + 1;
    }
    std::uint64_t& word = m_words[pos * m_rowWords + pc / 64];
    const std::uint64_t bit = std::uint64_t{1} << (pc % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::size_t m_rowWords;
  std::unique_ptr<std::uint64_t[]> m_words;
  std::size_t m_clearedRows = 0;
};

}  // namespace

MatchStatus RunBitState(const Program& program, const Subject& subject,
                        const LookaheadTable* lookahead, std::vector<std::int32_t>* slots) {
  std::vector<std::int32_t>& cap = *slots;
  cap.assign(program.NumSlots(), kUnset);
  VisitedBitmap visited(program.insts.size(), subject.length);
  std::vector<Job> stack;
  const std::uint32_t lastStart = program.anchored ? 0 : subject.length;
  // The bitmap is kept across start positions: a pair that failed from one
  // start fails from any other.
  for (std::uint32_t start = 0; start <= lastStart; ++start) {
    stack.push_back(Job{program.start, static_cast<std::int32_t>(start), false});
    while (!stack.empty()) {
      const Job job = stack.back();
      stack.pop_back();
      if (job.restore) {
        cap[job.pc_or_slot] = job.pos_or_value;
        continue;
      }
      std::uint32_t pc = job.pc_or_slot;
      auto pos = static_cast<std::uint32_t>(job.pos_or_value);
      bool alive = true;
      while (alive && visited.Visit(pc, pos)) {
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
            stack.push_back(Job{inst.arg, static_cast<std::int32_t>(pos), false});
            pc = inst.out;
            break;
          case Op::kJump:
            pc = inst.out;
            break;
          case Op::kSave:
            stack.push_back(Job{inst.arg, cap[inst.arg], true});
            if (inst.arg % 2 == 0) {
              stack.push_back(Job{inst.arg + 1, cap[inst.arg + 1], true});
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
          case Op::kNotFollowedBy:
            alive = !lookahead->BodyMatches(inst.arg, pos);
            pc = inst.out;
            break;
          case Op::kMatch:
            cap[0] = static_cast<std::int32_t>(start);
            cap[1] = static_cast<std::int32_t>(pos);
            return MatchStatus::kMatch;
          case Op::kBackReference:  // not run by this engine
          case Op::kLookMatch:      // lookahead bodies are evaluated apart
            alive = false;
            break;
        }
      }
    }
  }
  return MatchStatus::kNoMatch;
}

}  // namespace detail
}  // namespace PatternEngine
