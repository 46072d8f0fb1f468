// RatingCache: the verdicts of recent ratings, so that a toolbar rating the
// same links again and again (a results page, back and forward) is answered
// without the service's round trips.
//
// Key. A verdict is kept for the URL exactly as the caller gave it and
// whether the rating resolved it (a non-zero option): besides the service's
// state, the only inputs that change the answer. The rating type is not part
// of the key: it changes nothing but the report mail's category, and a hit
// sends that mail with the caller's type. The short-URL patterns a rating
// followed change the answer too; they are the cache's scope: every entry
// belongs to one list of patterns, a lookup under another list misses, and a
// store under another list empties the cache first (the toolbar passes one
// list for its whole life, so this costs nothing in use).
//
// Bounds. At most kMaxEntries verdicts, and at most kMaxChargedBytes charged
// for them (each entry is charged kEntryOverhead plus the character buffers
// of its URL and real URL); the least recently used goes first. A URL or real
// URL longer than kMaxUrlChars characters, or a scope longer than
// kMaxScopeChars, is never kept. So the cache holds at most kMaxChargedBytes
// plus its index's bucket array (one pointer per bucket, about 16,384 buckets
// at most) plus one scope: about 8.3 MiB in the worst case, about 6 MB when
// full of 10,000 URLs of 80 characters.
//
// Time. Find is given the greatest age a verdict may have; an older one is
// dropped when met. Clear starts a new generation: a rating takes the
// generation before it asks the service and Store refuses its verdict when
// the cache was cleared meanwhile, so an answer given before an event that
// empties the cache is never kept after it.
//
// Threads: any thread may call any member. One mutex guards the whole state
// and is held only for the index and list operations (no I/O, no call out);
// memory dropped by Clear and by eviction is freed after it is released.
//
// Portable C++ (no windows.h): the clock is injected, so tests can move time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Tessaly {

// What a hit hands back: everything the rating's caller and its log line see.
struct CachedVerdict {
  int32_t score = 0;
  int32_t status = 0;
  bool phishing = false;
  std::wstring realUrl;  // the URL the rating went on with, for the log line
};

class RatingCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  static constexpr size_t kMaxEntries = 10000;
  // Internet Explorer's longest URL; the blacklist check takes no more either.
  static constexpr size_t kMaxUrlChars = 2083;
  static constexpr size_t kMaxScopeChars = 65536;
  static constexpr size_t kMaxChargedBytes = size_t{8} << 20;
  // The list node, the index node and the two strings' heap blocks of one
  // entry, generously rounded up.
  static constexpr size_t kEntryOverhead = 256;

  explicit RatingCache(NowFunction now = &Clock::now);
  RatingCache(const RatingCache&) = delete;
  RatingCache& operator=(const RatingCache&) = delete;

  // The verdict kept for (`url`, `resolved`) under `scope`, stored less than
  // `maxAge` ago: true, `verdict` filled, and the entry becomes the most
  // recently used. An entry found older is dropped.
  bool Find(const std::wstring& url, bool resolved, const std::wstring& scope, std::chrono::seconds maxAge,
            CachedVerdict& verdict);

  // The generation a rating takes before it asks the service, for Store.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

  // Keeps `verdict` for (`url`, `resolved`) under `scope`, replacing the
  // entry of that key, then drops the least recently used entries beyond
  // the bounds. False (nothing kept) when the cache was cleared since
  // `generation`, or when a URL or the scope is over its length limit.
  bool Store(const std::wstring& url, bool resolved, const std::wstring& scope, const CachedVerdict& verdict,
             uint64_t generation);

  // Drops every verdict and starts a new generation.
  void Clear();

  size_t Size() const;
  size_t ChargedBytes() const;

 private:
  struct Entry {
    std::wstring url;
    bool resolved;
    CachedVerdict verdict;
    Clock::time_point stored;
    size_t charge;
  };
  using Lru = std::list<Entry>;  // most recently used first

  // Points into its entry's URL, which a list node never moves.
  struct Key {
    std::wstring_view url;
    bool resolved;
    bool operator==(const Key& other) const { return resolved == other.resolved && url == other.url; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return std::hash<std::wstring_view>()(key.url) ^ (key.resolved ? 1 : 0); }
  };
  using Index = std::unordered_map<Key, Lru::iterator, KeyHash>;

  // Moves the entry at `at` into `dropped` (freed by the caller after the
  // lock is released). Needs m_lock.
  void DropLocked(Lru::iterator at, Lru& dropped);
  // Empties the list and the index into `droppedList` and `droppedIndex`. Needs m_lock.
  void TakeAllLocked(Lru& droppedList, Index& droppedIndex);

  const NowFunction m_now;
  std::atomic<uint64_t> m_generation{1};

  // Guards everything below; no other lock is taken while it is held.
  mutable std::mutex m_lock;
  Lru m_lru;
  Index m_index;
  std::wstring m_scope;
  size_t m_chargedBytes = 0;
};

}  // namespace Tessaly
