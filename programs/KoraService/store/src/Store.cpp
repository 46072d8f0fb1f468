/*
 * Builds the store's data tables from INI text and answers lookups against them.
 * RatingsTable::Parse and UrlFilterTable::Parse each run ScanIni over the file bytes, and its
 * callback checks every entry, writes any problem to Notes with its line number, and inserts
 * accepted keys into HostPathIndex tables whose shared buffer holds each host and path lowered.
 * Lookups go back through the same indexes: RatingsTable::Find once for the host and once for
 * host:port, and UrlFilterTable::IsListed against one of four lists by scheme. Filter and Uuc
 * settings live in small vectors keyed by lowered "section.key" names and are searched linearly.
 */
#include "KoraServiceStore/Store.h"

#include <chrono>
#include <cstring>

namespace KoraServiceStore {

using Detail::Lower;
using Detail::Mix;
using Detail::Step;

void Notes::Add(size_t lineNumber, std::string_view text) {
  ++count;
  if (lines.size() < kMaxNotesKept) lines.push_back("line " + std::to_string(lineNumber) + ": " + std::string(text));
}

// Starting from kFnvOffset, each byte is XORed into the state and the state is then multiplied by
// kFnvPrime, so the same bytes always give the same value.
uint64_t HashBytes(std::string_view bytes) {
  uint64_t h = Detail::kFnvOffset;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * Detail::kFnvPrime;
  return h;
}

// Uses the steady clock, so the value never goes backwards when the wall clock is changed; only
// the difference between two calls has meaning.
int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Compares asked.size() bytes against a stored copy that is already lowered, so only `asked` needs
// Lower; the caller checks the lengths.
bool EqualLowered(const char* stored, std::string_view asked) {
  for (size_t i = 0; i < asked.size(); ++i) {
    if (static_cast<unsigned char>(stored[i]) != Lower(static_cast<unsigned char>(asked[i]))) return false;
  }
  return true;
}

// Strings of different length differ at once; otherwise each byte pair is compared after Lower.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only spaces and tabs are trimmed; any other whitespace stays part of the text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Walks the lines of a file: calls line(section, key, value, hasEquals, number)
// for every line under a section header.
template <class OnLine>
void ScanIni(std::string_view bytes, Notes& notes, OnLine&& onLine) {
  // A UTF-8 byte order mark at the start is skipped so that it does not become part of the first
  // line.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string_view section;
  bool inSection = false;
  size_t number = 0;
  while (!bytes.empty()) {
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    std::string_view line = Trim(bytes.substr(0, end));
    // Every line is counted, blank and comment lines too, so notes point at the real line in the
    // file.
    ++number;
    if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
    bytes.remove_prefix(end < bytes.size() ? end + 1 : end);
    if (line.empty() || line.front() == ';') continue;
    if (line.find('\0') != std::string_view::npos) {
      notes.Add(number, "a NUL byte in the line");
      continue;
    }
    // "[...]" starts a section, unless an "=" follows the "]": a key such
    // as "[::1]=70" (an IPv6 host) is an entry.
    if (line.front() == '[' && line.find('=', line.find(']')) == std::string_view::npos) {
      // A "[" with no "]" at all also lands here, because find('=', npos) finds nothing; its note
      // turns off the section, so the lines below are ignored until the next good header.
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        notes.Add(number, "a section header without \"]\"");
        inSection = false;
        continue;
      }
      // For "[ Ratings ]" the section is "Ratings"; any text after the "]" is ignored.
      section = Trim(line.substr(1, close - 1));
      inSection = true;
      continue;
    }
    // Lines before the first section header are dropped without a note.
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // A line with no "=" comes whole as the key, so each table decides whether that is allowed.
      onLine(section, line, std::string_view(), false, number);
    } else {
      onLine(section, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), true, number);
    }
  }
}

// Decimal (optionally negative) or "0x" hexadecimal, within 32 bits.
bool ParseNumber(std::string_view text, uint32_t& value) {
  // A leading "-" selects signed decimal and rules out hex, so "-0x1" fails at the x.
  bool negative = false;
  int base = 10;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // The digit limits (8 hex, 10 decimal) keep the 64-bit sum from overflowing before the range
  // check.
  if (text.empty() || text.size() > (base == 16 ? 8u : 10u)) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && Lower(static_cast<unsigned char>(c)) >= 'a' && Lower(static_cast<unsigned char>(c)) <= 'f')
      digit = Lower(static_cast<unsigned char>(c)) - 'a' + 10;
    else return false;
    result = result * base + digit;
  }
  // Negative values reach down to -2147483648 and are returned in two's complement: "-1" gives
  // 0xFFFFFFFF, and "0x1F" gives 31.
  if (negative ? result > 0x80000000ull : result > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(negative ? (0 - result) : result);
  return true;
}

