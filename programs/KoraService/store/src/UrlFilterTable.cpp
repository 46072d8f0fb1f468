// "urlfilter.ini" (UrlFilterTable in Store.h): the filter settings by
// name, the category groups in file order, and the four URL lists.
#include "IniScan.h"
#include "KoraServiceStore/Store.h"

namespace KoraServiceStore {

using Ini::EqualIgnoringCase;
using Ini::Lowered;

namespace {

// Schemes are bit flags, so one entry can hold both: kHttp | kHttps (3) stands for an entry that
// names no scheme.
constexpr uint32_t kHttp = 1;
constexpr uint32_t kHttps = 2;

// Indexed by the UrlList value: Parse stores section i's lines in m_lists[i], and IsListed casts
// its UrlList to size_t to pick the same index.
const char* const kListSections[kUrlListCount] = {"Whitelist", "Blacklist", "WtpWhitelist", "CategoryWhitelist"};
// [Filter] keys kept as text (FilterText); they are matched before kFilterKeys, so they never go
// through the number parse.
const char* const kTextKeys[] = {"GroupsA", "GroupsB"};
// The [Filter] keys that take a 32-bit number; any other [Filter] key, except those in kTextKeys,
// is noted as unknown and skipped.
const char* const kFilterKeys[] = {"Value20AA6",    "Value20ADD",       "SetAOn",        "Reason7On",
                                   "SetASuspended", "Reason7Suspended", "Unused20AE3",   "Unused20AE4",
                                   "ScoreSuspended", "Unused20AE6",     "ScoreOn",       "ScoreThreshold",
                                   "SetBOn",        "SetBSuspended",    "Value20AEC",    "Value20AED",
                                   "WhitelistMode"};
// The only keys accepted in [Uuc], each as a 32-bit number.
const char* const kUucKeys[] = {"UntestedOn", "UntestedEnabled", "UntestedSuspended"};

// Returns a single flag; 0 for any other scheme, which Parse notes and skips and IsListed answers
// with false.
uint32_t SchemeOf(std::string_view scheme) {
  if (EqualIgnoringCase(scheme, "http")) return kHttp;
  if (EqualIgnoringCase(scheme, "https")) return kHttps;
  return 0;
}

// The value stored under `qualified` (lowered "section.key"); null when
// none. Settings are few: a walk is all it takes.
template <class Value>
const Value* FindSetting(const std::vector<std::pair<std::string, Value>>& settings, std::string_view qualified) {
  for (const auto& setting : settings) {
    if (setting.first == qualified) return &setting.second;
  }
  return nullptr;
}

}  // namespace

// ScanIni calls the lambda once per line with its section, key, value, whether it held "=", and
// the line number used in every note. Lines in sections other than the four lists, Groups, Filter
// and Uuc are dropped without a note.
std::shared_ptr<const UrlFilterTable> UrlFilterTable::Parse(std::string_view bytes, Notes& notes) {
  auto table = std::make_shared<UrlFilterTable>();
  size_t entries = 0;
  // Set once kMaxEntries new entries are stored, counted across all four lists; after that, list
  // lines are dropped with no further notes, so the limit is noted once.
  bool full = false;
  Ini::ScanIni(bytes, notes, [&](std::string_view section, std::string_view key, std::string_view value,
                                 bool hasEquals, size_t number) {
    // List sections are checked first, so a URL line needs no "=".
    for (size_t list = 0; list < kUrlListCount; ++list) {
      if (!EqualIgnoringCase(section, kListSections[list])) continue;
      if (full) return;
      if (entries >= kMaxEntries) {
        notes.Add(number, "more than " + std::to_string(kMaxEntries) + " entries: the rest is skipped");
        full = true;
        return;
      }
      // The whole line is the URL prefix, "=" and all.
      std::string whole;
      // Without "=" the key alone is the entry; with one, the line is rebuilt as key + "=" + value
      // so a query such as "a?x=1" stays part of the path.
      std::string_view entry = key;
      if (hasEquals) {
        whole = std::string(key) + "=" + std::string(value);
        entry = whole;
      }
      // An entry without "://" applies to both schemes: "bad.test/phish" matches http and https
      // URLs.
      uint32_t schemes = kHttp | kHttps;
      const size_t mark = entry.find("://");
      if (mark != std::string_view::npos) {
        schemes = SchemeOf(entry.substr(0, mark));
        if (schemes == 0) return notes.Add(number, "a scheme other than http and https");
        entry.remove_prefix(mark + 3);
      }
      std::string_view host, path;
      Ini::SplitHostPath(entry, host, path);
      if (host.empty()) return notes.Add(number, "no host");
      if (host.size() > kMaxHostLength) return notes.Add(number, "the host is too long");
      if (path.size() > kMaxPathLength) return notes.Add(number, "the path is too long");
      // "/" matches every path, as the host alone does.
      if (path == "/") path = std::string_view();
      bool added = false;
      // Add yields the entry's scheme mask as an lvalue; OR-ing into it means a repeat of the same
      // host and path widens its schemes instead of making a second entry. Only a new entry
      // (added) counts toward kMaxEntries.
      table->m_lists[list].Add(host, path, schemes, added) |= schemes;
      if (added) ++entries;
      return;
    }
    // Outside the list sections every line must have "=".
    if (!hasEquals) return notes.Add(number, "no \"=\"");
    if (EqualIgnoringCase(section, "Groups")) {
      if (table->m_groups.size() >= kMaxGroups) {
        return notes.Add(number, "more than " + std::to_string(kMaxGroups) + " groups");
      }
      if (key.size() > kMaxGroupNameLength || value.size() > kMaxGroupListLength) {
        return notes.Add(number, "a group name or code list too long");
      }
      // Kept in file order, with no check for a repeated group name.
      table->m_groups.emplace_back(std::string(key), std::string(value));
      return;
    }
    const bool filter = EqualIgnoringCase(section, "Filter");
    const bool uuc = EqualIgnoringCase(section, "Uuc");
    if (!filter && !uuc) return;
    // Lowered so that lookups ignore case: "ScoreOn" in [Filter] is stored as "filter.scoreon".
    const std::string qualified = Lowered(section) + "." + Lowered(key);
    if (filter) {
      for (const char* name : kTextKeys) {
        if (!EqualIgnoringCase(key, name)) continue;
        // The first value of a text key wins; later ones are noted.
        if (FindSetting(table->m_texts, qualified)) return notes.Add(number, "a key given before: the first is kept");
        if (value.size() > kMaxGroupListLength) {
          return notes.Add(number, "a group list longer than " + std::to_string(kMaxGroupListLength) + " characters");
        }
        table->m_texts.emplace_back(qualified, std::string(value));
        return;
      }
    }
    bool known = false;
    if (filter) {
      for (const char* name : kFilterKeys) known = known || EqualIgnoringCase(key, name);
    } else {
      for (const char* name : kUucKeys) known = known || EqualIgnoringCase(key, name);
    }
    if (!known) return notes.Add(number, "an unknown key " + std::string(key));
    uint32_t number32 = 0;
    // The tests show "0x3C" read as 60 and "-1" as 0xFFFFFFFF; "yes" fails here.
    if (!Ini::ParseNumber(value, number32)) return notes.Add(number, "the value is not a 32-bit number");
    // Checked after the number parse, so a first line whose value was rejected leaves the key free
    // for a later valid line.
    if (FindSetting(table->m_values, qualified)) return notes.Add(number, "a key given before: the first is kept");
    table->m_values.emplace_back(qualified, number32);
  });
  return table;
}

// An absent key reads as 0, the same as a stored 0.
uint32_t UrlFilterTable::FilterValue(std::string_view name) const {
  const uint32_t* value = FindSetting(m_values, "filter." + Lowered(name));
  return value ? *value : 0;
}

uint32_t UrlFilterTable::UucValue(std::string_view name) const {
  const uint32_t* value = FindSetting(m_values, "uuc." + Lowered(name));
  return value ? *value : 0;
}

std::string UrlFilterTable::FilterText(std::string_view name) const {
  const std::string* text = FindSetting(m_texts, "filter." + Lowered(name));
  return text ? *text : std::string();
}

bool UrlFilterTable::IsListed(UrlList list, std::string_view url) const {
  const size_t mark = url.find("://");
  if (mark == std::string_view::npos) return false;
  const uint32_t scheme = SchemeOf(url.substr(0, mark));
  if (scheme == 0) return false;
  url.remove_prefix(mark + 3);
  std::string_view host, path;
  Ini::SplitHostPath(url, host, path);
  bool listed = false;
  m_lists[static_cast<size_t>(list)].Lookup(host, path, [&](size_t, uint32_t schemes) {
    listed = listed || (schemes & scheme) != 0;
  });
  return listed;
}

// Counts every stored setting, group and list entry.
size_t UrlFilterTable::Size() const {
  size_t size = m_values.size() + m_texts.size() + m_groups.size();
  for (const HostPathIndex& list : m_lists) size += list.Size();
  return size;
}

}  // namespace KoraServiceStore
