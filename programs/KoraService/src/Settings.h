// What the service answers from its data folder.
//
// "<data>\ratings.ini", section [Ratings]: one line per host (or host and
// path prefix), "<host[/path]>=<score>[,<status>[,<category> <category>...]]"
// with status and categories in hexadecimal; URLs not listed are untested
// (score 71, status 0).
//
// "<data>\urlfilter.ini": the user's URL-filter settings.
//   [Filter]  SetAOn, Reason7On, SetASuspended, Reason7Suspended,
//             ScoreSuspended, ScoreOn, ScoreThreshold, SetBOn,
//             SetBSuspended, WhitelistMode (numbers); GroupsA, GroupsB
//             (comma-separated category group names)
//   [Uuc]     UntestedOn, UntestedEnabled, UntestedSuspended (0/1)
//   [Groups]  <group name>=<hex code>,<hex code>,...
//   [Whitelist] [Blacklist] [WtpWhitelist] [CategoryWhitelist]
//             one URL prefix per line; a URL is listed when it starts with
//             one of them (ignoring case)
//   [Protection] WTPState: web threat protection on (1, the default) or off (0)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KoraService {

struct Rating {
  int32_t status = 0;
  uint8_t score = 71;
  std::vector<int8_t> categories;  // at most 4
};

class Settings {
 public:
  explicit Settings(const std::wstring& dataFolder);

  Rating RatingFor(const std::string& host, const std::string& path) const;
  uint32_t FilterValue(const wchar_t* name) const;
  std::string FilterText(const wchar_t* name) const;
  uint32_t UucValue(const wchar_t* name) const;
  // (name, comma-separated hex codes) pairs.
  std::vector<std::pair<std::string, std::string>> CategoryGroups() const;
  bool IsListed(const wchar_t* section, const std::string& url) const;
  bool WebThreatProtectionOn() const;

 private:
  std::vector<std::wstring> SectionLines(const wchar_t* section, const std::wstring& file) const;

  std::wstring m_ratings;
  std::wstring m_filter;
};

}  // namespace KoraService