bool ParseHex(std::string_view text, size_t maxDigits, uint32_t& value) {
  // Takes up to maxDigits hex digits in either case; value is changed even when a later digit
  // fails.
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (char c : text) {
    const unsigned char l = Lower(static_cast<unsigned char>(c));
    if (l >= '0' && l <= '9') value = value * 16 + (l - '0');
    else if (l >= 'a' && l <= 'f') value = value * 16 + (l - 'a' + 10);
    else return false;
  }
  return true;
}

// Splits "<host>[path]" at the first "/".
void SplitHostPath(std::string_view key, std::string_view& host, std::string_view& path) {
  // The path keeps its "/": "example.com/a" gives host "example.com" and path "/a"; with no "/"
  // the path is empty.
  const size_t slash = key.find('/');
  host = key.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view() : key.substr(slash);
}

// The port of a host key ("name:port" or "[v6]:port"); false when it has
// none. An unbracketed host with more than one ":" is taken as written.
bool SplitPort(std::string_view host, std::string_view& name, uint32_t& port, bool& bad) {
  // bad is set only for a port that is written but wrong, as in "[::1]x" or "host:0"; "[::1]" and
  // "fe80::1" have no port and are not bad.
  bad = false;
  size_t colon;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      bad = true;
      return false;
    }
    if (close + 1 == host.size()) return false;
    if (host[close + 1] != ':') {
      bad = true;
      return false;
    }
    colon = close + 1;
  } else {
    colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return false;
  }
  const std::string_view digits = host.substr(colon + 1);
  // Only 1 to 5 plain digits with a value from 1 to 65535 pass; the digit check keeps ParseNumber
  // from taking "-" or "0x".
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseNumber(digits, port) || port == 0 || port > 65535) {
    bad = true;
    return false;
  }
  // name is the host without ":port", with the brackets of an IPv6 host kept: "[::1]:80" gives
  // "[::1]".
  name = host.substr(0, colon);
  return true;
}

}  // namespace

// ---- HostPathIndex ----

HostPathIndex::HostPathIndex() : m_hosts(16), m_paths(0) {}

// The raw hash is returned through `hash` before the probe, which stops at the first empty slot;
// Add keeps the table at most half full, so such a slot exists.
const HostPathIndex::HostSlot* HostPathIndex::FindHost(std::string_view host, uint64_t& hash) const {
  if (host.empty() || host.size() > kMaxHostLength) return nullptr;
  uint64_t h = Detail::kFnvOffset;
  for (char c : host) h = Step(h, static_cast<unsigned char>(c));
  hash = h;
  const uint64_t mixed = Mix(h);
  const uint32_t tag = static_cast<uint32_t>(mixed >> 32);
  const size_t mask = m_hosts.size() - 1;
  for (size_t i = mixed & mask;; i = (i + 1) & mask) {
    const HostSlot& slot = m_hosts[i];
    if (slot.length == 0) return nullptr;
    // The 32-bit tag from the high half of the mixed hash turns away most other hosts before the
    // text compare.
    if (slot.hash == tag && slot.length == host.size() && EqualLowered(m_text.data() + slot.name, host)) return &slot;
  }
}

const HostPathIndex::PathSlot* HostPathIndex::FindPath(uint32_t owner, uint64_t hash, std::string_view path) const {
  // With no paths the table has zero slots and the mask would wrap, so nothing is probed.
  if (m_paths.empty()) return nullptr;
  const uint64_t mixed = Mix(hash);
  const uint32_t tag = static_cast<uint32_t>(mixed >> 32);
  const size_t mask = m_paths.size() - 1;
  for (size_t i = mixed & mask;; i = (i + 1) & mask) {
    const PathSlot& slot = m_paths[i];
    if (slot.length == 0) return nullptr;
    // A path matches only under the same owner, the host's offset in m_text, so equal paths under
    // two hosts stay separate.
    if (slot.hash == tag && slot.owner == owner && slot.length == path.size() &&
        EqualLowered(m_text.data() + slot.path, path)) {
      return &slot;
    }
  }
}

