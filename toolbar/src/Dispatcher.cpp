// The broker side: CvBrowserProxy_DispatchMsg runs a request that a
// low-rights browser process sent through the broker, with this library's
// direct implementations, and hands back the JSON reply.
//
// Its input comes from another, less trusted process: every member is read
// with the typed reads (a wrong type reads as the default), mail ids outside
// 641-689 are refused, and the short-URL list length is clamped. No state a
// caller supplies outlives its request: a rating's short-URL list is that
// request's own, so one caller cannot decide how another caller's URLs are
// resolved (or make the broker fetch them).
//
// A rating request with Member::kVerdictDetails true (a caller whose
// verdict cache is on) gets what that cache needs besides the result: the
// real URL (the resolution of the caller's own URL with its own list),
// whether the answer may be kept, and this process's ID and product
// registration count, whose change tells the caller that the service may
// have restarted. A request without it gets today's reply, member for member.
//
// The broker names the calling process for each request
// (CvBrowserProxy_SetCallerProcess): the mail lock serves callers in fair
// order by it, and a rating's report is queued under it (ReportQueue.h).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <utility>

#include "BrokerInterface/BrokerMessages.h"
#include "CvCommon/DebugLog.h"
#include "Factory.h"
#include "Mail.h"
#include "Module.h"
#include "ReportQueue.h"
#include "Tessaly/Interfaces.h"
#include "URLRating.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"
#include "kora/KORA_ClientHelper.h"

