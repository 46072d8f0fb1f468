/*
 * Evaluates a batch of URL requests against the user's URL filter through the Kora client library.
 * KoraPxEvaluateUrls reads the filter settings once, runs each URL's whitelist and blacklist
 * checks, and then sends only the URLs still undecided to the service in one rating command.
 * KoraPxApplyRatings pairs the reply's rating records with those undecided entries in order and
 * decides each one with UrlFilter::Decide. results is index-aligned with requests, and the rating
 * pass depends on that: the nth undecided entry takes the nth reply record.
 */
#include "cvpxy_HelperCommon.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cvpxy_HelperConfigUrlFiltering.h"
#include "kora/Commands.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/PlatformLog.h"
#include "UrlFilterRules.h"

namespace Kora {

namespace {

const wchar_t kModule[] = L"Client Helper Proxy";

namespace Record = UrlRating::Record;
namespace Field = UrlRating::Field;

// The filter settings of one evaluation, read from the service: the URL-filter
// configuration, the untested-site settings, the category groups (from which
// the blocked sets are built) and the whitelist mode.
int32_t ReadFilters(const KORA_Context* context, UrlFilter::Filters& filters, uint32_t& whitelistMode) {
  _KoraPxUrlfConfig config;
  // A failed read is reported as kNoHelper rather than the library's own status; only a failed
  // allocation becomes kOutOfMemory.
  int32_t status = KoraPxUrlfReadConfig_OffLine(nullptr, context, &config);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfReadConfig asStatus: " << status;
    return kNoHelper;
  }
  _KoraPxUrlfUucConfig uuc;
  status = KoraPxUrlfReadUucConfig(context, &uuc);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfReadUucConfig asStatus: " << status;
    return kNoHelper;
  }
  int32_t count = 0;
  // The first call, with no buffer, only learns how many groups there are; kBufferTooSmall is
  // accepted as that answer.
  status = KoraPxUrlfReadCategoryGroup(context, nullptr, &count);
  std::vector<_KoraPxUrlCategoryGroup> groups;
  if (status >= 0 || status == UrlFilterQuery::kBufferTooSmall) {
    if (count >= 1) {
      try {
        groups.resize(static_cast<size_t>(count));
      } catch (const std::bad_alloc&) {
        KORA_LOG(kModule, 5) << L"Error: Failed to alloc memory";
        return kOutOfMemory;
      }
      // The service may have more groups by now: the ones that fit count.
      int32_t read = count;
      status = KoraPxUrlfReadCategoryGroup(context, groups.data(), &read);
      // The kept count is clamped to between 0 and the allocated count. For example, 3 allocated
      // and 5 reported keeps 3.
      groups.resize(static_cast<size_t>(std::min(std::max(read, 0), count)));
    }
  }
  // kBufferTooSmall is tolerated here too, so the groups that fit are used.
  if (status < 0 && status != UrlFilterQuery::kBufferTooSmall) {
    KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfReadCategoryGroup asStatus: " << status;
    return kNoHelper;
  }
  // Building the sets needs no memory of its own, so it cannot fail.
  filters = UrlFilter::MakeFilters(config, uuc, groups.data(), groups.size());
  status = KoraPxUrlfReadWhitelistConfig(context, &whitelistMode);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfReadWhitelistConfig asStatus: " << status;
    return kNoHelper;
  }
  return kSuccess;
}

