// The pattern engine: CAtlRegExp-style regular expressions over wide text,
// used to recognise short links and redirect wrappers in URLs.
//
// Pattern language (the published CAtlRegExp syntax):
//   .        any character            [a-z] [^"] [\t]  character classes
//   {x}      match group (captures)   (x)   grouping without capture
//   x|y      alternatives, left first x* x+ x?  greedy; x*? x+? x?? lazy
//   !x       x must not match here    ^ start of text, $ end of text
//   \x       the character x          \0 \1 ... text of match group 0, 1, ...
//   \a \b \c \d \h \n \q \w \z        abbreviations, each one element that
//                                     captures nothing (\w is ([a-zA-Z]+)).
// A pattern that begins with "^" matches only at the start of the text; any
// other pattern is searched for, leftmost match first. Among matches at one
// start, the first in priority order wins (earlier alternative, greedy takes
// more, lazy takes less), exactly as a backtracking matcher would choose,
// but the engine never backtracks exponentially: see src/Matcher.cpp.
//
// Case-insensitive mode lowers the ASCII letters A-Z of pattern and text
// before parsing and matching; no other character folds. Lowering happens
// before the pattern is read, so "\D" becomes the abbreviation "\d" and the
// class "[Z-a]" becomes the empty range "[z-a]" in that mode.
//
// Thread safety: a parsed CAtlRegExpW is immutable during Match, so one object
// may be matched from many threads at once; each thread needs its own
// CAtlREMatchContextW. Parse must not run concurrently with Match on the same
// object.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace PatternEngine {
namespace detail {
struct Program;
}
}  // namespace PatternEngine

namespace ATL {

enum REParseError {
  REPARSE_ERROR_OK = 0,
  REPARSE_ERROR_OUTOFMEMORY,      // no memory to build the program
  REPARSE_ERROR_BRACE_EXPECTED,   // a "{" group is not closed by "}"
  REPARSE_ERROR_PAREN_EXPECTED,   // a "(" group is not closed by ")"
  REPARSE_ERROR_BRACKET_EXPECTED, // a "[" class is not closed by "]"
  REPARSE_ERROR_UNEXPECTED,       // stray closer, quantifier or "!" without an
                                  // element, trailing backslash
  REPARSE_ERROR_EMPTY_RANGE,      // "[]" or "[^]"
  REPARSE_ERROR_INVALID_GROUP,    // back-reference to a group that does not exist
  REPARSE_ERROR_INVALID_RANGE,    // class range whose end is below its start
  REPARSE_ERROR_EMPTY_REPEATOP,   // "*" or "+" on an element that can match empty
  REPARSE_ERROR_INVALID_INPUT,    // null pattern, or a limit below exceeded
};

// Limits on what Parse accepts; beyond them it returns
// REPARSE_ERROR_INVALID_INPUT.
constexpr std::size_t kMaxPatternLength = 4096;     // UTF-16 / wchar_t units
constexpr std::size_t kMaxPatternNesting = 256;     // open ( { and abbreviations
constexpr std::size_t kMaxNotOperators = 64;        // "!" per pattern
constexpr std::size_t kMaxProgramSize = 65536;      // compiled instructions
// Also refused: patterns whose compiled size times capture slots passes 4M
// (some 800 match groups), which would make matching long texts costly.
// Texts longer than this are not matched (the match reports the budget as
// exhausted).
constexpr std::size_t kMaxTextLength = 0x3FFFFFFF;
// Work allowed for one Match of a pattern that uses back-references; patterns
// without them run in time proportional to program size × text length and
// never hit a budget.
constexpr std::size_t kBackReferenceStepBudget = 5000000;

// The result of one Match: the whole match and each match group.
class CAtlREMatchContextW {
 public:
  struct MatchGroup {
    const wchar_t* szStart;
    const wchar_t* szEnd;
  };

  // Number of match groups in the pattern (braces), whether or not they took
  // part in the last match.
  unsigned m_uNumGroups = 0;
  // The whole match; null/null after a failed match.
  MatchGroup m_Match = {nullptr, nullptr};

  // The text of match group `group` (numbered from 0 by opening brace) as
  // pointers into the matched text. A group that took no part in the match,
  // a group number out of range, or a failed match gives null/null.
  void GetMatch(unsigned group, const wchar_t** start, const wchar_t** end) const;
  void GetMatch(unsigned group, MatchGroup* result) const;

  // True when the last Match gave up because it ran out of its work budget
  // (only patterns with back-references, or texts over kMaxTextLength, or no
  // memory); Match then returned false although the text might match. Callers
  // log this as an error.
  bool LastMatchBudgetExceeded() const { return m_budgetExceeded; }

 private:
  friend class CAtlRegExpW;
  std::vector<MatchGroup> m_groups;
  bool m_budgetExceeded = false;
};

class CAtlRegExpW {
 public:
  CAtlRegExpW();
  ~CAtlRegExpW();
  CAtlRegExpW(const CAtlRegExpW&);
  CAtlRegExpW& operator=(const CAtlRegExpW&);

  // Compiles `pattern`, replacing any earlier one. On error the object holds
  // no pattern (Match returns false) and GetErrorOffset() tells where in the
  // pattern the offending piece starts.
  REParseError Parse(const wchar_t* pattern, bool caseSensitive = true);

  // Searches NUL-terminated `text` (from its start only if the pattern begins
  // with "^"). Returns true on a match and fills `context`; `matchEnd`, when
  // given, receives the end of the whole match. O(program × text) for
  // patterns without back-references.
  bool Match(const wchar_t* text, CAtlREMatchContextW* context,
             const wchar_t** matchEnd = nullptr) const;
  // The same for `length` units of `text` (which may hold NULs).
  bool MatchText(const wchar_t* text, std::size_t length, CAtlREMatchContextW* context,
                 const wchar_t** matchEnd = nullptr) const;

  // Groups of the parsed pattern; 0 before a successful Parse.
  unsigned GetNumGroups() const;
  // Offset (in units) of the piece of the pattern the last Parse rejected.
  std::size_t GetErrorOffset() const { return m_errorOffset; }

 private:
  std::shared_ptr<const PatternEngine::detail::Program> m_program;
  std::size_t m_errorOffset = 0;
};

}  // namespace ATL

namespace PatternEngine {

// Compiled patterns shared by the whole process: each distinct (pattern,
// case mode) is parsed once and the compiled object reused by every caller.
// Thread-safe; the returned objects are immutable and may be matched from
// any number of threads. Holds at most `capacity` entries, dropping the
// least recently used; a dropped pattern stays valid for whoever holds it.
class CompiledPatternCache {
 public:
  explicit CompiledPatternCache(std::size_t capacity = 4096);
  ~CompiledPatternCache();
  CompiledPatternCache(const CompiledPatternCache&) = delete;
  CompiledPatternCache& operator=(const CompiledPatternCache&) = delete;

  // The compiled pattern, or null when it does not parse; `error` (optional)
  // receives the parse result either way. Failures are remembered too.
  std::shared_ptr<const ATL::CAtlRegExpW> Get(const std::wstring& pattern, bool caseSensitive,
                                              ATL::REParseError* error = nullptr);
  std::size_t Size() const;
  void Clear();

  // The process-wide cache.
  static CompiledPatternCache& Process();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// CompiledPatternCache::Process().Get(pattern, caseSensitive, error).
std::shared_ptr<const ATL::CAtlRegExpW> GetCompiledPattern(const std::wstring& pattern,
                                                           bool caseSensitive,
                                                           ATL::REParseError* error = nullptr);

}  // namespace PatternEngine
