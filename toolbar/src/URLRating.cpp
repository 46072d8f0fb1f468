#include "URLRating.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "BrokerInterface/BrokerMessages.h"
#include "CvCommon/DebugLog.h"
#include "CvCommon/String.h"
#include "Factory.h"
#include "Mail.h"
#include "Module.h"
#include "MsgComm.h"
#include "ProcessRatingCache.h"
#include "RatingLevel.h"
#include "RatingUrl.h"
#include "ReportQueue.h"
#include "ShortUrl.h"
#include "Tessaly/BrokerClient.h"
#include "URLRedirectTranslate.h"
#include "KoraCodec/JsonValue.h"
#include "kora/KORA_ZK_ProxyAdapter.h"

namespace Tessaly {

namespace {

constexpr wchar_t kProductInfo[] = L"c11t1100v1.1.0l1p1r1o1";
constexpr int32_t kUntestedScore = 71;
constexpr int32_t kNoScore = 0;
// What the resolution starts from: the flag stays 1 unless the second hop
// gave up; the code is the last hop's result.
constexpr int32_t kResolutionFlag = 1;
constexpr int32_t kResolutionCode = 24;

// The report object: made by the first direct rating that asks the service,
// kept until unload. Its count of the instance counter also keeps the mail
// path's product client helper, and with it the product's registration,
// for the process's life. g_bReportMade records that the factory was asked
// (and counted it), even when it made nothing.
std::atomic<IMsgComm*> g_pReport{nullptr};
std::atomic<bool> g_bReportMade{false};

IMsgComm* ReportObject() {
  static const bool s_made = [] {
    g_pReport = static_cast<IMsgComm*>(tb_newHelper(kMsgComm));
    g_bReportMade = true;
    return true;
  }();
  (void)s_made;
  return g_pReport.load();
}

void SetResult(RatingResult& result, int32_t score, int32_t status) {
  result.iScore = score;
  result.iStatus = status;
}

// Rates the narrow real URL through a URL security adapter of its own.
// `answered` is set when the level comes from the service's answer.
void RateNarrowUrl(const std::string& url, RatingResult& result, bool& answered) {
  const RatingUrlParts parts = SplitRatingUrl(url);
  if (!parts.known) {
    CV_LOG_STREAM(kLogModule, kError) << L"url=" << url.c_str()
                                      << L" is neither http nor https nor ftp nor ftps, return Untested directly";
    SetResult(result, kUntestedScore, kUntested);
    return;
  }
  SetResult(result, kNoScore, kNolink);
  std::vector<Kora::KoraPxUrlRequest> requests(1);
  Kora::KoraPxUrlRequest& request = requests[0];
  request.uiRequestType = 0;
  request.uiScheme = parts.scheme;
  request.strHost = parts.host;
  request.strPath = parts.path;
  request.usPort = parts.port;

  // The process keeps one registration from the first rating on; the
  // adapter's helper below joins it.
  ReportObject();
  EnsureToolbarClientHelper();

  std::vector<Kora::KoraPxUrlResult> answers;
  int32_t status = Kora::kNoHelper;
  {
    Kora::KoraZKProxyAdapter adapter(nullptr, kProductInfo);
    status = adapter.GetURLSecurityInfo(requests, answers);
  }
  if (status < 0 || answers.empty()) {
    CV_LOG_STREAM(kLogModule, kError) << L"Fail to call RateURL from ZKHelper.";
    return;
  }
  const Kora::KoraPxUrlResult& answer = answers.front();
  const UrlSecurityInfo info = {static_cast<int32_t>(answer.uiVerdict), static_cast<int32_t>(answer.uiReason),
                                answer.rating.ucScore};
  decideLevel(info, result);
  answered = true;
}

// Which short-link patterns a rating follows.
enum class PatternSource {
  kProcessList,  // the caller's list fills the process-wide one once: the toolbar's own process
  kRequestList,  // the caller's list as it is, for this rating only: a broker caller's request
};

// How a Dangerous or Suspicious result is reported.
enum class ReportDelivery {
  kBeforeAnswer,  // sent now, on the rating's thread
  kQueued,        // for `caller`, by the report queue's thread
};

// True when the resolution's last hop got an answer (or no hop was made):
// a hop that met 503, no connection or a failed request may fare otherwise
// a moment later, so what the rating went on with is not kept.
bool ResolutionAnswered(int32_t code) {
  return code == kResolutionCode || code == kRedirected || code == kNotRedirected || code == kRedirectOtherStatus;
}

// `details` (when given) receives the real URL and whether the result is
// the service's verdict with a level after a resolution that got its
// answers, the only answer the cache keeps: not a failed query, nor a hop
// without an answer, nor a fixed value.
void RateDirectly(RatingResult& result, const std::wstring& url, int32_t ratingType, uint32_t option,
                  const std::list<std::wstring>& shortUrlList, PatternSource source, ReportDelivery delivery,
                  uint32_t caller, RatingDetails* details = nullptr) {
  result.bPhishing = false;
  std::wstring realUrl = url;
  int32_t flag = kResolutionFlag;
  int32_t code = kResolutionCode;
  if (option != 0) {
    CV_LOG_STREAM(kLogModule, kInfo) << L"Get Real URL";
    if (source == PatternSource::kProcessList) {
      ShortUrlList::FillOnce(shortUrlList);
      realUrl = ExpandShortUrl(url, ShortUrlList::Patterns(), flag, code);
    } else {
      realUrl = ExpandShortUrl(url, shortUrlList, flag, code);
    }
    if (flag == 0 && realUrl == url) {
      if (code == kRedirectUnavailable) {
        SetResult(result, kNoScore, kNolink);
        CV_LOG_STREAM(kLogModule, kInfo) << L"Url:" << url << L" RealUrl=" << realUrl
                                         << L" no response, just set it to No Response";
      } else {
        SetResult(result, kUntestedScore, kUntested);
        CV_LOG_STREAM(kLogModule, kInfo) << L"Url:" << url << L" RealUrl=" << realUrl
                                         << L" can't reach, just set it to UNTESTED";
      }
      return;
    }
  }

  std::string narrow;
  if (!CvCommon::String::WideToMultiByte(realUrl, CP_THREAD_ACP, narrow) || narrow.empty()) {
    CV_LOG_STREAM(kLogModule, kError) << L"Fail to Convert the URL from WCHARToChar";
    SetResult(result, kNoScore, kNolink);
  } else {
    bool answered = false;
    RateNarrowUrl(narrow, result, answered);
    if (details != nullptr) {
      details->realUrl = realUrl;
      details->keepable = answered && result.iStatus != kNolink && ResolutionAnswered(code);
    }
    IMsgComm* report = ReportObject();
    if (report != nullptr && (result.iStatus == kDangerous || result.iStatus == kSuspicious)) {
      if (delivery == ReportDelivery::kQueued) {
        QueueRatingReport(RatingReport{url, ratingType, result.iScore, result.iStatus, caller});
      } else {
        int type = ratingType;
        report->WriteToolbarReport(url.c_str(), type, result.iScore, result.iStatus);
      }
    }
  }
  CV_LOG_STREAM(kLogModule, kInfo) << L"!!Result,URL=" << url << L" RealUrl=" << realUrl << L" Level="
                                   << StatusText(result);
}

// What the broker's reply adds for the cache when the request asks for it.
struct BrokerDetails {
  RatingDetails rating;
  uint64_t registration = 0;  // the broker's process and its registration count
};

// `details` (when given) asks the broker for the real URL, whether the
// answer may be kept, and its product registration; a reply without them
// (a broker that could not be reached, a reply that does not parse) leaves
// nothing keepable.
void RateThroughBroker(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                       const std::list<std::wstring>& shortUrlList, BrokerDetails* details = nullptr) {
  CJsonValue request;
  request.Create();
  request.Member(BrokerMessage::Member::kType).PutInt(BrokerMessage::kRateUrl);
  request.Member(BrokerMessage::Member::kUrl).PutString(url);
  request.Member(BrokerMessage::Member::kRatingType).PutInt(ratingType);
  request.Member(BrokerMessage::Member::kOption).PutUInt(option);
  {
    CJsonValue list;
    list.CreateEmptyArray();
    request.Member(BrokerMessage::Member::kShortUrlList).PutJsonHandle(list);
  }
  request.Member(BrokerMessage::Member::kShortUrlListLength).PutUInt64(shortUrlList.size());
  uint32_t index = 0;
  for (const std::wstring& pattern : shortUrlList) {
    request.Member(BrokerMessage::Member::kShortUrlList).Element(index++).PutString(pattern.c_str());
  }
  if (details != nullptr) request.Member(BrokerMessage::Member::kVerdictDetails).PutBool(true);
  const std::wstring text = request.StyleText();

  ATL::CStringW replyText;
  const HRESULT called = CallBroker(ModuleFolders().libraryPath.c_str(), text.c_str(), replyText);
  if (FAILED(called)) {
    result.bPhishing = false;
    SetResult(result, kUntestedScore, kUntested);
    CV_LOG_STREAM(kLogModule, kError) << L"rateURLThroughBroker: the broker could not be reached, hr="
                                      << static_cast<int32_t>(called);
    return;
  }
  CJsonValue reply;
  reply.Create();
  reply.Parse(replyText.GetString());
  result.iScore = reply.Member(BrokerMessage::Member::kScore).GetInt();
  result.iStatus = reply.Member(BrokerMessage::Member::kStatus).GetInt();
  result.bPhishing = reply.Member(BrokerMessage::Member::kPhishing).GetBool();
  if (details != nullptr && reply.IsMember(BrokerMessage::Member::kKeep)) {
    details->rating.keepable = reply.Member(BrokerMessage::Member::kKeep).GetBool();
    details->rating.realUrl = reply.Member(BrokerMessage::Member::kRealUrl).GetString();
    const uint64_t brokerProcess = reply.Member(BrokerMessage::Member::kBrokerProcess).GetUInt();
    details->registration = (brokerProcess << 32) | reply.Member(BrokerMessage::Member::kRegistration).GetUInt();
  }
}

// The short-URL patterns a rating follows as one text, each with its length
// before it (so no two lists give the same text): the cache's scope.
std::wstring ScopeOf(const std::list<std::wstring>& patterns) {
  std::wstring scope;
  for (const std::wstring& pattern : patterns) {
    scope += std::to_wstring(pattern.size());
    scope += L':';
    scope += pattern;
  }
  return scope;
}

// A kept verdict answered as the rating answered it: the result, the report
// of a Dangerous or Suspicious one (through `report`, each time, with this
// caller's type) and the result line.
void AnswerFromCache(RatingResult& result, const std::wstring& url, int32_t ratingType, const CachedVerdict& verdict,
                     IMsgComm* report) {
  SetResult(result, verdict.score, verdict.status);
  result.bPhishing = verdict.phishing;
  if (report != nullptr && (result.iStatus == kDangerous || result.iStatus == kSuspicious)) {
    int type = ratingType;
    report->WriteToolbarReport(url.c_str(), type, result.iScore, result.iStatus);
  }
  CV_LOG_STREAM(kLogModule, kInfo) << L"RatingCache: answered from the kept verdict";
  CV_LOG_STREAM(kLogModule, kInfo) << L"!!Result,URL=" << url << L" RealUrl=" << verdict.realUrl << L" Level="
                                   << StatusText(result);
}

// The toolbar's own direct rating with the cache on (`seconds` > 0).
void RateDirectlyWithCache(RatingResult& result, const std::wstring& url, int32_t ratingType, uint32_t option,
                           const std::list<std::wstring>& shortUrlList, uint32_t seconds) {
  // As the rating does before it resolves: the process's list is filled
  // from the first caller's list that is not empty, then it is the one used.
  if (option != 0) ShortUrlList::FillOnce(shortUrlList);
  const std::wstring scope = ScopeOf(ShortUrlList::Patterns());
  const bool resolved = option != 0;
  RatingCache& cache = TheRatingCache();
  // A mail on another thread may have met a restarted service.
  NoteProductRegistration(Kora::ProductRegistrationCount());
  CachedVerdict verdict;
  if (cache.Find(url, resolved, scope, std::chrono::seconds(seconds), verdict)) {
    AnswerFromCache(result, url, ratingType, verdict, ReportObject());
    return;
  }
  const uint64_t generation = cache.Generation();
  RatingDetails details;
  RateDirectly(result, url, ratingType, option, shortUrlList, PatternSource::kProcessList,
               ReportDelivery::kBeforeAnswer, 0, &details);
  // A registration during the rating empties the cache, this answer included.
  NoteProductRegistration(Kora::ProductRegistrationCount());
  if (details.keepable && RatingSwitchedOn()) {
    cache.Store(url, resolved, scope, CachedVerdict{result.iScore, result.iStatus, result.bPhishing, details.realUrl},
                generation);
  }
}

// The rating through the broker with the cache on (`seconds` > 0): the
// cache is this process's, so a hit saves the broker's call too.
void RateThroughBrokerWithCache(RatingResult& result, const std::wstring& url, int32_t ratingType, uint32_t option,
                                const std::list<std::wstring>& shortUrlList, uint32_t seconds) {
  const std::wstring scope = ScopeOf(shortUrlList);
  const bool resolved = option != 0;
  RatingCache& cache = TheRatingCache();
  CachedVerdict verdict;
  if (cache.Find(url, resolved, scope, std::chrono::seconds(seconds), verdict)) {
    // Holds nothing; its mail goes through the broker, as every mail of this process.
    CMsgComm report;
    AnswerFromCache(result, url, ratingType, verdict, &report);
    return;
  }
  const uint64_t generation = cache.Generation();
  BrokerDetails details;
  RateThroughBroker(result, url.c_str(), ratingType, option, shortUrlList, &details);
  NoteProductRegistration(details.registration);
  if (details.rating.keepable && result.iStatus != kNolink && RatingSwitchedOn()) {
    cache.Store(url, resolved, scope,
                CachedVerdict{result.iScore, result.iStatus, result.bPhishing, details.rating.realUrl}, generation);
  }
}

}  // namespace

void CURLRatingCVufe::rateURL(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                              const std::list<std::wstring>& shortUrlList) {
  if (IsBrokerMode()) {
    rateURLThroughBroker(result, url, ratingType, option, shortUrlList);
  } else {
    rateURLDirectly(result, url, ratingType, option, shortUrlList);
  }
}

void CURLRatingCVufe::rateURLDirectly(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                                      const std::list<std::wstring>& shortUrlList) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"CURLRatingCVufe::rateURLDirectly", __LINE__);
  try {
    const uint32_t cacheSeconds = RatingCacheSeconds();
    if (cacheSeconds != 0) {
      RateDirectlyWithCache(result, url != nullptr ? url : L"", ratingType, option, shortUrlList, cacheSeconds);
    } else {
      RateDirectly(result, url != nullptr ? url : L"", ratingType, option, shortUrlList, PatternSource::kProcessList,
                   ReportDelivery::kBeforeAnswer, 0);
    }
  } catch (const std::bad_alloc&) {
    result.bPhishing = false;
    SetResult(result, kNoScore, kNolink);
  }
}

