// Inline parts of Store.h: the lookup walk and the reloading holder.
#pragma once

namespace KoraServiceStore {

namespace Detail {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
inline uint64_t Step(uint64_t hash, unsigned char c) { return (hash ^ Lower(c)) * kFnvPrime; }
inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
inline uint64_t PathSeed(uint32_t owner) { return Mix(owner + 0x9e3779b97f4a7c15ull); }
inline bool IsBoundary(char c) { return c == '/' || c == '?' || c == '#'; }

}  // namespace Detail

template <class Visit>
void HostPathIndex::Lookup(std::string_view host, std::string_view path, Visit&& visit) const {
  uint64_t hash = 0;
  const HostSlot* slot = FindHost(host, hash);
  if (slot == nullptr) return;
  if (slot->hasRoot) visit(size_t{0}, slot->root);
  if (m_pathCount == 0) return;
  if (path.empty()) path = "/";
  // One pass over the path: the hash of each prefix grows by a byte, and
  // only prefixes that end at a boundary are looked up.
  uint64_t h = Detail::PathSeed(slot->name);
  for (size_t i = 0; i < path.size(); ++i) {
    h = Detail::Step(h, static_cast<unsigned char>(path[i]));
    const size_t length = i + 1;
    if (length > kMaxPathLength) break;
    if ((m_pathLengths[length / 64] >> (length % 64) & 1) != 0 &&
        (length == path.size() || path[i] == '/' || Detail::IsBoundary(path[length]))) {
      if (const PathSlot* found = FindPath(slot->name, h, path.substr(0, length))) visit(length, found->payload);
    }
  }
}

template <class Table>
std::shared_ptr<const Table> ReloadingTable<Table>::Current() {
  const int64_t now = SteadyMilliseconds();
  if (m_lastCheck.load(std::memory_order_relaxed) == INT64_MIN) {
    // The first caller loads; the others wait for it.
    std::lock_guard<std::mutex> lock(m_reload);
    if (m_lastCheck.load() == INT64_MIN) {
      Check();
      m_lastCheck.store(now);
    }
  } else if (now - m_lastCheck.load(std::memory_order_relaxed) >= static_cast<int64_t>(m_intervalMs)) {
    std::unique_lock<std::mutex> lock(m_reload, std::try_to_lock);
    if (lock.owns_lock()) {
      Check();
      m_lastCheck.store(now);
    }
  }
  return std::atomic_load(&m_table);
}

template <class Table>
void ReloadingTable<Table>::Check() {
  const FileStamp stamp = m_source->Stamp();
  const bool loaded = std::atomic_load(&m_table) != nullptr;
  if (loaded && stamp == m_stamp && !m_racy) return;
  if (!stamp.exists) {
    if (!loaded || m_stamp.exists) std::atomic_store(&m_table, std::make_shared<const Table>());
    m_hasContent = false;
    m_stamp = stamp;
    m_racy = false;
    return;
  }
  const uint64_t readAt = m_source->Now();
  std::string bytes;
  if (!m_source->Read(bytes, kMaxFileBytes)) {
    if (!(stamp == m_stamp)) {
      m_report("cannot be read or is larger than " + std::to_string(kMaxFileBytes) + " bytes; the table stays as it was");
    }
    if (!loaded) {
      std::atomic_store(&m_table, std::make_shared<const Table>());
      m_hasContent = false;
    }
    m_stamp = stamp;
    m_racy = false;
    return;
  }
  // A write time clearly ahead of the clock is not waited for: the stamp
  // is all there is to go by then.
  const uint64_t granularity = m_source->Granularity();
  m_racy = stamp.writeTime + granularity >= readAt && stamp.writeTime <= readAt + granularity;
  m_stamp = stamp;
  const uint64_t contentHash = HashBytes(bytes);
  if (m_hasContent && contentHash == m_contentHash) return;  // touched, or read again while racy: the same text
  Notes notes;
  std::shared_ptr<const Table> table = Table::Parse(bytes, notes);
  for (const std::string& line : notes.lines) m_report(line);
  if (notes.count > notes.lines.size()) {
    m_report(std::to_string(notes.count - notes.lines.size()) + " more lines skipped");
  }
  m_report("loaded: " + std::to_string(table->Size()) + " entries, " + std::to_string(notes.count) +
           " lines skipped");
  m_contentHash = contentHash;
  m_hasContent = true;
  std::atomic_store(&m_table, std::move(table));
}

}  // namespace KoraServiceStore
