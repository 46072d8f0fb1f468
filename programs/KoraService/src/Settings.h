// What the service answers from its data folder: "ratings.ini" and
// "urlfilter.ini", each held in memory as an indexed table (the file formats
// are in KoraServiceStore/Store.h and the README) and reloaded when the file
// changes. A request takes the current table once and answers from it, so
// it sees one version of the file from start to end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KoraServiceStore/Store.h"

namespace KoraService {

class Settings {
 public:
  // `reloadIntervalMs`: how long a table is used before the file's stamp is
  // checked again (0: at every request).
  Settings(const std::wstring& dataFolder, uint32_t reloadIntervalMs);

  std::shared_ptr<const KoraServiceStore::RatingsTable> Ratings() { return m_ratings.Current(); }
  std::shared_ptr<const KoraServiceStore::UrlFilterTable> UrlFilter() { return m_filter.Current(); }
  // The product's web threat protection: urlfilter.ini [Protection]
  // WTPState (default 1, on).
  bool WebThreatProtectionOn() const;

 private:
  KoraServiceStore::ReloadingTable<KoraServiceStore::RatingsTable> m_ratings;
  KoraServiceStore::ReloadingTable<KoraServiceStore::UrlFilterTable> m_filter;
  std::wstring m_filterPath;
};

}  // namespace KoraService
