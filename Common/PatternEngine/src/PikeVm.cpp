// The breadth-first engine for texts too long for the BitState bitmap.
//
// All threads advance one text position at a time, kept in priority order;
// a thread reaching an instruction that a higher-priority thread already
// holds at this position is dropped, because the earlier thread will do
// everything it could. When a thread matches, the threads after it (lower
// priority) are cut, and the ones before it may still find a preferred
// match. This yields the leftmost, first-in-priority match a backtracker
// would return, in O(program × text × captures) time and O(program ×
// captures) memory:
//   "a*?b|a" on "aab": threads {a*? loop, a} -> the "a" alternative matches
//   at 1 but ranks below the lazy loop, which matches "aab" and wins.
#include <algorithm>
#include <memory>

#include "Program.h"

namespace PatternEngine {
namespace detail {
namespace {

// Threads at one position: a sparse set of instructions in priority order,
// each with its capture slots.
class ThreadList {
 public:
  ThreadList(std::size_t instructions, std::size_t numSlots)
      : m_numSlots(numSlots),
        m_dense(instructions),
        m_sparse(instructions, 0),
        m_slots(new std::int32_t[instructions * numSlots]) {}  // written before read

  std::size_t Size() const { return m_size; }
  void Clear() { m_size = 0; }
  std::uint32_t PcAt(std::size_t i) const { return m_dense[i]; }
  std::int32_t* SlotsAt(std::size_t i) { return m_slots.get() + i * m_numSlots; }
  bool Contains(std::uint32_t pc) const {
    const std::uint32_t i = m_sparse[pc];
    return i < m_size && m_dense[i] == pc;
  }
  std::size_t Insert(std::uint32_t pc) {
    m_dense[m_size] = pc;
    m_sparse[pc] = static_cast<std::uint32_t>(m_size);
    return m_size++;
  }

 private:
  std::size_t m_numSlots;
  std::vector<std::uint32_t> m_dense;
  std::vector<std::uint32_t> m_sparse;
  std::unique_ptr<std::int32_t[]> m_slots;
  std::size_t m_size = 0;
};

struct Job {
  std::uint32_t pc_or_slot;
  std::int32_t value;
  bool restore;
};

class PikeVm {
 public:
  PikeVm(const Program& program, const Subject& subject, const LookaheadTable* lookahead)
      : m_program(program),
        m_subject(subject),
        m_lookahead(lookahead),
        m_numSlots(program.NumSlots()),
        m_current(program.insts.size(), m_numSlots),
        m_next(program.insts.size(), m_numSlots),
        m_cap(m_numSlots, kUnset) {}

  MatchStatus Run(std::vector<std::int32_t>* slots);

 private:
  void AddThread(ThreadList* list, std::uint32_t pc, std::uint32_t pos);

  const Program& m_program;
  const Subject& m_subject;
  const LookaheadTable* m_lookahead;
  std::size_t m_numSlots;
  ThreadList m_current;
  ThreadList m_next;
  std::vector<std::int32_t> m_cap;  // captures of the thread being followed
  std::vector<Job> m_stack;
};

// Follows every instruction reachable from `pc` at `pos` without consuming,
// in priority order, and stores a thread at each consuming or final one.
void PikeVm::AddThread(ThreadList* list, std::uint32_t pc0, std::uint32_t pos) {
  m_stack.push_back(Job{pc0, 0, false});
  while (!m_stack.empty()) {
    const Job job = m_stack.back();
    m_stack.pop_back();
    if (job.restore) {
      m_cap[job.pc_or_slot] = job.value;
      continue;
    }
    const std::uint32_t pc = job.pc_or_slot;
    if (list->Contains(pc)) continue;
    const std::size_t index = list->Insert(pc);
    const Inst& inst = m_program.insts[pc];
    switch (inst.op) {
      case Op::kJump:
        m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kSplit:
        m_stack.push_back(Job{inst.arg, 0, false});
        m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kSave:
        m_stack.push_back(Job{inst.arg, m_cap[inst.arg], true});
        if (inst.arg % 2 == 0) {
          m_stack.push_back(Job{inst.arg + 1, m_cap[inst.arg + 1], true});
          m_cap[inst.arg + 1] = kUnset;
        }
        m_cap[inst.arg] = static_cast<std::int32_t>(pos);
        m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kBeginText:
        if (pos == 0) m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kEndText:
        if (pos == m_subject.length) m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kNotFollowedBy:
        if (!m_lookahead->BodyMatches(inst.arg, pos)) m_stack.push_back(Job{inst.out, 0, false});
        break;
      case Op::kChar:
      case Op::kAnyChar:
      case Op::kClass:
      case Op::kMatch:
        std::copy(m_cap.begin(), m_cap.end(), list->SlotsAt(index));
        break;
      case Op::kBackReference:  // not run by this engine
      case Op::kLookMatch:
        break;
    }
  }
}

MatchStatus PikeVm::Run(std::vector<std::int32_t>* slots) {
  bool matched = false;
  for (std::uint32_t pos = 0;; ++pos) {
    // A new start ranks below every thread already running.
    if (!matched && (!m_program.anchored || pos == 0)) {
      std::fill(m_cap.begin(), m_cap.end(), kUnset);
      m_cap[0] = static_cast<std::int32_t>(pos);
      AddThread(&m_current, m_program.start, pos);
    }
    if (m_current.Size() == 0 && (matched || m_program.anchored)) break;
    m_next.Clear();
    const bool hasUnit = pos < m_subject.length;
    const Unit c = hasUnit ? m_subject.At(pos) : 0;
    for (std::size_t i = 0; i < m_current.Size(); ++i) {
      const Inst& inst = m_program.insts[m_current.PcAt(i)];
      if (inst.op == Op::kMatch) {
        const std::int32_t* found = m_current.SlotsAt(i);
        slots->assign(found, found + m_numSlots);
        (*slots)[1] = static_cast<std::int32_t>(pos);
        matched = true;
        break;  // cut the lower-priority threads
      }
      if (hasUnit && m_program.Accepts(inst, c)) {
        const std::int32_t* from = m_current.SlotsAt(i);
        std::copy(from, from + m_numSlots, m_cap.begin());
        AddThread(&m_next, inst.out, pos + 1);
      }
    }
    std::swap(m_current, m_next);
    if (!hasUnit) break;
  }
  return matched ? MatchStatus::kMatch : MatchStatus::kNoMatch;
}

}  // namespace

MatchStatus RunPikeVm(const Program& program, const Subject& subject,
                      const LookaheadTable* lookahead, std::vector<std::int32_t>* slots) {
  PikeVm vm(program, subject, lookahead);
  return vm.Run(slots);
}

}  // namespace detail
}  // namespace PatternEngine
