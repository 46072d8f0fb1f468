// CAtlRegExpW and its match context: the public face of the engine.
#include "PatternEngine/AtlRegExp.h"

#include <cwchar>
#include <new>

#include "Program.h"

namespace ATL {

using PatternEngine::detail::kUnset;

void CAtlREMatchContextW::GetMatch(unsigned group, const wchar_t** start,
                                   const wchar_t** end) const {
  const MatchGroup found =
      group < m_groups.size() ? m_groups[group] : MatchGroup{nullptr, nullptr};
  if (start) *start = found.szStart;
  if (end) *end = found.szEnd;
}

void CAtlREMatchContextW::GetMatch(unsigned group, MatchGroup* result) const {
  if (result) GetMatch(group, &result->szStart, &result->szEnd);
}

CAtlRegExpW::CAtlRegExpW() = default;
CAtlRegExpW::~CAtlRegExpW() = default;
CAtlRegExpW::CAtlRegExpW(const CAtlRegExpW&) = default;
CAtlRegExpW& CAtlRegExpW::operator=(const CAtlRegExpW&) = default;

REParseError CAtlRegExpW::Parse(const wchar_t* pattern, bool caseSensitive) {
  m_program.reset();
  m_errorOffset = 0;
  if (pattern == nullptr) return REPARSE_ERROR_INVALID_INPUT;
  PatternEngine::detail::ParseResult result;
  m_program = PatternEngine::detail::CompileProgram(pattern, caseSensitive, &result);
  m_errorOffset = result.offset;
  return result.error;
}

unsigned CAtlRegExpW::GetNumGroups() const { return m_program ? m_program->numGroups : 0; }

bool CAtlRegExpW::Match(const wchar_t* text, CAtlREMatchContextW* context,
                        const wchar_t** matchEnd) const {
  return MatchText(text, text ? std::wcslen(text) : 0, context, matchEnd);
}

bool CAtlRegExpW::MatchText(const wchar_t* text, std::size_t length,
                            CAtlREMatchContextW* context, const wchar_t** matchEnd) const {
  if (context == nullptr) return false;
  const unsigned numGroups = GetNumGroups();
  context->m_uNumGroups = numGroups;
  context->m_Match = {nullptr, nullptr};
  context->m_groups.assign(numGroups, {nullptr, nullptr});
  context->m_budgetExceeded = false;
  if (text == nullptr || !m_program) return false;

  std::vector<std::int32_t> slots;
  PatternEngine::detail::MatchStatus status;
  try {
    status = PatternEngine::detail::RunProgram(*m_program, text, length,
                                               PatternEngine::detail::EngineKind::kAutomatic,
                                               &slots);
  } catch (const std::bad_alloc&) {
    status = PatternEngine::detail::MatchStatus::kBudgetExceeded;
  }
  if (status != PatternEngine::detail::MatchStatus::kMatch) {
    context->m_budgetExceeded = status == PatternEngine::detail::MatchStatus::kBudgetExceeded;
    return false;
  }
  context->m_Match = {text + slots[0], text + slots[1]};
  for (unsigned g = 0; g < numGroups; ++g) {
    const std::int32_t from = slots[2 + 2 * g];
    const std::int32_t to = slots[3 + 2 * g];
    if (from != kUnset && to != kUnset) context->m_groups[g] = {text + from, text + to};
  }
  if (matchEnd) *matchEnd = context->m_Match.szEnd;
  return true;
}

}  // namespace ATL