void HostPathIndex::GrowHosts() {
  // Builds the doubled table, swaps it in and reinserts from `old`; the hash is recomputed from
  // the lowered text because slots hold only the tag, and no equality check is needed since the
  // keys are already distinct.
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
  // The path table gets 16 slots the first time it is used and doubles after that.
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
  // Growth comes first so the probe below indexes the final table; (count + 1) * 2 > size keeps it
  // at most half full, so 8 hosts in 16 slots grow the table to 32 before a ninth is probed.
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
  // A new host appends its lowered text to m_text with name as its offset; a length of 0 is what
  // marks a slot as free.
  if (slot->length == 0) {
    slot->hash = static_cast<uint32_t>(mixed >> 32);
    slot->name = static_cast<uint32_t>(m_text.size());
    slot->length = static_cast<uint16_t>(host.size());
    for (char c : host) m_text.push_back(static_cast<char>(Lower(static_cast<unsigned char>(c))));
    ++m_hostCount;
  }
  // An empty path stores the payload in the host slot; a repeat returns a reference to the first
  // payload with added false.
  if (path.empty()) {
    if (!slot->hasRoot) {
      slot->hasRoot = 1;
      slot->root = payload;
      added = true;
      ++m_count;
    }
    return slot->root;
  }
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
    // Marks this length as present: a length of 70 sets bit 6 of word 1.
    if (path.size() <= kMaxPathLength) m_pathLengths[path.size() / 64] |= uint64_t{1} << (path.size() % 64);
    ++m_pathCount;
    ++m_count;
    added = true;
  }
  // The reference lets the caller update the payload of a new or an existing key; UrlFilterTable
  // ORs scheme bits into it.
  return p.payload;
}

// ---- RatingsTable ----

