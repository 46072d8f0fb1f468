// A slow, obvious matcher for the pattern language, used only by the tests
// to check the engine's answers. It shares no code with the engine: its own
// recursive-descent parser and a recursive backtracker with continuations,
// written for clarity on small inputs (exponential time and stack depth
// proportional to the text are fine here). It assumes the pattern parses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace reference {

struct Node {
  enum Kind { kEmpty, kChar, kAny, kClass, kBegin, kEnd, kRef, kCat, kAlt, kRepeat, kGroup, kNot };
  Kind kind = kEmpty;
  wchar_t c = 0;
  std::vector<std::pair<wchar_t, wchar_t>> ranges;
  bool negated = false;
  int group = -1;  // kGroup: capture number or -1; kRef: referenced group
  bool plus = false, star = false, greedy = true;  // kRepeat: "+", "*" (else "?")
  std::vector<std::unique_ptr<Node>> kids;
};

// What the abbreviations stand for, as the language defines them.
inline const wchar_t* Expansion(wchar_t c) {
  switch (c) {
    case 'a': return L"[a-zA-Z0-9]";
    case 'b': return L"[ \t]";
    case 'c': return L"[a-zA-Z]";
    case 'd': return L"[0-9]";
    case 'h': return L"[0-9a-fA-F]";
    case 'n': return L"\r|(\r?\n)";
    case 'q': return L"(\"[^\"]*\")|('[^']*')";
    case 'w': return L"[a-zA-Z]+";
    case 'z': return L"[0-9]+";
    default: return nullptr;
  }
}

class Parser {
 public:
  Parser(std::wstring s, int* groups) : m_s(std::move(s)), m_groups(groups) {}
  std::unique_ptr<Node> ParseAll() { return Alt(); }

 private:
  bool More() const { return m_i < m_s.size(); }
  wchar_t Peek() const { return More() ? m_s[m_i] : 0; }

  std::unique_ptr<Node> Alt() {
    auto alt = std::make_unique<Node>();
    alt->kind = Node::kAlt;
    alt->kids.push_back(Cat());
    while (Peek() == '|') {
      ++m_i;
      alt->kids.push_back(Cat());
    }
    return alt;
  }
  std::unique_ptr<Node> Cat() {
    auto cat = std::make_unique<Node>();
    cat->kind = Node::kCat;
    while (More() && Peek() != '|' && Peek() != ')' && Peek() != '}') {
      cat->kids.push_back(Element());
    }
    return cat;
  }
  std::unique_ptr<Node> Element() {
    int nots = 0;
    while (Peek() == '!') {
      ++m_i;
      ++nots;
    }
    auto e = Atom();
    if (Peek() == '*' || Peek() == '+' || Peek() == '?') {
      auto r = std::make_unique<Node>();
      r->kind = Node::kRepeat;
      r->star = Peek() == '*';
      r->plus = Peek() == '+';
      ++m_i;
      if (Peek() == '?') {
        ++m_i;
        r->greedy = false;
      }
      r->kids.push_back(std::move(e));
      e = std::move(r);
    }
    for (int i = 0; i < nots; ++i) {
      auto n = std::make_unique<Node>();
      n->kind = Node::kNot;
      n->kids.push_back(std::move(e));
      e = std::move(n);
    }
    return e;
  }
  std::unique_ptr<Node> Atom() {
    auto n = std::make_unique<Node>();
    const wchar_t c = m_s[m_i++];
    if (c == '(' || c == '{') {
      n->kind = Node::kGroup;
      if (c == '{') n->group = (*m_groups)++;
      n->kids.push_back(Alt());
      ++m_i;  // the closer
    } else if (c == '.') {
      n->kind = Node::kAny;
    } else if (c == '^') {
      n->kind = Node::kBegin;
    } else if (c == '$') {
      n->kind = Node::kEnd;
    } else if (c == '[') {
      n->kind = Node::kClass;
      if (Peek() == '^') {
        n->negated = true;
        ++m_i;
      }
      while (Peek() != ']') {
        wchar_t lo = ClassUnit(), hi = lo;
        if (Peek() == '-' && m_i + 1 < m_s.size() && m_s[m_i + 1] != ']') {
          ++m_i;
          hi = ClassUnit();
        }
        n->ranges.emplace_back(lo, hi);
      }
      ++m_i;
    } else if (c == '\\') {
      const wchar_t e = m_s[m_i++];
      if (e >= '0' && e <= '9') {
        n->kind = Node::kRef;
        n->group = e - '0';
        while (Peek() >= '0' && Peek() <= '9') n->group = n->group * 10 + (m_s[m_i++] - '0');
      } else if (Expansion(e)) {
        n->kind = Node::kGroup;  // one element, no capture
        n->kids.push_back(Parser(Expansion(e), m_groups).ParseAll());
      } else {
        n->kind = Node::kChar;
        n->c = e;
      }
    } else {
      n->kind = Node::kChar;
      n->c = c;
    }
    return n;
  }
  wchar_t ClassUnit() {
    wchar_t c = m_s[m_i++];
    if (c == '\\') {
      c = m_s[m_i++];
      if (c == 't') c = '\t';
    }
    return c;
  }

