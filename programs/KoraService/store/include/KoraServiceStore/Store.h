// The service's data files held in memory: "ratings.ini" and "urlfilter.ini"
// parsed once into indexed tables, and a holder that reloads a file when it
// changes and swaps the new table in whole.
//
// Portable (no platform code): the service reads the files through
// IFileSource; the native build tests and fuzzes the parsers.
//
// File text: UTF-8 or ASCII (a UTF-8 byte-order mark is skipped). Lines end at
// CR or LF; spaces and tabs are trimmed at both ends; empty lines and lines
// starting with ";" are skipped. "[name]" starts a section (names ignore
// case; a section given twice adds its lines to the first). Other lines are
// "key=value", split at the first "=". A line that cannot be used is skipped
// and noted (Notes); a file may not exceed kMaxFileBytes nor a table
// kMaxEntries entries (the rest is skipped with one note).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace KoraServiceStore {

constexpr uint64_t kMaxFileBytes = 256ull << 20;
constexpr size_t kMaxEntries = 4u << 20;
constexpr size_t kMaxHostLength = 255;        // a host key, port included
constexpr size_t kMaxPathLength = 2083;       // a path key
constexpr size_t kMaxGroups = 1024;           // category groups of urlfilter.ini
constexpr size_t kMaxGroupNameLength = 130;   // a group's name in [Groups]
constexpr size_t kMaxGroupListLength = 767;   // its codes; GroupsA and GroupsB of [Filter]
constexpr size_t kMaxRatingTextLength = 39;   // the text of a rating's detail
constexpr size_t kMaxNotesKept = 64;          // notes kept in full; the rest are counted

// Lines skipped while parsing: the first kMaxNotesKept in full, all counted.
struct Notes {
  std::vector<std::string> lines;
  size_t count = 0;
  void Add(size_t lineNumber, std::string_view text);
};

// Host and path prefix -> a 32-bit payload, ignoring ASCII case.
// A lookup visits every entry of the host whose path is a prefix of the
// asked path ending at a boundary: the asked path ends there, continues with
// "/", "?" or "#", or the entry's path ends with "/". An entry without a path
// (the host alone) matches every path. Cost: O(length of host and path).
class HostPathIndex {
 public:
  HostPathIndex();
  // The payload slot of (host, path), made with `payload` when new; `added`
  // tells which. `path` is empty for the host alone or starts with "/".
  uint32_t& Add(std::string_view host, std::string_view path, uint32_t payload, bool& added);
  size_t Size() const { return m_count; }
  // Calls visit(matched path length, payload) for each match, shortest first
  // (the host alone counts as length 0). An empty path is taken as "/".
  template <class Visit>
  void Lookup(std::string_view host, std::string_view path, Visit&& visit) const;

 private:
  struct HostSlot {
    uint32_t hash;
    uint32_t name;     // offset of the lowered name in m_text
    uint16_t length;   // 0: empty slot
    uint16_t hasRoot;  // the host alone is an entry
    uint32_t root;     // its payload
  };
  struct PathSlot {
    uint32_t hash;
    uint32_t owner;  // the host's name offset
    uint32_t path;   // offset in m_text
    uint32_t length;  // 0: empty slot
    uint32_t payload;
  };
  const HostSlot* FindHost(std::string_view host, uint64_t& hash) const;
  const PathSlot* FindPath(uint32_t owner, uint64_t hash, std::string_view path) const;
  void GrowHosts();
  void GrowPaths();

  std::string m_text;
  std::vector<HostSlot> m_hosts;
  std::vector<PathSlot> m_paths;
  size_t m_hostCount = 0;
  size_t m_pathCount = 0;
  size_t m_count = 0;
  // Which path lengths have an entry: a lookup asks only for those.
  std::array<uint64_t, kMaxPathLength / 64 + 1> m_pathLengths{};
};

// A rating record as the service sends it (name IDs of the reply record).
struct Rating {
  int32_t status = 0;           // 0x20AA0
  uint32_t value = 0;           // 0x20708
  int32_t reason7 = 0;          // 0x20B0B
  uint32_t categoryCount = 0;   // 0x20A38 (normally the number of codes)
  uint8_t codes = 0;            // codes sent in 0x20B09
  std::array<int8_t, 4> categories{};
  uint8_t score = 71;           // 0x20AA7
  uint32_t detail = 0;          // 1-based index of its RatingDetail; 0 none
};
struct RatingDetail {
  uint8_t dataLength = 0;       // bytes sent in 0x20B0A (none when 0)
  std::array<uint8_t, 32> data{};
  uint32_t extraValue = 0;      // 0x101B9 / 0x20A96
  std::string text;             // 0x101B9 / 0x20AA9, at most kMaxRatingTextLength characters
};