namespace {

// "<score>[,<status hex>[,<codes>[,<name>=<value>...]]]"; an empty text
// when the value is good, else what is wrong with it.
std::string ParseRating(std::string_view value, Rating& rating, RatingDetail& detail, bool& hasDetail) {
  constexpr size_t kMaxFields = 12;  // the three in order and every named one once, with room to spare
  std::array<std::string_view, kMaxFields> fieldArray;
  size_t fieldCount = 0;
  // Each comma starts a new trimmed field; an empty value still gives one empty field, which fails
  // as a score.
  for (size_t start = 0;;) {
    if (fieldCount == kMaxFields) return "more than " + std::to_string(kMaxFields) + " fields";
    const size_t comma = value.find(',', start);
    fieldArray[fieldCount++] =
        Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A read-only view of the filled fields, so the code below can use size() and [].
  struct {
    const std::string_view* data;
    size_t count;
    size_t size() const { return count; }
    const std::string_view& operator[](size_t i) const { return data[i]; }
  } fields{fieldArray.data(), fieldCount};
  uint32_t number = 0;
  // The score has to be plain decimal digits from 0 to 255; the digit check rejects "-1" and
  // "0x10", which ParseNumber alone would accept.
  if (fields[0].find_first_not_of("0123456789") != std::string_view::npos || !ParseNumber(fields[0], number) ||
      number > 255) {
    return "the score is not a number from 0 to 255";
  }
  rating.score = static_cast<uint8_t>(number);
  size_t named = 1;
  // Positional fields stop at the first one with "=": "70,1A,05 0B,text=hi" gives status 0x1A and
  // categories 05 and 0B, and named fields start at index 3; an empty status, as in "70,,05",
  // leaves status unchanged.
  if (fields.size() > 1 && fields[1].find('=') == std::string_view::npos) {
    named = 2;
    if (!fields[1].empty()) {
      if (!ParseHex(fields[1], 8, number)) return "the status is not hexadecimal";
      rating.status = static_cast<int32_t>(number);
    }
    if (fields.size() > 2 && fields[2].find('=') == std::string_view::npos) {
      named = 3;
      std::string_view codes = fields[2];
      // Codes are hex bytes separated by spaces or tabs, at most 4 of them.
      while (!(codes = Trim(codes)).empty()) {
        const size_t space = codes.find_first_of(" \t");
        const std::string_view code = codes.substr(0, space);
        if (rating.codes == 4) return "more than 4 categories";
        if (!ParseHex(code, 2, number)) return "a category is not a hexadecimal byte";
        rating.categories[rating.codes++] = static_cast<int8_t>(number);
        codes.remove_prefix(code.size());
      }
    }
  }
  // categoryCount starts as the number of codes, and a count= field can replace it.
  rating.categoryCount = rating.codes;
  for (size_t i = named; i < fields.size(); ++i) {
    const size_t equals = fields[i].find('=');
    if (equals == std::string_view::npos) return "a field after the categories is not <name>=<value>";
    const std::string_view name = Trim(fields[i].substr(0, equals));
    const std::string_view text = Trim(fields[i].substr(equals + 1));
    // Names are compared ignoring case; text, data and extra fill the detail and set hasDetail,
    // while the other names set fields of the rating.
    if (EqualIgnoringCase(name, "text")) {
      if (text.size() > 39) return "text is longer than 39 characters";
      detail.text.assign(text);
      hasDetail = true;
    } else if (EqualIgnoringCase(name, "data")) {
      // Two hex digits per byte and at most 32 bytes: "0AFF" stores 0x0A and 0xFF with a
      // dataLength of 2.
      if (text.size() % 2 != 0 || text.size() > 64) return "data is not up to 32 bytes in hexadecimal";
      for (size_t k = 0; k < text.size(); k += 2) {
        if (!ParseHex(text.substr(k, 2), 2, number)) return "data is not up to 32 bytes in hexadecimal";
        detail.data[k / 2] = static_cast<uint8_t>(number);
      }
      detail.dataLength = static_cast<uint8_t>(text.size() / 2);
      hasDetail = true;
    } else {
      // These values go through ParseNumber, so "-1" or "0x10" are allowed here.
      if (!ParseNumber(text, number)) return "the value of " + std::string(name) + " is not a 32-bit number";
      if (EqualIgnoringCase(name, "reason7")) rating.reason7 = static_cast<int32_t>(number);
      else if (EqualIgnoringCase(name, "value")) rating.value = number;
      else if (EqualIgnoringCase(name, "count")) rating.categoryCount = number;
      else if (EqualIgnoringCase(name, "extra")) {
        detail.extraValue = number;
        hasDetail = true;
      } else {
        return "an unknown field " + std::string(name);
      }
    }
  }
  return std::string();
}

}  // namespace

std::shared_ptr<const RatingsTable> RatingsTable::Parse(std::string_view bytes, Notes& notes) {
  auto table = std::make_shared<RatingsTable>();
  bool full = false;
  ScanIni(bytes, notes, [&](std::string_view section, std::string_view key, std::string_view value, bool hasEquals,
                            size_t number) {
    // Only the Ratings section is read; after kMaxEntries ratings a single note is written and
    // every later line is ignored.
    if (!EqualIgnoringCase(section, "Ratings")) return;
    if (full) return;
    if (table->m_ratings.size() >= kMaxEntries) {
      notes.Add(number, "more than " + std::to_string(kMaxEntries) + " entries: the rest is skipped");
      full = true;
      return;
    }
    if (!hasEquals) return notes.Add(number, "no \"=\"");
    std::string_view host, path, name;
    SplitHostPath(key, host, path);
    if (host.empty()) return notes.Add(number, "no host");
    if (host.size() > kMaxHostLength) return notes.Add(number, "the host is too long");
    if (path.size() > kMaxPathLength) return notes.Add(number, "the path is too long");
    uint32_t port = 0;
    bool badPort = false;
    // The host keeps its ":port" as part of the index key; m_hasPorts lets Find skip the port
    // lookup when no entry has a port.
    if (SplitPort(host, name, port, badPort)) {
      table->m_hasPorts = true;
    } else if (badPort) {
      return notes.Add(number, "a bad port");
    }
    Rating rating;
    RatingDetail detail;
    bool hasDetail = false;
    const std::string problem = ParseRating(value, rating, detail, hasDetail);
    if (!problem.empty()) return notes.Add(number, problem);
    bool added = false;
    // The payload is m_ratings.size(), the index the rating takes when it is pushed below; a
    // repeated key adds no rating and no detail.
    uint32_t& slot = table->m_index.Add(host, path, static_cast<uint32_t>(table->m_ratings.size()), added);
    (void)slot;
    if (!added) return notes.Add(number, "a host and path given before: the first is kept");
    if (hasDetail) {
      table->m_details.push_back(std::move(detail));
      // Stored one-based so that 0 means no detail; Detail subtracts the 1.
      rating.detail = static_cast<uint32_t>(table->m_details.size());
    }
    table->m_ratings.push_back(rating);
  });
  return table;
}

const Rating* RatingsTable::Find(std::string_view host, uint16_t port, std::string_view path) const {
  size_t bestLength = 0;
  const Rating* best = nullptr;
  // Every callback overwrites the result, so the last match reported for the plain host is the one
  // kept.
  m_index.Lookup(host, path, [&](size_t length, uint32_t payload) {
    bestLength = length;
    best = &m_ratings[payload];
  });
  // Six bytes cover ":" and a five-digit port, so the key fits in the buffer; host "example.com"
  // with port 8080 looks up "example.com:8080", and its match replaces the plain one when it is at
  // least as long.
  if (m_hasPorts && port != 0 && host.size() + 6 <= kMaxHostLength) {
    char key[kMaxHostLength + 1];
    std::memcpy(key, host.data(), host.size());
    const int written = snprintf(key + host.size(), sizeof(key) - host.size(), ":%u", static_cast<unsigned>(port));
    m_index.Lookup(std::string_view(key, host.size() + written), path, [&](size_t length, uint32_t payload) {
      if (best == nullptr || length >= bestLength) {
        bestLength = length;
        best = &m_ratings[payload];
      }
    });
  }
  return best;
}

const RatingDetail* RatingsTable::Detail(const Rating& rating) const {
  return rating.detail == 0 ? nullptr : &m_details[rating.detail - 1];
}

// ---- UrlFilterTable ----

namespace {

// Scheme bits stored as list payloads; one entry can hold both.
constexpr uint32_t kHttp = 1;
constexpr uint32_t kHttps = 2;

// IsListed indexes m_lists by the UrlList value, so these names have to keep that enum's order.
const char* const kListSections[] = {"Whitelist", "Blacklist", "WtpWhitelist", "CategoryWhitelist"};
const char* const kTextKeys[] = {"GroupsA", "GroupsB"};
// The keys accepted in [Filter] besides GroupsA and GroupsB; any other key there gets an "unknown
// key" note.
const char* const kFilterKeys[] = {"Value20AA6",    "Value20ADD",       "SetAOn",        "Reason7On",
                                   "SetASuspended", "Reason7Suspended", "Unused20AE3",   "Unused20AE4",
                                   "ScoreSuspended", "Unused20AE6",     "ScoreOn",       "ScoreThreshold",
                                   "SetBOn",        "SetBSuspended",    "Value20AEC",    "Value20AED",
                                   "WhitelistMode"};
// The only keys accepted in [Uuc].
const char* const kUucKeys[] = {"UntestedOn", "UntestedEnabled", "UntestedSuspended"};

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  return lowered;
}

// Returns the scheme bit, or 0 for any other scheme.
uint32_t SchemeOf(std::string_view scheme) {
  if (EqualIgnoringCase(scheme, "http")) return kHttp;
  if (EqualIgnoringCase(scheme, "https")) return kHttps;
  return 0;
}

}  // namespace