  std::wstring m_s;
  size_t m_i = 0;
  int* m_groups;
};

using Cont = std::function<bool(size_t)>;

class Matcher {
 public:
  Matcher(const Node* root, std::wstring text, int groups)
      : m_root(root), m_t(std::move(text)), m_caps(2 * groups, -1) {}

  // Leftmost start first; at each start the first path in priority order.
  bool Search(bool anchored, size_t* start, size_t* end, std::vector<long>* caps) {
    for (size_t s = 0; s <= m_t.size(); ++s) {
      std::fill(m_caps.begin(), m_caps.end(), -1);
      if (M(m_root, s, [&](size_t j) {
            *end = j;
            return true;
          })) {
        *start = s;
        *caps = m_caps;
        return true;
      }
      if (anchored) break;
    }
    return false;
  }

 private:
  bool M(const Node* n, size_t i, const Cont& k) {
    switch (n->kind) {
      case Node::kEmpty:
        return k(i);
      case Node::kChar:
        return i < m_t.size() && m_t[i] == n->c && k(i + 1);
      case Node::kAny:
        return i < m_t.size() && k(i + 1);
      case Node::kClass: {
        if (i >= m_t.size()) return false;
        bool in = false;
        for (auto& r : n->ranges) in = in || (m_t[i] >= r.first && m_t[i] <= r.second);
        return in != n->negated && k(i + 1);
      }
      case Node::kBegin:
        return i == 0 && k(i);
      case Node::kEnd:
        return i == m_t.size() && k(i);
      case Node::kRef: {
        const long s = m_caps[2 * n->group], e = m_caps[2 * n->group + 1];
        if (s < 0 || e < 0) return false;
        const size_t len = static_cast<size_t>(e - s);
        if (i + len > m_t.size() || m_t.compare(i, len, m_t, static_cast<size_t>(s), len) != 0) {
          return false;
        }
        return k(i + len);
      }
      case Node::kCat:
        return Cat(n, 0, i, k);
      case Node::kAlt:
        for (auto& kid : n->kids) {
          if (M(kid.get(), i, k)) return true;
        }
        return false;
      case Node::kRepeat: {
        const Node* body = n->kids[0].get();
        if (!n->star && !n->plus) {
          return n->greedy ? (M(body, i, k) || k(i)) : (k(i) || M(body, i, k));
        }
        if (n->plus) return M(body, i, [&](size_t j) { return Star(n, j, k); });
        return Star(n, i, k);
      }
      case Node::kGroup: {
        if (n->group < 0) return M(n->kids[0].get(), i, k);
        long& start = m_caps[2 * n->group];
        long& end = m_caps[2 * n->group + 1];
        const long oldStart = start, oldEnd = end;
        start = static_cast<long>(i);
        end = -1;  // a group being matched has no text yet
        if (M(n->kids[0].get(), i, [&](size_t j) {
              const long before = end;
              end = static_cast<long>(j);
              if (k(j)) return true;
              end = before;
              return false;
            })) {
          return true;
        }
        start = oldStart;
        end = oldEnd;
        return false;
      }
      case Node::kNot: {
        const std::vector<long> saved = m_caps;
        const bool bodyMatches = M(n->kids[0].get(), i, [](size_t) { return true; });
        m_caps = saved;
        return !bodyMatches && k(i);
      }
    }
    return false;
  }
  bool Cat(const Node* n, size_t idx, size_t i, const Cont& k) {
    if (idx == n->kids.size()) return k(i);
    return M(n->kids[idx].get(), i, [&](size_t j) { return Cat(n, idx + 1, j, k); });
  }
  bool Star(const Node* n, size_t i, const Cont& k) {
    const Node* body = n->kids[0].get();
    auto again = [&](size_t j) { return j > i && Star(n, j, k); };
    return n->greedy ? (M(body, i, again) || k(i)) : (k(i) || M(body, i, again));
  }

  const Node* m_root;
  std::wstring m_t;
  std::vector<long> m_caps;
};

inline std::wstring LowerAscii(std::wstring s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<wchar_t>(c + 32);
  }
  return s;
}

// The match as "start-end" of the whole match, then of each group ("-" for a
// group that took no part); "-" when nothing matches.
inline std::string Match(const std::wstring& pattern, const std::wstring& text,
                         bool caseSensitive = true) {
  const std::wstring p = caseSensitive ? pattern : LowerAscii(pattern);
  const std::wstring t = caseSensitive ? text : LowerAscii(text);
  int groups = 0;
  auto root = Parser(p, &groups).ParseAll();
  size_t start = 0, end = 0;
  std::vector<long> caps;
  if (!Matcher(root.get(), t, groups).Search(!p.empty() && p[0] == '^', &start, &end, &caps)) {
    return "-";
  }
  std::string out = std::to_string(start) + "-" + std::to_string(end);
  for (int g = 0; g < groups; ++g) {
    out += ' ';
    if (caps[2 * g] < 0 || caps[2 * g + 1] < 0) {
      out += '-';
    } else {
      out += std::to_string(caps[2 * g]) + "-" + std::to_string(caps[2 * g + 1]);
    }
  }
  return out;
}

}  // namespace reference