// "ratings.ini", section [Ratings]:
//   <host>[:<port>][/<path>]=<score>[,<status hex>[,<category hex> ...[,<name>=<value>...]]]
// See the README for the named fields.
class RatingsTable {
 public:
  static std::shared_ptr<const RatingsTable> Parse(std::string_view bytes, Notes& notes);
  // The rating of the longest matching path of host (or host:port when such
  // entries exist; at equal length the one with the port wins); null when
  // none. `port` 0: not known.
  const Rating* Find(std::string_view host, uint16_t port, std::string_view path) const;
  const RatingDetail* Detail(const Rating& rating) const;
  size_t Size() const { return m_index.Size(); }

 private:
  HostPathIndex m_index;
  std::vector<Rating> m_ratings;
  std::vector<RatingDetail> m_details;
  bool m_hasPorts = false;
};

// "urlfilter.ini": the user's URL-filter settings and URL lists.
enum class UrlList { kWhitelist, kBlacklist, kWtpWhitelist, kCategoryWhitelist };
constexpr size_t kUrlListCount = 4;

class UrlFilterTable {
 public:
  static std::shared_ptr<const UrlFilterTable> Parse(std::string_view bytes, Notes& notes);
  // [Filter] and [Uuc] values by name (ignoring case); 0 when not given.
  uint32_t FilterValue(std::string_view name) const;
  std::string FilterText(std::string_view name) const;
  uint32_t UucValue(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Groups() const { return m_groups; }
  // `url` is "<scheme>://<host><path>".
  bool IsListed(UrlList list, std::string_view url) const;
  size_t ListSize(UrlList list) const { return m_lists[static_cast<size_t>(list)].Size(); }
  // Every list entry, value and group.
  size_t Size() const;

 private:
  std::vector<std::pair<std::string, uint32_t>> m_values;  // lowered "section.key"
  std::vector<std::pair<std::string, std::string>> m_texts;
  std::vector<std::pair<std::string, std::string>> m_groups;
  std::array<HostPathIndex, kUrlListCount> m_lists;  // by UrlList
};

// How a ReloadingTable reads its file.
struct FileStamp {
  bool exists = false;
  uint64_t writeTime = 0;
  uint64_t size = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && writeTime == o.writeTime && size == o.size;
  }
};
class IFileSource {
 public:
  virtual ~IFileSource() = default;
  virtual FileStamp Stamp() = 0;
  // The whole file; false when it cannot be read or is larger than `limit`.
  virtual bool Read(std::string& bytes, uint64_t limit) = 0;
  // The clock of writeTime, and how far apart two writes must be to get
  // different times on any file system the data folder may be on.
  virtual uint64_t Now() = 0;
  virtual uint64_t Granularity() = 0;
};

// One file's table, reloaded when the file changes. Current() checks the
// file's stamp (at most once per `intervalMs`), and on a change reads and
// parses it aside and swaps the new table in: a caller holds either the old
// or the new table, never a mix. Only one caller reloads at a time; the
// others go on with the table they have. A file written so shortly before it
// was read that a later write could carry the same stamp is read again at
// each check until that can no longer happen. A missing file gives an empty
// table; one that cannot be read or is too large keeps the table there was.
template <class Table>
class ReloadingTable {
 public:
  using Report = std::function<void(const std::string&)>;
  ReloadingTable(std::unique_ptr<IFileSource> source, uint32_t intervalMs, Report report)
      : m_source(std::move(source)), m_intervalMs(intervalMs), m_report(std::move(report)) {}

  std::shared_ptr<const Table> Current();

 private:
  void Check();

  std::unique_ptr<IFileSource> m_source;
  const uint32_t m_intervalMs;
  Report m_report;
  std::mutex m_reload;
  std::atomic<int64_t> m_lastCheck{INT64_MIN};
  std::shared_ptr<const Table> m_table;  // read and written with std::atomic_load/store
  FileStamp m_stamp;
  uint64_t m_readAt = 0;
  bool m_racy = false;
  uint64_t m_contentHash = 0;
  bool m_hasContent = false;  // m_table was parsed from text hashed m_contentHash
};

uint64_t HashBytes(std::string_view bytes);
int64_t SteadyMilliseconds();

}  // namespace KoraServiceStore

#include "KoraServiceStore/StoreImpl.h"
