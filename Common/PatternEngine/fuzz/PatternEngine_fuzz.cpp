// libFuzzer target for the pattern engine.
//
// Input: one flag byte (bit 0: case-sensitive), then the pattern up to the
// first NUL byte, then the text; each byte is one character. Checks that
// parsing and matching never crash, that a match lies inside the text, that
// only patterns with back-references report an exhausted budget, and that
// the engines agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "PatternEngine/AtlRegExp.h"
#include "Program.h"

namespace {

using namespace PatternEngine::detail;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool caseSensitive = (data[0] & 1) != 0;
  std::wstring pattern, text;
  std::size_t i = 1;
  for (; i < size && data[i] != 0; ++i) pattern += static_cast<wchar_t>(data[i]);
  for (++i; i < size; ++i) text += static_cast<wchar_t>(data[i]);
  if (pattern.size() > 1000 || text.size() > 2000) return 0;

  ATL::CAtlRegExpW re;
  const ATL::REParseError error = re.Parse(pattern.c_str(), caseSensitive);
  ParseResult parsed;
  auto program = CompileProgram(pattern, caseSensitive, &parsed);
  Check((error == ATL::REPARSE_ERROR_OK) == (program != nullptr));
  Check(error == parsed.error);
  if (!program) {
    Check(re.GetErrorOffset() <= pattern.size());
    return 0;
  }

  ATL::CAtlREMatchContextW context;
  const bool matched = re.MatchText(text.data(), text.size(), &context);
  if (context.LastMatchBudgetExceeded()) {
    Check(!matched && program->hasBackReferences);
    return 0;
  }
  const wchar_t* begin = text.data();
  const wchar_t* end = begin + text.size();
  if (matched) {
    Check(begin <= context.m_Match.szStart && context.m_Match.szStart <= context.m_Match.szEnd &&
          context.m_Match.szEnd <= end);
    for (unsigned g = 0; g < context.m_uNumGroups; ++g) {
      const wchar_t* from = nullptr;
      const wchar_t* to = nullptr;
      context.GetMatch(g, &from, &to);
      Check((from == nullptr) == (to == nullptr));
      Check(from == nullptr || (begin <= from && from <= to && to <= end));
    }
  }
  if (program->hasBackReferences) return 0;

  // Differential: every engine gives the same answer.
  const Subject subject{text.data(), static_cast<std::uint32_t>(text.size()), program->foldCase};
  LookaheadTable lookahead(*program, subject);
  std::vector<std::int32_t> bitState, pike, backtrack;
  const MatchStatus a = RunBitState(*program, subject, &lookahead, &bitState);
  const MatchStatus b = RunPikeVm(*program, subject, &lookahead, &pike);
  Check(a != MatchStatus::kBudgetExceeded && a == b);
  Check((a == MatchStatus::kMatch) == matched);
  if (a == MatchStatus::kMatch) Check(bitState == pike);
  const MatchStatus c = RunBacktracker(*program, subject, 200000, &backtrack);
  if (c != MatchStatus::kBudgetExceeded) {
    Check(c == a);
    if (c == MatchStatus::kMatch) Check(backtrack == bitState);
  }
  return 0;
}