void CURLRatingCVufe::rateURLForRequest(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                                        const std::list<std::wstring>& requestShortUrls, RatingDetails* details) {
  // Logged as the direct rating it is.
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"CURLRatingCVufe::rateURLDirectly", __LINE__);
  const uint32_t caller = BrokerCallerProcess();
  try {
    RateDirectly(result, url != nullptr ? url : L"", ratingType, option, requestShortUrls, PatternSource::kRequestList,
                 caller != 0 ? ReportDelivery::kQueued : ReportDelivery::kBeforeAnswer, caller, details);
  } catch (const std::bad_alloc&) {
    result.bPhishing = false;
    SetResult(result, kNoScore, kNolink);
    if (details != nullptr) details->keepable = false;
  }
}

void CURLRatingCVufe::rateURLThroughBroker(RatingResult& result, const wchar_t* url, int32_t ratingType,
                                           uint32_t option, const std::list<std::wstring>& shortUrlList) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"rateURLThroughBroker", __LINE__);
  try {
    const uint32_t cacheSeconds = RatingCacheSeconds();
    if (cacheSeconds != 0) {
      RateThroughBrokerWithCache(result, url != nullptr ? url : L"", ratingType, option, shortUrlList, cacheSeconds);
    } else {
      RateThroughBroker(result, url != nullptr ? url : L"", ratingType, option, shortUrlList);
    }
  } catch (const std::bad_alloc&) {
    result.bPhishing = false;
    SetResult(result, kUntestedScore, kUntested);
  }
}

void SendRatingReport(const RatingReport& report) {
  IMsgComm* object = ReportObject();
  if (object == nullptr) return;
  int type = report.ratingType;
  int score = report.score;
  int status = report.status;
  object->WriteToolbarReport(report.url.c_str(), type, score, status);
}

void ReleaseRatingReportAtUnload(bool processEnding) {
  // At the process's end another thread may have died inside the cache's
  // lock; its memory goes with the process.
  if (!processEnding) EmptyRatingCache(L"unload");
  if (!g_bReportMade.exchange(false)) return;
  DeleteHelperAtUnload(kMsgComm, g_pReport.exchange(nullptr), processEnding);
}

}  // namespace Tessaly