// The list checks of one URL, before any rating is asked: on the whitelist
// (by list or by type, as the whitelist mode says) it is allowed, else on
// the blacklist it is blocked; otherwise it stays undecided.
void CheckLists(const KORA_Context* context, uint32_t whitelistMode, const std::string& url, KoraPxUrlResult& entry) {
  bool whitelisted = false;
  // Any mode other than these two skips the whitelist and goes straight to the blacklist.
  if (whitelistMode == UrlFilterQuery::kWhitelistByList) {
    const int32_t status = KoraPxUrlfIsRecordExisted(context, &whitelisted, UrlFilterQuery::kWhitelist, url.c_str());
    if (status < 0) {
      KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfIsRecordExisted(WhiteList) asStatus: " << status;
      // A failed query counts as not listed, so the URL falls through to the blacklist and the
      // rating instead of failing the batch.
      whitelisted = false;
    }
  } else if (whitelistMode == UrlFilterQuery::kWhitelistByTypes) {
    bool wtp = false, category = false;
    using UrlFilterQuery::kCategoryWhitelist;
    using UrlFilterQuery::kWtpWhitelist;
    const int32_t wtpStatus = KoraPxUrlfIsUrlInWhitelist(context, kWtpWhitelist, url.c_str(), &wtp);
    const int32_t categoryStatus = KoraPxUrlfIsUrlInWhitelist(context, kCategoryWhitelist, url.c_str(), &category);
    if (wtpStatus < 0 || categoryStatus < 0) {
      KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfIsUrlInWhitelist WTP: " << wtpStatus << L" Category: "
                           << categoryStatus;
    }
    // Either whitelist type is enough, but each counts only if its own query succeeded.
    whitelisted = (wtpStatus >= 0 && wtp) || (categoryStatus >= 0 && category);
  }
  if (whitelisted) {
    entry.uiVerdict = UrlFilter::kAllow;
    entry.uiReason = UrlFilter::kWhitelisted;
    return;
  }
  bool blacklisted = false;
  const int32_t status = KoraPxUrlfIsRecordExisted(context, &blacklisted, UrlFilterQuery::kBlacklist, url.c_str());
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Error: KoraPxUrlfIsRecordExisted(BlackList) asStatus: " << status;
    blacklisted = false;
  }
  // Otherwise the entry keeps the verdict it was constructed with; KoraPxEvaluateUrls counts it as
  // undecided when that verdict is kUnknown.
  if (blacklisted) {
    entry.uiVerdict = UrlFilter::kBlock;
    entry.uiReason = UrlFilter::kBlacklisted;
  }
}

bool PutUrl(KORA_DATA_HANDLE batch, const KoraPxUrlRequest& request) {
  KORA_DataHandleWrapper record(Record::kUrl);
  const KORA_DATA_HANDLE r = record.Get();
  // The port is stored as two bytes, low byte first. For example, 443 (0x01BB) becomes {0xBB,
  // 0x01}.
  const uint8_t port[2] = {static_cast<uint8_t>(request.usPort & 0xFF), static_cast<uint8_t>(request.usPort >> 8)};
  // The && chain stops at the first put that fails, and a false result makes RateUndecided abandon
  // the whole batch with kOutOfMemory. The text is limited to its array's size minus one.
  return !record.IsEmpty() && KORA_Msg_PutUInt32(r, Field::kVersion, 0) >= 0 &&
         KORA_Msg_PutUInt32(r, Field::kRequestType, request.uiRequestType) >= 0 &&
         KORA_Msg_PutUInt32(r, Field::kScheme, request.uiScheme) >= 0 &&
         KORA_Msg_PutString(r, Field::kHost, request.strHost.c_str(), static_cast<uint32_t>(request.strHost.size())) >= 0 &&
         KORA_Msg_PutString(r, Field::kPath, request.strPath.c_str(), static_cast<uint32_t>(request.strPath.size())) >= 0 &&
         KORA_Msg_PutBinary(r, Field::kPort, port, sizeof(port)) >= 0 &&
         KORA_Msg_PutString(r, Field::kText, request.szText,
                            static_cast<uint32_t>(::strnlen(request.szText, sizeof(request.szText) - 1))) >= 0 &&
         KORA_Msg_PutData(batch, r) >= 0;
}

// One reply record; false when it carries no rating status (it then counts
// as missing).
bool ReadRating(KORA_DATA_HANDLE record, KoraPxUrlRating& rating) {
  rating = KoraPxUrlRating();
  uint32_t version = 0;
  KORA_Msg_GetUInt32At(record, Field::kVersion, 0, &version);
  // Status is the only field that must be present. The other fields keep their reset values when
  // they are missing.
  if (KORA_Msg_GetInt32At(record, Field::kStatus, 0, &rating.iStatus) < 0) return false;
  KORA_Msg_GetUInt32At(record, Field::kValue, 0, &rating.uiValue);
  int32_t reason7 = 0;
  KORA_Msg_GetInt32At(record, Field::kReason7, 0, &reason7);
  rating.bReason7 = reason7 != 0;
  KORA_Msg_GetUInt32At(record, Field::kCount, 0, &rating.uiCategoryCount);
  ReadRawBytes(record, Field::kCategories, rating.categories, sizeof(rating.categories));
  ReadRawBytes(record, Field::kScore, &rating.ucScore, 1);
  ReadRawBytes(record, Field::kData, rating.data, sizeof(rating.data));
  KORA_DataHandleWrapper extra;
  if (KORA_Msg_GetDataAt(record, Record::kRatingExtra, 0, extra.Put()) >= 0) {
    KORA_Msg_GetUInt32At(extra.Get(), Field::kExtraValue, 0, &rating.uiExtraValue);
    ReadNarrowText(extra.Get(), Field::kText, 0, rating.szExtraText, sizeof(rating.szExtraText));
  }
  return true;
}

