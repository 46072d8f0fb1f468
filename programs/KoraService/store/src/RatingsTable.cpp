// "ratings.ini" (RatingsTable in Store.h): its value syntax and the lookup
// that prefers an entry with the asked port.
#include <cstdio>
#include <cstring>

#include "IniScan.h"
#include "KoraServiceStore/Store.h"

namespace KoraServiceStore {

using Ini::EqualIgnoringCase;
using Ini::ParseHex;
using Ini::ParseNumber;
using Ini::Trim;

namespace {

// The port of a host key ("name:port" or "[v6]:port"); false when it has
// none. An unbracketed host with more than one ":" is taken as written.
bool SplitPort(std::string_view host, std::string_view& name, uint32_t& port, bool& bad) {
  // For example, "example.com:8080" gives name "example.com" and port 8080; "[::1]" has no port
  // and is not bad; "[::1]x" is bad; "fe80::1" has two colons and counts as a name without a port.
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
  // Only 1 to 5 plain digits are accepted, because ParseNumber alone would also take a sign or
  // "0x"; the value has to be from 1 to 65535.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseNumber(digits, port) || port == 0 || port > 65535) {
    bad = true;
    return false;
  }
  name = host.substr(0, colon);
  return true;
}

// "<score>[,<status hex>[,<codes>[,<name>=<value>...]]]"; an empty text
// when the value is good, else what is wrong with it.
std::string ParseRating(std::string_view value, Rating& rating, RatingDetail& detail, bool& hasDetail) {
  constexpr size_t kMaxFields = 12;  // the three in order and every named one once, with room to spare
  std::array<std::string_view, kMaxFields> fieldArray;
  size_t fieldCount = 0;
  // Splits at every comma and trims each field; an empty value still yields one empty field, which
  // then fails the score check.
  for (size_t start = 0;;) {
    if (fieldCount == kMaxFields) return "more than " + std::to_string(kMaxFields) + " fields";
    const size_t comma = value.find(',', start);
    fieldArray[fieldCount++] =
        Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A small read-only view over the filled part of fieldArray, so the code below can use size()
  // and [] without copying.
  struct {
    const std::string_view* data;
    size_t count;
    size_t size() const { return count; }
    const std::string_view& operator[](size_t i) const { return data[i]; }
  } fields{fieldArray.data(), fieldCount};
  uint32_t number = 0;
  if (fields[0].find_first_not_of("0123456789") != std::string_view::npos || !ParseNumber(fields[0], number) ||
      number > 255) {
    return "the score is not a number from 0 to 255";
  }
  rating.score = static_cast<uint8_t>(number);
  size_t named = 1;
  // Positional fields end at the first one that holds "=": in "70,1A,05 0B,text=hi" the status is
  // 0x1A, the categories are 05 and 0B, and named fields start at index 3.
  if (fields.size() > 1 && fields[1].find('=') == std::string_view::npos) {
    named = 2;
    // An empty status field, as in "70,,05", leaves rating.status unchanged.
    if (!fields[1].empty()) {
      if (!ParseHex(fields[1], 8, number)) return "the status is not hexadecimal";
      rating.status = static_cast<int32_t>(number);
    }
    if (fields.size() > 2 && fields[2].find('=') == std::string_view::npos) {
      named = 3;
      std::string_view codes = fields[2];
      // Categories are hexadecimal bytes separated by spaces or tabs, stored in order up to the
      // size of rating.categories.
      while (!(codes = Trim(codes)).empty()) {
        const size_t space = codes.find_first_of(" \t");
        const std::string_view code = codes.substr(0, space);
        if (rating.codes == rating.categories.size()) {
          return "more than " + std::to_string(rating.categories.size()) + " categories";
        }
        if (!ParseHex(code, 2, number)) return "a category is not a hexadecimal byte";
        rating.categories[rating.codes++] = static_cast<int8_t>(number);
        codes.remove_prefix(code.size());
      }
    }
  }
  // categoryCount defaults to the number of codes read; a later count= field replaces it.
  rating.categoryCount = rating.codes;
  for (size_t i = named; i < fields.size(); ++i) {
    const size_t equals = fields[i].find('=');
    if (equals == std::string_view::npos) return "a field after the categories is not <name>=<value>";
    const std::string_view name = Trim(fields[i].substr(0, equals));
    const std::string_view text = Trim(fields[i].substr(equals + 1));
    // Names are matched ignoring case; text, data and extra go to the detail, and the other names
    // go to the rating itself.
    if (EqualIgnoringCase(name, "text")) {
      if (text.size() > kMaxRatingTextLength) {
        return "text is longer than " + std::to_string(kMaxRatingTextLength) + " characters";
      }
      detail.text.assign(text);
      hasDetail = true;
    } else if (EqualIgnoringCase(name, "data")) {
      // Data is an even number of hex digits, two per byte: "0AFF" gives bytes 0x0A and 0xFF and a
      // dataLength of 2.
      if (text.size() % 2 != 0 || text.size() > 2 * detail.data.size()) {
        return "data is not up to " + std::to_string(detail.data.size()) + " bytes in hexadecimal";
      }
      for (size_t k = 0; k < text.size(); k += 2) {
        if (!ParseHex(text.substr(k, 2), 2, number)) {
          return "data is not up to " + std::to_string(detail.data.size()) + " bytes in hexadecimal";
        }
        detail.data[k / 2] = static_cast<uint8_t>(number);
      }
      detail.dataLength = static_cast<uint8_t>(text.size() / 2);
      hasDetail = true;
    } else {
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
  Ini::ScanIni(bytes, notes, [&](std::string_view section, std::string_view key, std::string_view value,
                                 bool hasEquals, size_t number) {
    // Only lines in the Ratings section count; once kMaxEntries ratings are stored, one note is
    // written and every later line is ignored.
    if (!EqualIgnoringCase(section, "Ratings")) return;
    if (full) return;
    if (table->m_ratings.size() >= kMaxEntries) {
      notes.Add(number, "more than " + std::to_string(kMaxEntries) + " entries: the rest is skipped");
      full = true;
      return;
    }
    if (!hasEquals) return notes.Add(number, "no \"=\"");
    std::string_view host, path, name;
    Ini::SplitHostPath(key, host, path);
    if (host.empty()) return notes.Add(number, "no host");
    if (host.size() > kMaxHostLength) return notes.Add(number, "the host is too long");
    if (path.size() > kMaxPathLength) return notes.Add(number, "the path is too long");
    uint32_t port = 0;
    bool badPort = false;
    // The port stays in the host key, so "example.com:8080" is indexed as a host of its own;
    // m_hasPorts tells Find whether a second lookup with a port can ever match.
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
    // The payload is the index the rating will take in m_ratings, since the rating is pushed only
    // after the index accepts the key; a repeated host and path adds neither a rating nor a
    // detail.
    table->m_index.Add(host, path, static_cast<uint32_t>(table->m_ratings.size()), added);
    if (!added) return notes.Add(number, "a host and path given before: the first is kept");
    if (hasDetail) {
      table->m_details.push_back(std::move(detail));
      // detail is one-based so that 0 means none; Detail subtracts the 1 again.
      rating.detail = static_cast<uint32_t>(table->m_details.size());
    }
    table->m_ratings.push_back(rating);
  });
  return table;
}

const Rating* RatingsTable::Find(std::string_view host, uint16_t port, std::string_view path) const {
  size_t bestLength = 0;
  const Rating* best = nullptr;
  // Each callback from the plain-host lookup replaces the one before, so the last match the index
  // reports is kept.
  m_index.Lookup(host, path, [&](size_t length, uint32_t payload) {
    bestLength = length;
    best = &m_ratings[payload];
  });
  // The 6 bytes leave room for ":" and a port of up to five digits in the key buffer; host
  // "example.com" with port 8080 gives "example.com:8080". A port entry wins when its match is at
  // least as long as the plain one, so ties go to the port.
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

}  // namespace KoraServiceStore
