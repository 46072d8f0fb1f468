// CURLRatingCVufe: the IURLRating object (factory type 1). Resolves short
// URLs and redirect links, splits the real URL, asks the Kora service about
// it through a URL security adapter of its own and maps the answer to a
// score and a rating level. Inside Internet Explorer on Windows 8 or later
// the request goes through the broker instead.
//
// Values this library fixes where the rating has none of its own:
//   - the broker could not be reached: score 71, Untested (5), no phishing;
//   - the service query failed, or the URL has no narrow form: score 0,
//     Nolink (0);
//   - resolution gave up (no service query): Nolink (0) with score 0 when
//     the short-link server did not answer (503 or no connection), else
//     Untested (5) with score 71.
//
// Dangerous and Suspicious results are reported to the product plug-in
// through one IMsgComm object, made by the first direct rating (it holds one
// count of the factory's instance counter) and freed at unload. The
// toolbar's own ratings send the report before they answer; the broker's
// callers' ratings queue it (ReportQueue.h).
//
// With "RatingCacheSeconds" set (ProcessRatingCache.h), rateURL and
// rateURLDirectly answer a URL rated in the last that many seconds from the
// process's verdict cache, in broker mode before the broker is called: the
// same result, the same result line and the same report mail, without the
// service's (or the broker's) traffic. Only the service's verdicts with a
// level are kept: no fixed value above, no Nolink, nothing whose resolution
// met a hop without an answer (503, no connection), nothing rated while
// "EnableRating" is 0. The broker's dispatcher (rateURLForRequest) never
// uses the cache; it only tells its caller what the caller's cache needs.
//
// Threads: any number of ratings may run at once; the object holds no
// state, each direct rating makes and drops its own adapter.
#pragma once

#include <list>
#include <string>

#include "Tessaly/Interfaces.h"

namespace Tessaly {

// What a direct rating tells the verdict cache besides its result.
struct RatingDetails {
  std::wstring realUrl;   // the URL the rating went on with
  bool keepable = false;  // the service's verdict with a level: not a failure, nor a fixed value
};

// Freed by tb_deleteHelper as this type: it must never own anything.
class CURLRatingCVufe final : public IURLRating {
 public:
  void rateURL(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
               const std::list<std::wstring>& shortUrlList) override;
  void rateURLDirectly(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                       const std::list<std::wstring>& shortUrlList) override;
  // The rating request (message 258) through the broker.
  void rateURLThroughBroker(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                            const std::list<std::wstring>& shortUrlList);
  // The dispatcher's rating of a broker caller's request: as
  // rateURLDirectly, but short links are resolved with `requestShortUrls`
  // only (the process-wide list is neither filled nor read), and while the
  // broker names a caller on this thread (BrokerCallerProcess) a Dangerous
  // or Suspicious result's report is queued (ReportQueue.h) rather than
  // sent before the answer. `details` (when given) receives what the
  // caller's verdict cache needs.
  void rateURLForRequest(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                         const std::list<std::wstring>& requestShortUrls, RatingDetails* details = nullptr);
};

// Module unload: on FreeLibrary empties the verdict cache; frees the report
// object (when the first direct rating made one) and gives its count back.
// When the count falls to zero the product client helper is released -
// unless the process is ending, when the threads that could hold its locks
// are gone already and the service is left alone.
void ReleaseRatingReportAtUnload(bool processEnding);

}  // namespace Tessaly