std::shared_ptr<const UrlFilterTable> UrlFilterTable::Parse(std::string_view bytes, Notes& notes) {
  auto table = std::make_shared<UrlFilterTable>();
  size_t entries = 0;
  bool full = false;
  ScanIni(bytes, notes, [&](std::string_view section, std::string_view key, std::string_view value, bool hasEquals,
                            size_t number) {
    // Entries in all four list sections share a single kMaxEntries limit.
    for (size_t list = 0; list < 4; ++list) {
      if (!EqualIgnoringCase(section, kListSections[list])) continue;
      if (full) return;
      if (entries >= kMaxEntries) {
        notes.Add(number, "more than " + std::to_string(kMaxEntries) + " entries: the rest is skipped");
        full = true;
        return;
      }
      // The whole line is the URL prefix, "=" and all.
      std::string whole;
      std::string_view entry = key;
      // ScanIni trimmed both sides of the first "=", so "a.com/?x = 1" is rebuilt as "a.com/?x=1".
      if (hasEquals) {
        whole = std::string(key) + "=" + std::string(value);
        entry = whole;
      }
      uint32_t schemes = kHttp | kHttps;
      const size_t mark = entry.find("://");
      if (mark != std::string_view::npos) {
        schemes = SchemeOf(entry.substr(0, mark));
        if (schemes == 0) return notes.Add(number, "a scheme other than http and https");
        entry.remove_prefix(mark + 3);
      }
      std::string_view host, path;
      SplitHostPath(entry, host, path);
      if (host.empty()) return notes.Add(number, "no host");
      if (host.size() > kMaxHostLength) return notes.Add(number, "the host is too long");
      if (path.size() > kMaxPathLength) return notes.Add(number, "the path is too long");
      // "/" matches every path, as the host alone does.
      if (path == "/") path = std::string_view();
      bool added = false;
      table->m_lists[list].Add(host, path, schemes, added) |= schemes;
      if (added) ++entries;
      return;
    }
    if (!hasEquals) return notes.Add(number, "no \"=\"");
    if (EqualIgnoringCase(section, "Groups")) {
      if (table->m_groups.size() >= kMaxGroups) {
        return notes.Add(number, "more than " + std::to_string(kMaxGroups) + " groups");
      }
      // Groups are not checked for repeats; each accepted pair is appended in file order.
      if (key.size() > 130 || value.size() > 767) return notes.Add(number, "a group name or code list too long");
      table->m_groups.emplace_back(std::string(key), std::string(value));
      return;
    }
    const bool filter = EqualIgnoringCase(section, "Filter");
    const bool uuc = EqualIgnoringCase(section, "Uuc");
    if (!filter && !uuc) return;
    // Keys are stored as lowered "section.key", for example "filter.scoreon", which the getters
    // rebuild to look them up.
    const std::string qualified = Lowered(section) + "." + Lowered(key);
    if (filter) {
      // GroupsA and GroupsB keep their text only in [Filter]; in [Uuc] they are not known keys.
      for (const char* name : kTextKeys) {
        if (!EqualIgnoringCase(key, name)) continue;
        for (const auto& text : table->m_texts) {
          if (text.first == qualified) return notes.Add(number, "a key given before: the first is kept");
        }
        if (value.size() > 767) return notes.Add(number, "a group list longer than 767 characters");
        table->m_texts.emplace_back(qualified, std::string(value));
        return;
      }
    }
    // Any other key has to be in its section's name list and hold a 32-bit number; when a key
    // repeats, the first is kept.
    bool known = false;
    if (filter) {
      for (const char* name : kFilterKeys) known = known || EqualIgnoringCase(key, name);
    } else {
      for (const char* name : kUucKeys) known = known || EqualIgnoringCase(key, name);
    }
    if (!known) return notes.Add(number, "an unknown key " + std::string(key));
    uint32_t number32 = 0;
    if (!ParseNumber(value, number32)) return notes.Add(number, "the value is not a 32-bit number");
    for (const auto& existing : table->m_values) {
      if (existing.first == qualified) return notes.Add(number, "a key given before: the first is kept");
    }
    table->m_values.emplace_back(qualified, number32);
  });
  return table;
}