namespace Tessaly {

namespace {

using namespace BrokerMessage;
// The most short-URL patterns a request may hand over; a longer or negative
// length cannot make the broker allocate more.
constexpr int32_t kMaxShortUrlList = 1024;
// A longer pattern is skipped: the supported services' patterns are a few
// dozen characters.
constexpr size_t kMaxShortUrlPattern = 2048;

// The request's short-URL patterns, for its own rating only. Elements past
// the array's end read as empty strings (the element call fails and the
// string read gives ""); empty and over-long patterns are skipped.
std::list<std::wstring> RequestShortUrls(CJsonValue& request) {
  std::list<std::wstring> patterns;
  CJsonValue list;
  list.CreateShared(request.Member(Member::kShortUrlList));
  if (!list.IsOwned()) return patterns;
  const int32_t length = request.Member(Member::kShortUrlListLength).GetInt();
  const int32_t count = std::min(std::max(length, 0), kMaxShortUrlList);
  for (int32_t i = 0; i < count; ++i) {
    std::wstring pattern = list.Element(static_cast<uint32_t>(i)).GetString();
    if (pattern.empty() || pattern.size() > kMaxShortUrlPattern) continue;
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// Gives back an object the dispatcher made: as tb_deleteHelper, except that
// in a broker caller's request the release at a count of zero does not
// wait for another caller's mail.
void DeleteRequestHelper(uint32_t type, void* helper) {
  if (BrokerCallerProcess() != 0) {
    DeleteHelperWithoutWaiting(type, helper);
  } else {
    tb_deleteHelper(type, helper);
  }
}

// The mail request; false when it was dropped (no reply).
bool DispatchMail(CJsonValue& request, CJsonValue& reply, int32_t& status, bool& oneWay) {
  if (!request.IsMember(Member::kMailId) || !request.IsMember(Member::kMailData) || !request.IsMember(Member::kMode)) {
    return false;
  }
  const uint32_t mailId = request.Member(Member::kMailId).GetUInt();
  if (mailId < ToolbarMail::kFirstId || mailId > ToolbarMail::kLastId) return false;
  CJsonValue data;
  data.CreateShared(request.Member(Member::kMailData));
  oneWay = request.Member(Member::kMode).GetBool();
  status = SendMailToToolbarDirectly(mailId, data, reply, oneWay);
  reply.Member(Member::kReturnStatus).PutInt(status);
  return true;
}

enum class Outcome { kReply, kNoReply, kFailedNoReply };

Outcome DispatchRating(CJsonValue& request, CJsonValue& reply) {
  if (!request.IsMember(Member::kUrl) || !request.IsMember(Member::kRatingType) || !request.IsMember(Member::kOption)) {
    return Outcome::kNoReply;
  }
  const std::wstring url = request.Member(Member::kUrl).GetString();
  const int32_t type = request.Member(Member::kRatingType).GetInt();
  const uint32_t option = request.Member(Member::kOption).GetUInt();
  const std::list<std::wstring> shortUrls = RequestShortUrls(request);
  const bool wantsDetails =
      request.IsMember(Member::kVerdictDetails) && request.Member(Member::kVerdictDetails).GetBool();

  // The factory counts the short-lived object like any other.
  IURLRating* rating = static_cast<IURLRating*>(tb_newHelper(kURLRating));
  Outcome outcome = Outcome::kFailedNoReply;
  if (rating != nullptr) {
    RatingResult result = {};
    RatingDetails details;
    static_cast<CURLRatingCVufe*>(rating)->rateURLForRequest(result, url.c_str(), type, option, shortUrls,
                                                             wantsDetails ? &details : nullptr);
    reply.Member(Member::kScore).PutInt(result.iScore);
    reply.Member(Member::kStatus).PutInt(result.iStatus);
    reply.Member(Member::kPhishing).PutBool(result.bPhishing);
    if (wantsDetails) {
      reply.Member(Member::kKeep).PutBool(details.keepable);
      reply.Member(Member::kRealUrl).PutString(details.realUrl.c_str());
      reply.Member(Member::kBrokerProcess).PutUInt(::GetCurrentProcessId());
      reply.Member(Member::kRegistration).PutUInt(Kora::ProductRegistrationCount());
    }
    outcome = Outcome::kReply;
  }
  DeleteRequestHelper(kURLRating, rating);
  return outcome;
}

Outcome DispatchProductName(CJsonValue& reply) {
  void* object = tb_newHelper(kResourceLoader);
  Outcome outcome = Outcome::kFailedNoReply;
  if (object != nullptr) {
    const ATL::CStringW name = static_cast<IResourceLoader*>(object)->getProductNameDirectly();
    reply.Member(Member::kProductName).PutString(name.GetString());
    outcome = Outcome::kReply;
  }
  DeleteRequestHelper(kResourceLoader, object);
  return outcome;
}

// Copies the reply text into a new[] block for the caller; false when out of memory.
bool ProduceReply(CJsonValue& reply, wchar_t** replySlot) {
  const std::wstring text = reply.StyleText();
  wchar_t* copy = new (std::nothrow) wchar_t[text.size() + 1];
  *replySlot = copy;
  if (copy == nullptr) return false;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return true;
}

int DispatchMsg(const wchar_t* requestText, wchar_t** replySlot) {
  const std::wstring text(requestText);
  CJsonValue request;
  if (request.Create()) request.Parse(text.c_str());
  CJsonValue reply;
  reply.Create();
  reply.Member(Member::kReturnStatus).PutInt(CJsonValue::kNotSet);

  if (!request.IsMember(Member::kType)) return 1;
  int result = 1;
  bool produce = false;
  switch (request.Member(Member::kType).GetInt()) {
    case kMail: {
      int32_t status = 0;
      bool oneWay = false;
      if (!DispatchMail(request, reply, status, oneWay)) return 1;
      result = status < 0 ? 0 : 1;
      produce = !oneWay;
      break;
    }
    case kRateUrl:
    case kProductName: {
      const Outcome outcome = request.Member(Member::kType).GetInt() == kRateUrl ? DispatchRating(request, reply)
                                                                                : DispatchProductName(reply);
      if (outcome == Outcome::kNoReply) return 1;
      if (outcome == Outcome::kFailedNoReply) return 0;
      produce = true;
      break;
    }
    default:
      return 0;
  }
  if (produce && replySlot != nullptr && !ProduceReply(reply, replySlot)) return 0;
  return result;
}

}  // namespace

}  // namespace Tessaly

extern "C" int CvBrowserProxy_DispatchMsg(const wchar_t* request, wchar_t** reply) {
  if (request == nullptr) return 0;
  try {
    return Tessaly::DispatchMsg(request, reply);
  } catch (...) {
    return 0;
  }
}

extern "C" bool CvBrowserProxy_ReleaseMem(wchar_t* text) {
  if (text == nullptr) return false;
  delete[] text;
  return true;
}

extern "C" void CvBrowserProxy_SetCallerProcess(uint32_t processId) { Tessaly::SetBrokerCallerProcess(processId); }

extern "C" int CvBrowserProxy_Shutdown(uint32_t waitMs) {
  try {
    return Tessaly::ShutdownRatingReports(waitMs) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
