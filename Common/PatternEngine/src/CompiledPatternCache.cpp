// The process-wide cache of compiled patterns.
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "PatternEngine/AtlRegExp.h"

namespace PatternEngine {

struct CompiledPatternCache::State {
  struct Key {
    std::wstring pattern;
    bool caseSensitive;
    bool operator==(const Key& other) const {
      return caseSensitive == other.caseSensitive && pattern == other.pattern;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::wstring>()(key.pattern) ^ (key.caseSensitive ? 0x9e3779b9u : 0u);
    }
  };
  struct Entry {
    std::shared_ptr<const ATL::CAtlRegExpW> compiled;  // null: did not parse
    ATL::REParseError error;
    std::list<Key>::iterator recency;
  };

  std::size_t capacity;
  // Guards `entries` and `recency` (most recently used first). Parsing runs
  // outside it; no other lock is taken while it is held.
  mutable std::mutex lock;
  std::unordered_map<Key, Entry, KeyHash> entries;
  std::list<Key> recency;
};

CompiledPatternCache::CompiledPatternCache(std::size_t capacity) : m_state(new State) {
  m_state->capacity = capacity == 0 ? 1 : capacity;
}

CompiledPatternCache::~CompiledPatternCache() = default;

std::shared_ptr<const ATL::CAtlRegExpW> CompiledPatternCache::Get(const std::wstring& pattern,
                                                                  bool caseSensitive,
                                                                  ATL::REParseError* error) {
  State& s = *m_state;
  State::Key key{pattern, caseSensitive};
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) {
      s.recency.splice(s.recency.begin(), s.recency, it->second.recency);
      if (error) *error = it->second.error;
      return it->second.compiled;
    }
  }

  // Two threads may parse the same new pattern at once; the first to store
  // it wins and both return the stored one.
  auto compiled = std::make_shared<ATL::CAtlRegExpW>();
  const ATL::REParseError result = compiled->Parse(pattern.c_str(), caseSensitive);
  std::shared_ptr<const ATL::CAtlRegExpW> stored;
  if (result == ATL::REPARSE_ERROR_OK) stored = std::move(compiled);

  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) {
    s.recency.push_front(key);
    it = s.entries.emplace(std::move(key), State::Entry{stored, result, s.recency.begin()}).first;
    while (s.entries.size() > s.capacity) {
      s.entries.erase(s.recency.back());
      s.recency.pop_back();
    }
  }
  if (error) *error = it->second.error;
  return it->second.compiled;
}

std::size_t CompiledPatternCache::Size() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->entries.size();
}

void CompiledPatternCache::Clear() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->entries.clear();
  m_state->recency.clear();
}

CompiledPatternCache& CompiledPatternCache::Process() {
  static CompiledPatternCache cache;
  return cache;
}

std::shared_ptr<const ATL::CAtlRegExpW> GetCompiledPattern(const std::wstring& pattern,
                                                           bool caseSensitive,
                                                           ATL::REParseError* error) {
  return CompiledPatternCache::Process().Get(pattern, caseSensitive, error);
}

}  // namespace PatternEngine