// A linear scan; a missing key reads as 0, just like a key set to 0.
uint32_t UrlFilterTable::FilterValue(std::string_view name) const {
  const std::string qualified = "filter." + Lowered(name);
  for (const auto& value : m_values) {
    if (value.first == qualified) return value.second;
  }
  return 0;
}

// Works like FilterValue, for the Uuc section.
uint32_t UrlFilterTable::UucValue(std::string_view name) const {
  const std::string qualified = "uuc." + Lowered(name);
  for (const auto& value : m_values) {
    if (value.first == qualified) return value.second;
  }
  return 0;
}

// Returns an empty string when the key was not given.
std::string UrlFilterTable::FilterText(std::string_view name) const {
  const std::string qualified = "filter." + Lowered(name);
  for (const auto& text : m_texts) {
    if (text.first == qualified) return text.second;
  }
  return std::string();
}

bool UrlFilterTable::IsListed(UrlList list, std::string_view url) const {
  const size_t mark = url.find("://");
  if (mark == std::string_view::npos) return false;
  const uint32_t scheme = SchemeOf(url.substr(0, mark));
  if (scheme == 0) return false;
  url.remove_prefix(mark + 3);
  std::string_view host, path;
  SplitHostPath(url, host, path);
  bool listed = false;
  // The URL is listed when any entry the index reports for this host and path has the URL's scheme
  // bit.
  m_lists[static_cast<size_t>(list)].Lookup(host, path, [&](size_t, uint32_t schemes) {
    listed = listed || (schemes & scheme) != 0;
  });
  return listed;
}

// Counts the settings, texts and groups, plus each list's own Size.
size_t UrlFilterTable::Size() const {
  size_t size = m_values.size() + m_texts.size() + m_groups.size();
  for (const HostPathIndex& list : m_lists) size += list.Size();
  return size;
}

}  // namespace KoraServiceStore
