#include "RatingCache.h"

#include <iterator>
#include <utility>

namespace Tessaly {

namespace {

size_t ChargeOf(const std::wstring& url, const std::wstring& realUrl) {
  return RatingCache::kEntryOverhead + (url.capacity() + 1 + realUrl.capacity() + 1) * sizeof(wchar_t);
}

}  // namespace

RatingCache::RatingCache(NowFunction now) : m_now(std::move(now)) {}

bool RatingCache::Find(const std::wstring& url, bool resolved, const std::wstring& scope, std::chrono::seconds maxAge,
                       CachedVerdict& verdict) {
  const Clock::time_point now = m_now();
  Lru dropped;  // freed after the lock
  std::lock_guard<std::mutex> guard(m_lock);
  if (scope != m_scope) return false;
  const auto found = m_index.find(Key{url, resolved});
  if (found == m_index.end()) return false;
  const Lru::iterator entry = found->second;
  if (now - entry->stored >= maxAge) {
    DropLocked(entry, dropped);
    return false;
  }
  m_lru.splice(m_lru.begin(), m_lru, entry);
  verdict = entry->verdict;
  return true;
}

bool RatingCache::Store(const std::wstring& url, bool resolved, const std::wstring& scope,
                        const CachedVerdict& verdict, uint64_t generation) {
  if (url.size() > kMaxUrlChars || verdict.realUrl.size() > kMaxUrlChars || scope.size() > kMaxScopeChars) {
    return false;
  }
  // The new node is built before the lock is taken: the lock covers no
  // allocation but the index node's.
  Lru fresh;
  fresh.push_back(Entry{url, resolved, verdict, m_now(), 0});
  Entry& entry = fresh.front();
  entry.charge = ChargeOf(entry.url, entry.verdict.realUrl);

  Lru dropped;  // freed after the lock, with the index emptied by a scope change
  Index droppedIndex;
  std::wstring droppedScope;
  std::lock_guard<std::mutex> guard(m_lock);
  if (generation != m_generation.load(std::memory_order_relaxed)) return false;
  if (scope != m_scope) {
    TakeAllLocked(dropped, droppedIndex);
    droppedScope.swap(m_scope);
    m_scope = scope;
  }
  const auto same = m_index.find(Key{url, resolved});
  if (same != m_index.end()) DropLocked(same->second, dropped);
  m_lru.splice(m_lru.begin(), fresh);
  m_index.emplace(Key{m_lru.front().url, resolved}, m_lru.begin());
  m_chargedBytes += m_lru.front().charge;
  while (m_lru.size() > kMaxEntries || m_chargedBytes > kMaxChargedBytes) {
    DropLocked(std::prev(m_lru.end()), dropped);
  }
  return true;
}

void RatingCache::Clear() {
  Lru dropped;
  Index droppedIndex;
  std::lock_guard<std::mutex> guard(m_lock);
  m_generation.fetch_add(1, std::memory_order_acq_rel);
  TakeAllLocked(dropped, droppedIndex);
}

size_t RatingCache::Size() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lru.size();
}

size_t RatingCache::ChargedBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_chargedBytes;
}

void RatingCache::DropLocked(Lru::iterator at, Lru& dropped) {
  m_index.erase(Key{at->url, at->resolved});
  m_chargedBytes -= at->charge;
  dropped.splice(dropped.end(), m_lru, at);
}

void RatingCache::TakeAllLocked(Lru& droppedList, Index& droppedIndex) {
  droppedList.splice(droppedList.end(), m_lru);
  droppedIndex.swap(m_index);
  m_chargedBytes = 0;
}

}  // namespace Tessaly
