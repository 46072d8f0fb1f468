// The hash index of host and path keys (HostPathIndex in Store.h): two
// open-addressing tables, hosts and paths, over one buffer of lowered text.
#include "KoraServiceStore/Store.h"

namespace KoraServiceStore {

using Detail::Lower;
using Detail::Mix;
using Detail::Step;

namespace {

// `stored` (lowered when it was added) equals `asked` ignoring case; the
// caller has compared their lengths.
bool EqualLowered(const char* stored, std::string_view asked) {
  // Reads asked.size() bytes of `stored`, so the caller must have checked that the stored entry is
  // exactly that long; only `asked` goes through Lower, since Add lowered the stored copy when it
  // appended it to m_text.
  for (size_t i = 0; i < asked.size(); ++i) {
    if (static_cast<unsigned char>(stored[i]) != Lower(static_cast<unsigned char>(asked[i]))) return false;
  }
  return true;
}

}  // namespace

// The host table starts with 16 slots and the path table with none; each size stays a power of two
// (16, then doubled), which the `& mask` probes below depend on.
HostPathIndex::HostPathIndex() : m_hosts(16), m_paths(0) {}

const HostPathIndex::HostSlot* HostPathIndex::FindHost(std::string_view host, uint64_t& hash) const {
  if (host.empty() || host.size() > kMaxHostLength) return nullptr;
  uint64_t h = Detail::kFnvOffset;
  for (char c : host) h = Step(h, static_cast<unsigned char>(c));
  hash = h;
  const uint64_t mixed = Mix(h);
  const uint32_t tag = static_cast<uint32_t>(mixed >> 32);
  const size_t mask = m_hosts.size() - 1;
  // Linear probing from the slot picked by the low bits of the mixed hash; the loop ends because
  // Add grows the table before it passes half full, so an empty slot (length 0) always remains.
  for (size_t i = mixed & mask;; i = (i + 1) & mask) {
    const HostSlot& slot = m_hosts[i];
    if (slot.length == 0) return nullptr;
    // The high 32 bits of the mixed hash serve as a tag that turns away most other hosts before
    // any text is compared.
    if (slot.hash == tag && slot.length == host.size() && EqualLowered(m_text.data() + slot.name, host)) return &slot;
  }
}

// `hash` has to be the value Add computes for this path, seeded with PathSeed(owner), because
// Mix(hash) picks both the start slot and the tag.
const HostPathIndex::PathSlot* HostPathIndex::FindPath(uint32_t owner, uint64_t hash, std::string_view path) const {
  // Until the first path is added the table has no slots and size() - 1 would wrap, so no probe
  // may start.
  if (m_paths.empty()) return nullptr;
  const uint64_t mixed = Mix(hash);
  const uint32_t tag = static_cast<uint32_t>(mixed >> 32);
  const size_t mask = m_paths.size() - 1;
  for (size_t i = mixed & mask;; i = (i + 1) & mask) {
    const PathSlot& slot = m_paths[i];
    if (slot.length == 0) return nullptr;
    if (slot.hash == tag && slot.owner == owner && slot.length == path.size() &&
        EqualLowered(m_text.data() + slot.path, path)) {
      return &slot;
    }
  }
}

void HostPathIndex::GrowHosts() {
  // The doubled empty table is swapped in and the old slots are reinserted from `old`; each host's
  // hash is recomputed from its lowered text, since a slot keeps only the tag.
  std::vector<HostSlot> old(m_hosts.size() * 2);
  old.swap(m_hosts);
  const size_t mask = m_hosts.size() - 1;
  for (const HostSlot& slot : old) {
    if (slot.length == 0) continue;
    uint64_t h = Detail::kFnvOffset;
    for (size_t k = 0; k < slot.length; ++k) h = Step(h, static_cast<unsigned char>(m_text[slot.name + k]));
    size_t i = Mix(h) & mask;
    while (m_hosts[i].length != 0) i = (i + 1) & mask;
    m_hosts[i] = slot;
  }
}

void HostPathIndex::GrowPaths() {
  // The first growth creates 16 slots; later ones double the table, as for hosts.
  std::vector<PathSlot> old(m_paths.empty() ? 16 : m_paths.size() * 2);
  old.swap(m_paths);
  const size_t mask = m_paths.size() - 1;
  for (const PathSlot& slot : old) {
    if (slot.length == 0) continue;
    uint64_t h = Detail::PathSeed(slot.owner);
    for (size_t k = 0; k < slot.length; ++k) h = Step(h, static_cast<unsigned char>(m_text[slot.path + k]));
    size_t i = Mix(h) & mask;
    while (m_paths[i].length != 0) i = (i + 1) & mask;
    m_paths[i] = slot;
  }
}

uint32_t& HostPathIndex::Add(std::string_view host, std::string_view path, uint32_t payload, bool& added) {
  added = false;
  // Growing before the probe keeps the table at most half full after this insert: with 16 slots
  // and 8 hosts, (8 + 1) * 2 = 18 > 16, so the table becomes 32 slots first.
  if ((m_hostCount + 1) * 2 > m_hosts.size()) GrowHosts();
  uint64_t h = Detail::kFnvOffset;
  for (char c : host) h = Step(h, static_cast<unsigned char>(c));
  const uint64_t mixed = Mix(h);
  const size_t mask = m_hosts.size() - 1;
  size_t i = mixed & mask;
  while (m_hosts[i].length != 0 &&
         !(m_hosts[i].length == host.size() && EqualLowered(m_text.data() + m_hosts[i].name, host))) {
    i = (i + 1) & mask;
  }
  HostSlot* slot = &m_hosts[i];
  // A new host appends its lowered text to m_text, and `name` records its offset there; a length
  // of 0 is what marks a free slot.
  if (slot->length == 0) {
    slot->hash = static_cast<uint32_t>(mixed >> 32);
    slot->name = static_cast<uint32_t>(m_text.size());
    slot->length = static_cast<uint16_t>(host.size());
    for (char c : host) m_text.push_back(static_cast<char>(Lower(static_cast<unsigned char>(c))));
    ++m_hostCount;
  }
  // An empty path keeps the payload in the host slot itself; a second entry for the same host with
  // no path keeps the first payload and returns it with `added` false.
  if (path.empty()) {
    if (!slot->hasRoot) {
      slot->hasRoot = 1;
      slot->root = payload;
      added = true;
      ++m_count;
    }
    return slot->root;
  }
  // Paths are keyed by the host's offset in m_text, so the same path under two hosts hashes and
  // compares as two separate keys.
  const uint32_t owner = slot->name;
  if ((m_pathCount + 1) * 2 > m_paths.size()) GrowPaths();
  uint64_t ph = Detail::PathSeed(owner);
  for (char c : path) ph = Step(ph, static_cast<unsigned char>(c));
  const uint64_t pmixed = Mix(ph);
  const uint32_t tag = static_cast<uint32_t>(pmixed >> 32);
  const size_t pmask = m_paths.size() - 1;
  size_t j = pmixed & pmask;
  while (m_paths[j].length != 0 && !(m_paths[j].hash == tag && m_paths[j].owner == owner &&
                                     m_paths[j].length == path.size() &&
                                     EqualLowered(m_text.data() + m_paths[j].path, path))) {
    j = (j + 1) & pmask;
  }
  PathSlot& p = m_paths[j];
  if (p.length == 0) {
    p.hash = tag;
    p.owner = owner;
    p.path = static_cast<uint32_t>(m_text.size());
    p.length = static_cast<uint32_t>(path.size());
    p.payload = payload;
    for (char c : path) m_text.push_back(static_cast<char>(Lower(static_cast<unsigned char>(c))));
    // Records that some path of this length exists: a length of 70 sets bit 6 of word 1.
    if (path.size() <= kMaxPathLength) m_pathLengths[path.size() / 64] |= uint64_t{1} << (path.size() % 64);
    ++m_pathCount;
    ++m_count;
    added = true;
  }
  // The returned reference lets a caller change the stored payload of a new or an existing entry.
  return p.payload;
}

}  // namespace KoraServiceStore
