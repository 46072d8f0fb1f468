// The URL security proxy adapter: how safe, and how allowed, each URL of a
// batch is.
//
// For a batch of URLs the adapter applies the user's URL-filter settings
// kept by the Kora service (whitelist, blacklist), sends the URLs that remain
// to the service for rating in one command, and applies the rest of the
// settings (score threshold, untested sites, blocked category groups) to the
// ratings. It works through a product client helper of its own, which shares
// the process-wide product registration.
//
// Threads: an adapter is used by one thread at a time; any number of
// adapters may work at once (each query makes its own context).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kora/KORA_ClientHelper.h"

namespace Kora {

// One URL to ask about. The fields go to the service as they stand.
struct KoraPxUrlRequest {
  uint32_t uiRequestType = 0;
  uint32_t uiScheme = 0;  // 0 http, 1 https, 2 ftp, 3 ftps
  std::string strHost;
  std::string strPath;    // from the first slash on
  uint16_t usPort = 0;
  char szText[40] = {};   // NUL-terminated, passed through
};

// The service's rating of one URL.
struct KoraPxUrlRating {
  int32_t iStatus = 0;    // non-negative: rated
  uint32_t uiValue = 0;
  bool bReason7 = false;
  uint32_t uiCategoryCount = 0;  // as the service gave it; at most 4 codes are kept
  int8_t categories[4] = {};
  uint8_t ucScore = 0;    // 0 to 255; 71 means untested
  uint8_t data[32] = {};
  uint32_t uiExtraValue = 0;
  char szExtraText[40] = {};
};

// The answer for one URL, in request order.
struct KoraPxUrlResult {
  uint32_t uiVerdict = 2;  // 0 allow, 1 block, 2 unknown
  uint32_t uiReason = 11;  // see the reasons table in cvpxy_HelperCommon.h
  KoraPxUrlRating rating;  // meaningful only where the URL went to the service
};

class KoraZKProxyAdapter {
 public:
  static constexpr uint32_t kProductNumber = 1700;

  // Makes the adapter's own product client helper (InitClientHelper).
  KoraZKProxyAdapter(const void* unused, const wchar_t* productName);
  // An adapter over a helper the caller owns and keeps alive; it neither
  // makes nor deletes one.
  explicit KoraZKProxyAdapter(KoraZKClientHelper& externalHelper);
  ~KoraZKProxyAdapter();
  KoraZKProxyAdapter(const KoraZKProxyAdapter&) = delete;
  KoraZKProxyAdapter& operator=(const KoraZKProxyAdapter&) = delete;

  // Makes the helper when there is none (or registers the product again
  // through the one there is). 0x20FF0000 when a helper exists afterwards,
  // else 0xE0FF0005.
  int32_t InitClientHelper();

  // One result per request, in order, in `results` (emptied first). Returns
  // 0x20FF0000, 0xE0FF0007 for no request (results untouched), 0xE0FF0021
  // while the platform's libraries cannot be used (KoraCodec/PlatformLibraries.h),
  // or the failure that stopped the query (results empty or partly decided).
  int32_t GetURLSecurityInfo(const std::vector<KoraPxUrlRequest>& requests, std::vector<KoraPxUrlResult>& results);

 private:
  // The context of one query: keyed for the registered product, or the
  // product's own. `registeredId` receives the product ID it was made for
  // and `refused` whether the service said that product is not registered.
  void MakeQueryContext(KORA_Context& context, std::string& registeredId, bool& refused);

  uint32_t m_uiProductNumber = kProductNumber;
  std::wstring m_wstrProductName;
  uint32_t m_uiFlags = 0;
  KoraZKClientHelper* m_pHelper = nullptr;
  bool m_bExternalHelper = false;
};

}  // namespace Kora