// Sends the URLs still undecided to the service in one rating command and
// decides them by its ratings (KoraPxApplyRatings).
int32_t RateUndecided(const KORA_Context* context, const std::vector<KoraPxUrlRequest>& requests,
                      std::vector<KoraPxUrlResult>& results, uint32_t undecided, const UrlFilter::Filters& filters) {
  KORA_DataHandleWrapper batch(Record::kBatch);
  if (batch.IsEmpty()) return kOutOfMemory;
  // The announced count is the undecided total, and it matches the records added, because the loop
  // puts exactly the entries still marked kUnknown.
  bool built = KORA_Msg_PutUInt32(batch.Get(), Field::kCount, undecided) >= 0;
  for (size_t i = 0; built && i < requests.size(); ++i) {
    if (results[i].uiVerdict == UrlFilter::kUnknown) built = PutUrl(batch.Get(), requests[i]);
  }
  if (!built) return kOutOfMemory;
  KORA_DataHandleWrapper reply;
  // If the command fails, its status is returned and the undecided entries stay kUnknown.
  const int32_t status = ExecuteCommand(*context, UrlRating::kCommand, nullptr, batch, reply);
  if (status < 0) {
    KORA_LOG(kModule, 5) << L"Error: KORA_CLI_ExecuteCommand asStatus: " << status;
    return status;
  }
  KoraPxApplyRatings(reply.Get(), filters, results, undecided);
  return kSuccess;
}

}  // namespace

void KoraPxApplyRatings(KORA_DATA_HANDLE reply, const UrlFilter::Filters& filters,
                        std::vector<KoraPxUrlResult>& results, uint32_t undecided) {
  uint32_t records = 0;
  // If the count field is absent, records stays 0 and every undecided entry counts as missing.
  KORA_Msg_GetUInt32At(reply, Field::kCount, 0, &records);
  uint32_t next = 0;  // the next reply record to take
  uint32_t missing = 0;
  for (KoraPxUrlResult& entry : results) {
    if (entry.uiVerdict != UrlFilter::kUnknown) continue;
    // Records beyond those announced, and records that carry no rating,
    // leave the entry undecided.
    KORA_DataHandleWrapper record;
    const bool taken = next < records && KORA_Msg_GetDataAt(reply, Record::kRating, next, record.Put()) >= 0 &&
                       ReadRating(record.Get(), entry.rating);
    // The next index advances even when a record cannot be read, so one bad record does not shift
    // later ratings onto the wrong URLs.
    ++next;
    if (!taken) {
      // Clears any fields that ReadRating filled before it failed.
      entry.rating = KoraPxUrlRating();
      ++missing;
      continue;
    }
    const KoraPxUrlRating& r = entry.rating;
    const UrlFilter::Decision decision =
        UrlFilter::Decide(filters, r.iStatus, r.bReason7, r.ucScore, r.categories, r.uiCategoryCount);
    entry.uiVerdict = decision.verdict;
    entry.uiReason = decision.reason;
  }
  if (missing > 0) {
    KORA_LOG(kModule, 5) << L"Error: the rating reply holds no rating for " << missing << L" of " << undecided
                         << L" URLs; they stay undecided";
  }
}

std::string ListUrlText(const KoraPxUrlRequest& request) {
  std::string url = request.uiScheme == 0 ? "http://" : "https://";
  url += request.strHost;
  url += request.strPath;
  if (url.size() > UrlFilterQuery::kListUrlChars) url.resize(UrlFilterQuery::kListUrlChars);
  return url;
}

int32_t KoraPxEvaluateUrls(const KORA_Context* context, const std::vector<KoraPxUrlRequest>& requests,
                           std::vector<KoraPxUrlResult>& results) {
  if (context == nullptr || requests.empty()) {
    KORA_LOG(kModule, 5) << L"Invalid Parameters.";
    return kBadArgument;
  }
  // results is cleared first, so it is left empty when reading the filters fails.
  results.clear();
  UrlFilter::Filters filters;
  uint32_t whitelistMode = 0;
  const int32_t status = ReadFilters(context, filters, whitelistMode);
  if (status < 0) return status;

  results.reserve(requests.size());
  uint32_t undecided = 0;
  for (const KoraPxUrlRequest& request : requests) {
    KoraPxUrlResult entry;
    CheckLists(context, whitelistMode, ListUrlText(request), entry);
    results.push_back(entry);
    if (entry.uiVerdict == UrlFilter::kUnknown) ++undecided;
  }
  // When the lists decide every URL, no rating command is sent.
  if (undecided == 0) return kSuccess;
  return RateUndecided(context, requests, results, undecided, filters);
}

}  // namespace Kora
