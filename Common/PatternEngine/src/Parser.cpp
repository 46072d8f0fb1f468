// Reading a pattern into its tree (Syntax.h).
//
// The parser is a loop over the pattern with an explicit stack of open groups
// (one Frame per "(" or "{"), so deep nesting costs heap, not call stack, and
// is capped at ATL::kMaxPatternNesting. Each frame collects finished
// alternatives and the items of the alternative being read; the last element
// read is kept "pending" until the next token shows whether a quantifier
// follows, and the "!" operators read before it wrap it once it is complete:
//   "a!b+c"  ->  a, NotFollowedBy(Repeat(b)), c
// An abbreviation such as "\w" is read as the text it stands for, wrapped in
// parentheses so that it stays one element: "\w+" is "(([a-zA-Z]+))+".
#include <algorithm>
#include <string>

#include "Syntax.h"

namespace PatternEngine {
namespace detail {

bool CharClass::Contains(Unit c) const {
  // Ranges are sorted and disjoint: find the first range ending at or after c.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const std::pair<Unit, Unit>& r, Unit v) { return r.second < v; });
  const bool inside = it != ranges.end() && it->first <= c;
  return inside != negated;
}

void CharClass::Normalize() {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<Unit, Unit>> merged;
  for (const auto& r : ranges) {
    // Overlapping or adjacent ranges merge (64-bit sum: the end may be the
    // largest unit).
    if (!merged.empty() && std::uint64_t{r.first} <= std::uint64_t{merged.back().second} + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges.swap(merged);
}

namespace {

using ATL::REParseError;

// What each abbreviation stands for. The control characters are real: "\r"
// and "\n" below are CR and LF, "\t" a TAB. The outer parentheses make the
// abbreviation one element.
struct Abbreviation {
  wchar_t name;
  const wchar_t* text;
};
constexpr Abbreviation kAbbreviations[] = {
    {L'a', L"(([a-zA-Z0-9]))"},
    {L'b', L"(([ \t]))"},
    {L'c', L"(([a-zA-Z]))"},
    {L'd', L"(([0-9]))"},
    {L'h', L"(([0-9a-fA-F]))"},
    {L'n', L"((\r|(\r?\n)))"},
    {L'q', L"((\"[^\"]*\")|('[^']*'))"},
    {L'w', L"(([a-zA-Z]+))"},
    {L'z', L"(([0-9]+))"},
};

const wchar_t* FindAbbreviation(wchar_t name) {
  for (const Abbreviation& a : kAbbreviations) {
    if (a.name == name) return a.text;
  }
  return nullptr;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

class Parser {
 public:
  Parser(std::wstring_view pattern, Syntax* syntax) : m_pattern(pattern), m_syntax(*syntax) {}

  ParseResult Run();

 private:
  enum class FrameKind { kTop, kParen, kBrace };
  struct Frame {
    FrameKind kind = FrameKind::kTop;
    std::uint32_t capture = kNoCapture;
    std::size_t openOffset = 0;
    std::vector<std::uint32_t> alternatives;  // finished alternatives
    std::vector<std::uint32_t> items;         // the alternative being read
    bool hasPending = false;                  // an element not yet in `items`
    bool pendingQuantified = false;
    std::uint32_t pending = 0;
    unsigned pendingNots = 0;  // "!" that apply to the pending element
    unsigned nots = 0;         // "!" read since the last element
    std::size_t notOffset = 0;
  };

  // Input: the pattern, or the text of the abbreviation being read.
  bool InExpansion() const { return m_expansionPos < m_expansion.size(); }
  bool AtEnd() const { return !InExpansion() && m_pos >= m_pattern.size(); }
  // The unit `ahead` places on in the current source, or 0 past its end.
  wchar_t Peek(std::size_t ahead = 0) const {
    if (InExpansion()) {
      return m_expansionPos + ahead < m_expansion.size() ? m_expansion[m_expansionPos + ahead] : 0;
    }
    return m_pos + ahead < m_pattern.size() ? m_pattern[m_pos + ahead] : 0;
  }
  bool HasAhead(std::size_t ahead) const {
    return InExpansion() ? m_expansionPos + ahead < m_expansion.size()
                         : m_pos + ahead < m_pattern.size();
  }
  wchar_t Next() { return InExpansion() ? m_expansion[m_expansionPos++] : m_pattern[m_pos++]; }
  // Where the next unit comes from in the caller's pattern.
  std::size_t Offset() const { return InExpansion() ? m_expansionOrigin : m_pos; }

  bool Fail(REParseError error, std::size_t offset) {
    m_result.error = error;
    m_result.offset = offset;
    return false;
  }
  std::uint32_t Add(Node node) {
    m_syntax.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(m_syntax.nodes.size() - 1);
  }
  std::uint32_t AddSimple(NodeKind kind, std::uint32_t value, std::size_t offset) {
    Node node;
    node.kind = kind;
    node.value = value;
    node.offset = offset;
    return Add(std::move(node));
  }

  void FlushPending(Frame& frame);
  void EmitElement(std::uint32_t node);
  bool CloseAlternative(Frame& frame, std::size_t offset);
  bool FinishAlternation(Frame& frame, std::size_t offset, std::uint32_t* node);
  bool ReadToken(std::size_t offset, wchar_t c, bool fromExpansion);
  bool ReadQuantifier(std::size_t offset, wchar_t c);
  bool ReadClass(std::size_t offset);
  bool ReadClassUnit(wchar_t c, Unit* unit);
  bool CheckBackReferences();
  bool CheckEmptyRepeats();

  std::wstring_view m_pattern;
  std::size_t m_pos = 0;
  std::wstring_view m_expansion;
  std::size_t m_expansionPos = 0;
  std::size_t m_expansionOrigin = 0;
  Syntax& m_syntax;
  std::vector<Frame> m_frames;
  ParseResult m_result;
};

void Parser::FlushPending(Frame& frame) {
  if (!frame.hasPending) return;
  std::uint32_t node = frame.pending;
  for (unsigned i = 0; i < frame.pendingNots; ++i) {
    Node wrap;
    wrap.kind = NodeKind::kNotFollowedBy;
    wrap.offset = m_syntax.nodes[node].offset;
    wrap.children.push_back(node);
    node = Add(std::move(wrap));
  }
  frame.items.push_back(node);
  frame.hasPending = false;
}

void Parser::EmitElement(std::uint32_t node) {
  Frame& frame = m_frames.back();
  FlushPending(frame);
  frame.pending = node;
  frame.hasPending = true;
  frame.pendingQuantified = false;
  frame.pendingNots = frame.nots;
  frame.nots = 0;
}

bool Parser::CloseAlternative(Frame& frame, std::size_t offset) {
  FlushPending(frame);
  if (frame.nots != 0) return Fail(ATL::REPARSE_ERROR_UNEXPECTED, frame.notOffset);
  std::vector<std::uint32_t>& items = frame.items;
  std::uint32_t concat;
  if (items.empty()) {
    concat = AddSimple(NodeKind::kEmpty, 0, offset);
  } else if (items.size() == 1) {
    concat = items[0];
  } else {
    Node n;
    n.kind = NodeKind::kConcat;
    n.offset = m_syntax.nodes[items[0]].offset;
    n.children.swap(items);
    concat = Add(std::move(n));
  }
  items.clear();
  frame.alternatives.push_back(concat);
  return true;
}

bool Parser::FinishAlternation(Frame& frame, std::size_t offset, std::uint32_t* node) {
  if (!CloseAlternative(frame, offset)) return false;
  if (frame.alternatives.size() == 1) {
    *node = frame.alternatives[0];
  } else {
    Node n;
    n.kind = NodeKind::kAlternate;
    n.offset = m_syntax.nodes[frame.alternatives[0]].offset;
    n.children.swap(frame.alternatives);
    *node = Add(std::move(n));
  }
  frame.alternatives.clear();
  return true;
}

bool Parser::ReadQuantifier(std::size_t offset, wchar_t c) {
  Frame& frame = m_frames.back();
  if (!frame.hasPending || frame.pendingQuantified) {
    return Fail(ATL::REPARSE_ERROR_UNEXPECTED, offset);
  }
  bool lazy = false;
  if (HasAhead(0) && Peek() == L'?') {
    Next();
    lazy = true;
  }
  Node n;
  n.kind = NodeKind::kRepeat;
  n.minimum = c == L'+' ? 1 : 0;
  n.unbounded = c != L'?';
  n.greedy = !lazy;
  n.offset = offset;
  n.children.push_back(frame.pending);
  frame.pending = Add(std::move(n));
  frame.pendingQuantified = true;
  return true;
}

bool Parser::ReadClassUnit(wchar_t c, Unit* unit) {
  if (c != L'\\') {
    *unit = UnitOf(c);
    return true;
  }
  if (!HasAhead(0)) return false;
  const wchar_t escaped = Next();
  *unit = escaped == L't' ? Unit{'\t'} : UnitOf(escaped);
  return true;
}

bool Parser::ReadClass(std::size_t offset) {
  CharClass cls;
  if (HasAhead(0) && Peek() == L'^') {
    Next();
    cls.negated = true;
  }
  for (;;) {
    if (!HasAhead(0)) return Fail(ATL::REPARSE_ERROR_BRACKET_EXPECTED, offset);
    const std::size_t unitOffset = Offset();
    const wchar_t c = Next();
    if (c == L']') break;
    Unit low;
    if (!ReadClassUnit(c, &low)) return Fail(ATL::REPARSE_ERROR_BRACKET_EXPECTED, offset);
    Unit high = low;
    // "-" makes a range unless it is the last unit of the class: "[a-]".
    if (Peek() == L'-' && HasAhead(1) && Peek(1) != L']') {
      Next();
      if (!ReadClassUnit(Next(), &high)) return Fail(ATL::REPARSE_ERROR_BRACKET_EXPECTED, offset);
      if (high < low) return Fail(ATL::REPARSE_ERROR_INVALID_RANGE, unitOffset);
    }
    cls.ranges.emplace_back(low, high);
  }
  if (cls.ranges.empty()) return Fail(ATL::REPARSE_ERROR_EMPTY_RANGE, offset);
  cls.Normalize();
  m_syntax.classes.push_back(std::move(cls));
  EmitElement(AddSimple(NodeKind::kClass, static_cast<std::uint32_t>(m_syntax.classes.size() - 1),
                        offset));
  return true;
}

bool Parser::ReadToken(std::size_t offset, wchar_t c, bool fromExpansion) {
  switch (c) {
    case L'(':
    case L'{': {
      FlushPending(m_frames.back());
      if (m_frames.size() > ATL::kMaxPatternNesting) {
        return Fail(ATL::REPARSE_ERROR_INVALID_INPUT, offset);
      }
      Frame frame;
      frame.kind = c == L'(' ? FrameKind::kParen : FrameKind::kBrace;
      frame.openOffset = offset;
      if (c == L'{') frame.capture = m_syntax.numGroups++;
      m_frames.push_back(std::move(frame));
      return true;
    }
    case L')':
    case L'}': {
      Frame& frame = m_frames.back();
      if (frame.kind == FrameKind::kTop) return Fail(ATL::REPARSE_ERROR_UNEXPECTED, offset);
      if (c == L')' && frame.kind == FrameKind::kBrace) {
        return Fail(ATL::REPARSE_ERROR_BRACE_EXPECTED, offset);
      }
      if (c == L'}' && frame.kind == FrameKind::kParen) {
        return Fail(ATL::REPARSE_ERROR_PAREN_EXPECTED, offset);
      }
      std::uint32_t body;
      if (!FinishAlternation(frame, offset, &body)) return false;
      Node group;
      group.kind = NodeKind::kGroup;
      group.value = frame.capture;
      group.offset = frame.openOffset;
      group.children.push_back(body);
      m_frames.pop_back();
      EmitElement(Add(std::move(group)));
      return true;
    }
    case L'|':
      return CloseAlternative(m_frames.back(), offset);
    case L'*':
    case L'+':
    case L'?':
      return ReadQuantifier(offset, c);
    case L'!': {
      Frame& frame = m_frames.back();
      FlushPending(frame);
      if (++m_syntax.numNotOperators > ATL::kMaxNotOperators) {
        return Fail(ATL::REPARSE_ERROR_INVALID_INPUT, offset);
      }
      if (frame.nots++ == 0) frame.notOffset = offset;
      return true;
    }
    case L'.':
      EmitElement(AddSimple(NodeKind::kAnyChar, 0, offset));
      return true;
    case L'^':
      if (offset == 0 && !fromExpansion) m_syntax.anchored = true;
      EmitElement(AddSimple(NodeKind::kBeginText, 0, offset));
      return true;
    case L'$':
      EmitElement(AddSimple(NodeKind::kEndText, 0, offset));
      return true;
    case L'[':
      return ReadClass(offset);
    case L'\\': {
      if (!HasAhead(0)) return Fail(ATL::REPARSE_ERROR_UNEXPECTED, offset);
      const wchar_t escaped = Next();
      if (IsDigit(escaped)) {
        std::uint32_t group = static_cast<std::uint32_t>(escaped - L'0');
        while (HasAhead(0) && IsDigit(Peek())) {
          group = std::min<std::uint32_t>(group * 10 + static_cast<std::uint32_t>(Next() - L'0'),
                                          1000000);
        }
        m_syntax.hasBackReferences = true;
        EmitElement(AddSimple(NodeKind::kBackReference, group, offset));
        return true;
      }
      const wchar_t* expansion = fromExpansion ? nullptr : FindAbbreviation(escaped);
      if (expansion != nullptr) {
        m_expansion = expansion;
        m_expansionPos = 0;
        m_expansionOrigin = offset;
        return true;
      }
      EmitElement(AddSimple(NodeKind::kLiteral, UnitOf(escaped), offset));
      return true;
    }
    default:
      EmitElement(AddSimple(NodeKind::kLiteral, UnitOf(c), offset));
      return true;
  }
}

bool Parser::CheckBackReferences() {
  std::size_t worst = static_cast<std::size_t>(-1);
  for (const Node& node : m_syntax.nodes) {
    if (node.kind == NodeKind::kBackReference && node.value >= m_syntax.numGroups) {
      worst = std::min(worst, node.offset);
    }
  }
  if (worst != static_cast<std::size_t>(-1)) return Fail(ATL::REPARSE_ERROR_INVALID_GROUP, worst);
  return true;
}

// A loop whose body can match the empty string could go round without
// consuming anything; the language refuses such patterns ("(a*)*"). A
// back-reference can match empty when its group can, so with back-references
// the group facts are iterated to a fixed point (they only ever turn true).
bool Parser::CheckEmptyRepeats() {
  const std::vector<Node>& nodes = m_syntax.nodes;
  std::vector<char> nullable(nodes.size(), 0);
  std::vector<char> groupNullable(m_syntax.numGroups, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& node = nodes[i];
      bool value = false;
      switch (node.kind) {
        case NodeKind::kEmpty:
        case NodeKind::kBeginText:
        case NodeKind::kEndText:
        case NodeKind::kNotFollowedBy:
          value = true;
          break;
        case NodeKind::kLiteral:
        case NodeKind::kAnyChar:
        case NodeKind::kClass:
          value = false;
          break;
        case NodeKind::kBackReference:
          value = groupNullable[node.value] != 0;
          break;
        case NodeKind::kConcat:
          value = true;
          for (std::uint32_t child : node.children) value = value && nullable[child];
          break;
        case NodeKind::kAlternate:
          for (std::uint32_t child : node.children) value = value || nullable[child];
          break;
        case NodeKind::kRepeat:
          value = node.minimum == 0 || nullable[node.children[0]];
          break;
        case NodeKind::kGroup:
          value = nullable[node.children[0]] != 0;
          if (value && node.value != kNoCapture && !groupNullable[node.value]) {
            groupNullable[node.value] = 1;
            changed = m_syntax.hasBackReferences;
          }
          break;
      }
      nullable[i] = value;
    }
  }
  std::size_t worst = static_cast<std::size_t>(-1);
  for (const Node& node : nodes) {
    if (node.kind == NodeKind::kRepeat && node.unbounded && nullable[node.children[0]]) {
      worst = std::min(worst, node.offset);
    }
  }
  if (worst != static_cast<std::size_t>(-1)) return Fail(ATL::REPARSE_ERROR_EMPTY_REPEATOP, worst);
  return true;
}

ParseResult Parser::Run() {
  if (m_pattern.size() > ATL::kMaxPatternLength) {
    Fail(ATL::REPARSE_ERROR_INVALID_INPUT, ATL::kMaxPatternLength);
    return m_result;
  }
  m_frames.emplace_back();
  while (!AtEnd()) {
    const bool fromExpansion = InExpansion();
    const std::size_t offset = Offset();
    if (!ReadToken(offset, Next(), fromExpansion)) return m_result;
  }
  if (m_frames.size() > 1) {
    const Frame& open = m_frames.back();
    Fail(open.kind == FrameKind::kBrace ? ATL::REPARSE_ERROR_BRACE_EXPECTED
                                        : ATL::REPARSE_ERROR_PAREN_EXPECTED,
         open.openOffset);
    return m_result;
  }
  if (!FinishAlternation(m_frames.back(), m_pos, &m_syntax.root)) return m_result;
  if (!CheckBackReferences() || !CheckEmptyRepeats()) return m_result;
  return m_result;
}

}  // namespace

ParseResult ParsePattern(std::wstring_view pattern, bool caseSensitive, Syntax* syntax) {
  *syntax = Syntax();
  syntax->foldCase = !caseSensitive;
  if (caseSensitive) return Parser(pattern, syntax).Run();
  std::wstring lowered(pattern);
  for (wchar_t& c : lowered) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
  }
  return Parser(lowered, syntax).Run();
}

}  // namespace detail
}  // namespace PatternEngine
