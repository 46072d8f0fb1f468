// The requests that ITessalyBroker::DispatchMsg carries, as JSON text: a
// low-rights caller's side of the library (the broker client, the host
// program) writes them, the library's dispatcher in the broker process
// (CvBrowserProxy_DispatchMsg) reads them and writes the replies. One
// vocabulary for both: the message types and every member name.
//
//   kMail:        kMailId, kMailData (the mail's request object), kMode
//                 (true: one-way); reply kReturnStatus and the mail's reply
//   kRateUrl:     kUrl, kRatingType, kOption, kShortUrlList (an array of
//                 patterns) and kShortUrlListLength; reply kScore, kStatus,
//                 kPhishing. With kVerdictDetails true (a caller whose
//                 verdict cache is on) the reply adds kKeep (the verdict may
//                 be kept), kRealUrl (the URL the verdict is for), and
//                 kBrokerProcess and kRegistration (the broker's process ID
//                 and product registration count: a change means the
//                 caller's kept verdicts may be stale)
//   kProductName: reply kProductName
//
// Every reply starts with kReturnStatus; the types are in kType.
#pragma once

#include <cstdint>

namespace BrokerMessage {

enum Type : int32_t {
  kMail = 256,
  kRateUrl = 258,
  kProductName = 259,
};

namespace Member {
constexpr wchar_t kType[] = L"MSG_TYPE";
constexpr wchar_t kMode[] = L"MSG_MODE";
constexpr wchar_t kReturnStatus[] = L"MSG_RETURN_STATUS";
constexpr wchar_t kMailId[] = L"SENDMAIL_IN_MAIL_ID";
constexpr wchar_t kMailData[] = L"SENDMAIL_IN_MAIL_DATA";
constexpr wchar_t kUrl[] = L"RATEURL_IN_URL";
constexpr wchar_t kRatingType[] = L"RATEURL_IN_TYPE";
constexpr wchar_t kOption[] = L"RATEURL_IN_OPTION";
constexpr wchar_t kShortUrlList[] = L"RATEURL_IN_SHORT_URL_LIST";
constexpr wchar_t kShortUrlListLength[] = L"RATEURL_IN_SHORT_URL_LIST_LEN";
constexpr wchar_t kVerdictDetails[] = L"RATEURL_IN_VERDICT_DETAILS";
constexpr wchar_t kScore[] = L"RATEURL_OUT_SCORE";
constexpr wchar_t kStatus[] = L"RATEURL_OUT_STATUS";
constexpr wchar_t kPhishing[] = L"RATEURL_OUT_PHINSHING";  // spelt so on the wire
constexpr wchar_t kKeep[] = L"RATEURL_OUT_KEEP";
constexpr wchar_t kRealUrl[] = L"RATEURL_OUT_REAL_URL";
constexpr wchar_t kBrokerProcess[] = L"RATEURL_OUT_BROKER_PROCESS";
constexpr wchar_t kRegistration[] = L"RATEURL_OUT_REGISTRATION";
constexpr wchar_t kProductName[] = L"PRODUCT_NAME_OUT_NAME";
}  // namespace Member

}  // namespace BrokerMessage
