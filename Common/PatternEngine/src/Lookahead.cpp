// Answers for "!x": does the body x match at position p, for every p.
//
// Without back-references a body's success at p depends only on p, so all
// positions are settled in one right-to-left pass. For each position the
// pass fills one row of booleans "instruction i, started here, reaches the
// body's end": a consuming instruction looks at the row of the next position,
// every other one at instructions of its own row, which Program::lookOrder
// lists first. Nested "!" are just more instructions in the same rows.
//   "!(ab)" on "aab": row 2 {b: yes}, row 1 {b: no, a: yes}, row 0 {a: no}
// Time O(lookahead instructions × text), memory two rows plus one bit per
// lookahead and position; no recursion, no backtracking.
#include "Program.h"

namespace PatternEngine {
namespace detail {

LookaheadTable::LookaheadTable(const Program& program, const Subject& subject) {
  const std::size_t count = program.lookBodies.size();
  m_stride = std::size_t{subject.length} + 1;
  m_bits.assign((count * m_stride + 63) / 64, 0);
  if (count == 0) return;
  const std::vector<Inst>& insts = program.insts;
  std::vector<char> row(insts.size(), 0);      // position `pos`
  std::vector<char> nextRow(insts.size(), 0);  // position `pos + 1`
  for (std::uint32_t pos = subject.length + 1; pos-- > 0;) {
    const bool hasUnit = pos < subject.length;
    const Unit c = hasUnit ? subject.At(pos) : 0;
    for (std::uint32_t pc : program.lookOrder) {
      const Inst& inst = insts[pc];
      bool reaches = false;
      switch (inst.op) {
        case Op::kChar:
        case Op::kAnyChar:
        case Op::kClass:
          reaches = hasUnit && nextRow[inst.out] && program.Accepts(inst, c);
          break;
        case Op::kSplit:
          reaches = row[inst.out] || row[inst.arg];
          break;
        case Op::kJump:
        case Op::kSave:
          reaches = row[inst.out] != 0;
          break;
        case Op::kBeginText:
          reaches = pos == 0 && row[inst.out];
          break;
        case Op::kEndText:
          reaches = pos == subject.length && row[inst.out];
          break;
        case Op::kNotFollowedBy:
          reaches = !row[program.lookBodies[inst.arg]] && row[inst.out];
          break;
        case Op::kLookMatch:
          reaches = true;
          break;
        case Op::kBackReference:  // programs with these use the backtracker
        case Op::kMatch:
          break;
      }
      row[pc] = reaches;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (row[program.lookBodies[k]]) {
        const std::size_t bit = k * m_stride + pos;
        m_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
    }
    row.swap(nextRow);
  }
}

}  // namespace detail
}  // namespace PatternEngine
