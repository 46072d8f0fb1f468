/*
 * SendMail wraps an ID and JSON data in the library's own broker request and hands it over in one
 * of two ways. Through the broker, it names the installed library. Otherwise it calls the loaded
 * library's exported dispatcher and hands the returned text to the library's release export. A
 * reply, when there is one, is parsed, and its status member is read and then cut out of the text
 * kept in MailOutcome. ReportMailFailure reads such an outcome and prints one stderr line and
 * returns an exit code, separating "not handed over", "service unreachable" and "refused".
 */
#include "HostMail.h"

#include "Arguments.h"
#include "BrokerInterface/BrokerMessages.h"
#include "HostOutput.h"
#include "StatusNames.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/Folders.h"
#include "KoraCodec/JsonValue.h"

namespace Host {

namespace {

using PFN_DispatchMsg = int (*)(const wchar_t*, wchar_t**);
using PFN_ReleaseMem = bool (*)(wchar_t*);

}  // namespace

MailOutcome SendMail(HMODULE library, uint32_t id, CJsonValue& data, bool oneWay, bool throughBroker) {
  CJsonValue request;
  request.Create();
  // The library's own broker request: the dispatcher reads it either way.
  Tessaly::BuildBrokerMailRequest(id, data, oneWay, request);

  MailOutcome outcome;
  outcome.throughBroker = throughBroker;
  std::wstring replyText;
  if (throughBroker) {
    // The broker runs only the installed library, named as the product folder gives it.
    const std::wstring installed = Tessaly::ResolveFolders(nullptr).libraryPath;
    ATL::CStringW answer;
    outcome.brokerResult =
        Tessaly::CallBroker(ATL::CStringW(installed.c_str()), ATL::CStringW(request.StyleText().c_str()), answer);
    // A failed HRESULT leaves delivered false, so ReportMailFailure reports that the broker could
    // not be reached and names the result.
    if (FAILED(outcome.brokerResult)) return outcome;
    replyText = answer.GetString();
  } else {
    auto dispatch = library ? reinterpret_cast<PFN_DispatchMsg>(reinterpret_cast<void*>(
                                  ::GetProcAddress(library, "CvBrowserProxy_DispatchMsg")))
                            : nullptr;
    auto release = library ? reinterpret_cast<PFN_ReleaseMem>(
                                 reinterpret_cast<void*>(::GetProcAddress(library, "CvBrowserProxy_ReleaseMem")))
                           : nullptr;
    // Both exports are needed, so the reply text is always returned to the library's own release
    // function; with either one missing, the mail counts as not delivered.
    if (dispatch == nullptr || release == nullptr) return outcome;
    wchar_t* text = nullptr;
    dispatch(request.FastText().c_str(), &text);
    if (text != nullptr) replyText = text;
    release(text);
  }
  outcome.delivered = true;
  // An empty reply, as from a one-way mail or a dropped one, leaves replied false and status 0.
  if (replyText.empty()) return outcome;
  CJsonValue reply;
  reply.Create();
  // Reply text that does not parse counts as delivered but not replied.
  if (reply.Parse(replyText.c_str()) < 0) return outcome;
  outcome.replied = true;
  outcome.status = reply.Member(BrokerMessage::Member::kReturnStatus).GetInt();
  outcome.replyText = WithoutTopLevelMember(reply.FastText(), BrokerMessage::Member::kReturnStatus);
  return outcome;
}

int ReportMailFailure(const wchar_t* what, const MailOutcome& outcome) {
  if (!outcome.delivered) {
    if (outcome.throughBroker) {
      Err(L"%ls: the broker could not be reached: %ls\n", what, DescribeBrokerResult(outcome.brokerResult).c_str());
    } else {
      Err(L"%ls: Tessaly.dll has no mail dispatcher (CvBrowserProxy_DispatchMsg)\n", what);
    }
    return kExitUnreachable;
  }
  // No reply counts as success here, just like a non-negative status; a caller that needs an
  // answer checks replied itself, as SetCommand does.
  if (!outcome.replied || outcome.status >= 0) return kExitOk;
  const bool unreachable = IsUnreachableStatus(outcome.status);
  Err(L"%ls: %ls: %ls\n", what, unreachable ? L"the Kora service could not be reached" : L"refused",
      DescribeStatus(outcome.status).c_str());
  return unreachable ? kExitUnreachable : kExitRefused;
}

}  // namespace Host
