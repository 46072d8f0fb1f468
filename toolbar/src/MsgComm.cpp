/*
 * Turns each IMsgComm slot into one toolbar mail. The slot builds a JSON request through Send, or
 * through one of its wrappers SendEmpty, SendValue and SendRatingSwitch, and SendMailToToolbar
 * delivers it. Most slots send one-way and return a fixed 1; a few wait and read the reply. Rating
 * switches also empty the process's verdict cache after the mail, so no verdict given under the
 * old setting is answered later. The launch slots trim the address and pass it to doLaunch, which
 * opens only http/https addresses, through Internet Explorer's launch function in broker mode and
 * through the shell otherwise.
 */
#include "MsgComm.h"

#include <windows.h>
#include <shellapi.h>

#include <cwctype>
#include <string>

#include "Tessaly/BrokerClient.h"
#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "FrwkCommon/Utility.h"
#include "Mail.h"
#include "Module.h"
#include "ProcessRatingCache.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"

namespace Tessaly {

namespace {

// Declares a local named `scope`, so each function can use it only once; the trace covers the
// whole method body from that point.
#define MSGCOMM_SCOPE(name) CvCommon::TraceScope scope(kLogModule, __FILE__, L"CMsgComm::" name, __LINE__)

// One mail on the toolbar mail path with a fresh request and reply: `fill`
// sets the request's members; `read` (when the mail waits) reads the reply
// after a non-negative status.
template <typename Fill>
int32_t Send(uint32_t mailId, bool oneWay, Fill fill, CJsonValue& reply) {
  CJsonValue request;
  request.CreateEmptyObject();  // a request without members goes as {}
  // The reply is reset before every mail, so a caller's CJsonValue never keeps members from an
  // earlier exchange.
  reply.Create();
  fill(request);
  // The status is returned as SendMailToToolbar gives it; with `oneWay` true there is no reply to
  // read, and callers treat a negative status as failure.
  return SendMailToToolbar(mailId, request, reply, oneWay);
}

// A mail whose request is just {} and whose reply is thrown away.
int32_t SendEmpty(uint32_t mailId, bool oneWay) {
  CJsonValue reply;
  return Send(mailId, oneWay, [](CJsonValue&) {}, reply);
}

// A value mail (a switch or first-use flag): its one member holds `value`.
template <ToolbarMail::Id kMail>
int32_t SendValue(int value) {
  // The lookup runs at compile time, so the static_assert below stops the build for any mail id
  // that has no value member.
  constexpr ToolbarMail::ValueMail mail = ToolbarMail::FindValueMail(kMail);
  static_assert(mail.member.wide != nullptr, "not a value mail");
  CJsonValue reply;
  return Send(kMail, true, [&](CJsonValue& request) { request.Member(mail.member.wide).PutInt(value); }, reply);
}

// A switch of where or whether the toolbar rates (rating, manual rating,
// social networks, webmail, search results): the verdicts kept so far were
// given under the old setting, so they go once the mail is sent (whatever
// its status: the plug-in may have stored it anyway).
template <ToolbarMail::Id kMail>
int32_t SendRatingSwitch(int value) {
  // The cache is emptied after the send whatever the status, and the mail's member name is passed
  // as the reason shown in the debug log.
  const int32_t status = SendValue<kMail>(value);
  EmptyRatingCache(ToolbarMail::FindValueMail(kMail).member.wide);
  return status;
}

std::wstring Trim(const wchar_t* text) {
  std::wstring value = text ? text : L"";
  size_t end = value.size();
  while (end > 0 && std::iswspace(value[end - 1])) --end;
  size_t start = 0;
  while (start < end && std::iswspace(value[start])) ++start;
  return value.substr(start, end - start);
}

// Addresses a page may be opened with: absolute http and https URLs only,
// so a text from a page can never start a program or open a file.
bool IsWebAddress(const std::wstring& url) {
  for (const wchar_t* scheme : {L"http://", L"https://"}) {
    const size_t length = wcslen(scheme);
    if (url.size() > length && _wcsnicmp(url.c_str(), scheme, length) == 0) return true;
  }
  return false;
}

// Launch options handed to IELaunchURL as its third argument; cbSize is filled with the struct's
// own size and both flag words stay 0.
struct IELaunchInfo {
  DWORD cbSize;
  DWORD dwCreationFlags;
  DWORD dwLaunchOptionFlags;
};
using PFN_IELaunchURL = HRESULT(WINAPI*)(LPCWSTR, PROCESS_INFORMATION*, void*);

HRESULT LaunchInInternetExplorer(const wchar_t* url) {
  // ieframe.dll only from the system folder, never from beside the host.
  CvCommon::unique_hmodule ieframe(::LoadLibraryExW(L"ieframe.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  auto launch = ieframe ? reinterpret_cast<PFN_IELaunchURL>(
                              reinterpret_cast<void*>(::GetProcAddress(ieframe.get(), "IELaunchURL")))
                        : nullptr;
  // A missing library or a missing export both leave `launch` null and give E_NOTIMPL, so no
  // browser is started.
  if (launch == nullptr) return E_NOTIMPL;
  PROCESS_INFORMATION process = {};
  IELaunchInfo info = {sizeof(IELaunchInfo), 0, 0};
  const HRESULT hr = launch(url, &process, &info);
  if (FAILED(hr)) return hr;
  // The process and thread handles filled in by the launch are taken over so they are closed on
  // return. The wait lets the new browser become idle for up to 2000 ms before ieframe.dll is
  // released.
  CvCommon::unique_handle processHandle(process.hProcess), threadHandle(process.hThread);
  if (processHandle) ::WaitForInputIdle(processHandle.get(), 2000);
  return hr;
}

}  // namespace

void CMsgComm::DispatchPSMsg(const wchar_t* message) {
  MSGCOMM_SCOPE(L"DispatchPSMsg");
  // A null message is sent as an empty string; the mail is one-way, and its status is not
  // reported.
  const std::wstring text = message ? message : L"";
  CJsonValue reply;
  Send(ToolbarMail::kDispatchPSMsg, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kDispatchPSMsg.wide).PutInt(1);
    request.Member(ToolbarMail::Name::kPSMsg.wide).PutString(text.c_str());
  }, reply);
}

// The caller's JSON text becomes the request itself, and the call waits for the reply text. If the
// text is null, the request is the value made by Create.
ATL::CStringW CMsgComm::DispatchBrowserPSMsg(const wchar_t* jsonText) {
  MSGCOMM_SCOPE(L"DispatchBrowserPSMsg");
  CJsonValue parsed;
  parsed.Create();
  if (jsonText != nullptr) parsed.Parse(jsonText);
  CJsonValue request;
  request.CreateShared(parsed);
  CJsonValue reply;
  reply.Create();
  const int32_t status = SendMailToToolbar(ToolbarMail::kDispatchBrowserPSMsg, request, reply, false);
  if (status < 0) {
    // On a failed mail the caller still gets JSON: 301 is written as retStatus under the request's
    // dataOut member, and the request's own text is returned in place of a reply.
    request.Member(ToolbarMail::Name::kDataOut.wide).Member(ToolbarMail::Name::kRetStatus.wide).PutUInt(301);
    return ATL::CStringW(request.FastText().c_str());
  }
  return ATL::CStringW(reply.FastText().c_str());
}

ATL::CStringW CMsgComm::GetBrowserStatusString() {
  MSGCOMM_SCOPE(L"GetBrowserStatusString");
  CJsonValue reply;
  // An empty string stands for both a failed mail and a reply that lacks the status member.
  if (Send(ToolbarMail::kBrowserStatus, false, [](CJsonValue&) {}, reply) < 0 ||
      !reply.IsMember(ToolbarMail::Name::kBrowserStatus.wide)) {
    return ATL::CStringW();
  }
  return ATL::CStringW(reply.Member(ToolbarMail::Name::kBrowserStatus.wide).GetString().c_str());
}

void CMsgComm::launchSettingPage() {
  MSGCOMM_SCOPE(L"launchSettingPage");
  SendEmpty(ToolbarMail::kLaunchSettingPage, true);
}

// Each Enable and SetFirst slot below returns 1 whatever the mail's status, except the three at
// the end that map a negative status to 0.
int CMsgComm::EnableRating(int value) {
  MSGCOMM_SCOPE(L"EnableRating");
  SendRatingSwitch<ToolbarMail::kEnableRating>(value);
  return 1;
}
int CMsgComm::EnableManualRating(int value) {
  MSGCOMM_SCOPE(L"EnableManualRating");
  SendRatingSwitch<ToolbarMail::kEnableManualRating>(value);
  return 1;
}
// Only a plain value mail, so this switch and the SSL-certificate switch leave the verdict cache
// as it is.
int CMsgComm::EnableFBScanner(int value) {
  MSGCOMM_SCOPE(L"EnableFBScanner");
  SendValue<ToolbarMail::kEnableFBScanner>(value);
  return 1;
}
int CMsgComm::EnableSNS(int value) {
  MSGCOMM_SCOPE(L"EnableSNS");
  SendRatingSwitch<ToolbarMail::kEnableSNS>(value);
  return 1;
}
int CMsgComm::EnableWM(int value) {
  MSGCOMM_SCOPE(L"EnableWM");
  SendRatingSwitch<ToolbarMail::kEnableWM>(value);
  return 1;
}
int CMsgComm::EnableSR(int value) {
  MSGCOMM_SCOPE(L"EnableSR");
  SendRatingSwitch<ToolbarMail::kEnableSR>(value);
  return 1;
}
int CMsgComm::EnableCheckSSLCert(int value) {
  MSGCOMM_SCOPE(L"EnableCheckSSLCert");
  SendValue<ToolbarMail::kEnableCheckSSLCert>(value);
  return 1;
}
int CMsgComm::SetFirstFBScanner(int value) {
  MSGCOMM_SCOPE(L"SetFirstFBScanner");
  SendValue<ToolbarMail::kSetFirstFBScanner>(value);
  return 1;
}
int CMsgComm::SetFirstTwitterScanner(int value) {
  MSGCOMM_SCOPE(L"SetFirstTwitterScanner");
  SendValue<ToolbarMail::kSetFirstTwitterScanner>(value);
  return 1;
}
int CMsgComm::SetFirstGooglePlusScanner(int value) {
  MSGCOMM_SCOPE(L"SetFirstGooglePlusScanner");
  SendValue<ToolbarMail::kSetFirstGooglePlusScanner>(value);
  return 1;
}
int CMsgComm::SetFirstLinkedInScanner(int value) {
  MSGCOMM_SCOPE(L"SetFirstLinkedInScanner");
  SendValue<ToolbarMail::kSetFirstLinkedInScanner>(value);
  return 1;
}
int CMsgComm::SetFirstSaveChanges(int value) {
  MSGCOMM_SCOPE(L"SetFirstSaveChanges");
  // 0 when the mail failed (negative status), 1 otherwise.
  return SendValue<ToolbarMail::kSetFirstSaveChanges>(value) < 0 ? 0 : 1;
}
int CMsgComm::SetFirstFixTwitter(int value) {
  MSGCOMM_SCOPE(L"SetFirstFixTwitter");
  return SendValue<ToolbarMail::kSetFirstFixTwitter>(value) < 0 ? 0 : 1;
}
int CMsgComm::SetFirstFixLinkedIn(int value) {
  MSGCOMM_SCOPE(L"SetFirstFixLinkedIn");
  return SendValue<ToolbarMail::kSetFirstFixLinkedIn>(value) < 0 ? 0 : 1;
}

int CMsgComm::launchHelp(const wchar_t* functionId) {
  MSGCOMM_SCOPE(L"launchHelp");
  // The function id is resolved to an address and trimmed. With no address, neither the mail nor
  // the launch happens.
  const std::wstring address = Trim(Frwk::Utility::GetURL(functionId ? functionId : L"").c_str());
  if (address.empty()) return 0;
  // The launch-help mail goes before the address is checked, so it is sent even when doLaunch then
  // refuses the address.
  SendEmpty(ToolbarMail::kLaunchHelp, true);
  return doLaunch(address.c_str());
}

int CMsgComm::launchURL(const wchar_t* url) {
  // No trace scope here; an address that is null or only whitespace returns 0 without a log line.
  const std::wstring address = Trim(url);
  return address.empty() ? 0 : doLaunch(address.c_str());
}

int CMsgComm::doLaunch(const wchar_t* url) {
  MSGCOMM_SCOPE(L"doLaunch");
  const std::wstring address = url ? url : L"";
  if (!IsWebAddress(address)) {
    CV_LOG_STREAM(kLogModule, kError) << L"doLaunch: refused to open " << address
                                      << L", only http and https addresses are opened";
    return 0;
  }
  if (IsBrokerMode()) {
    // The browser launch's HRESULT is not used; this path returns 0 whether or not the page
    // opened.
    LaunchInInternetExplorer(address.c_str());
    return 0;
  }
  SHELLEXECUTEINFOW record = {};
  record.cbSize = sizeof(record);
  // NO_UI keeps the shell from showing error dialogs, and ASYNCOK lets the call return without
  // waiting for background work of the launch.
  record.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_ASYNCOK;
  record.lpVerb = L"open";
  record.lpFile = address.c_str();
  record.nShow = SW_SHOWMAXIMIZED;
  const BOOL launched = ::ShellExecuteExW(&record);
  if (!launched) {
    // The error is read at once, before the log stream's own calls can overwrite the thread's last
    // error.
    const DWORD error = ::GetLastError();
    CV_LOG_STREAM(kLogModule, kError) << L"ShellExecute() Failed. value=" << address << L", dwErr=" << error
                                      << L", hinstApp=" << static_cast<const void*>(record.hInstApp);
  }
  return launched ? 1 : 0;
}

int CMsgComm::WriteToolbarReport(const wchar_t* url, int& ratingType, int& score, int& status) {
  MSGCOMM_SCOPE(L"WriteToolbarReport");
  const std::wstring text = url ? url : L"";
  // The reference parameters are only read, copied before the lambda, and never written back.
  const int category = ratingType, scoreValue = score, statusValue = status;
  CJsonValue reply;
  Send(ToolbarMail::kToolbarReport, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kUrl.wide).PutString(text.c_str());
    request.Member(ToolbarMail::Name::kCategory.wide).PutInt(category);
    request.Member(ToolbarMail::Name::kScore.wide).PutInt(scoreValue);
    request.Member(ToolbarMail::Name::kStatus.wide).PutInt(statusValue);
  }, reply);
  return 1;
}

int CMsgComm::updatePrivacyScannerUBM() {
  MSGCOMM_SCOPE(L"updatePrivacyScannerUBM");
  SendEmpty(ToolbarMail::kUpdatePrivacyScannerUBM, true);
  return 1;
}

int CMsgComm::SetContentPageConnectionStatus(const wchar_t* page, int status) {
  MSGCOMM_SCOPE(L"SetContentPageConnectionStatus");
  const std::wstring site = page ? page : L"";
  CJsonValue reply;
  Send(ToolbarMail::kContentPageConnectionStatus, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kSiteId.wide).PutString(site.c_str());
    request.Member(ToolbarMail::Name::kConnected.wide).PutInt(status);
  }, reply);
  return 1;
}

int CMsgComm::SendPSCollectionData(const wchar_t* data) {
  MSGCOMM_SCOPE(L"SendPSCollectionData");
  const std::wstring text = data ? data : L"";
  CJsonValue reply;
  // SendPSCollectionData and SendPSUsageInfo share one mail id; the receiver tells them apart by
  // the kType member (general data or usage info).
  Send(ToolbarMail::kPSCollection, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kType.wide).PutString(ToolbarMail::Name::kGeneral.wide);
    request.Member(ToolbarMail::Name::kPSData.wide).PutString(text.c_str());
  }, reply);
  return 1;
}

int CMsgComm::SendPSUsageInfo(int usage) {
  MSGCOMM_SCOPE(L"SendPSUsageInfo");
  CJsonValue reply;
  Send(ToolbarMail::kPSCollection, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kType.wide).PutString(ToolbarMail::Name::kPSUsageInfo.wide);
    request.Member(ToolbarMail::Name::kSourceId.wide).PutInt(usage);
  }, reply);
  return 1;
}

int CMsgComm::SendExtraInfo(std::wstring& info) {
  CJsonValue reply;
  Send(ToolbarMail::kSendExtraInfo, true,
       [&](CJsonValue& request) { request.Member(ToolbarMail::Name::kExtra.wide).PutString(info.c_str()); }, reply);
  return 1;
}

ATL::CStringW CMsgComm::QueryExtraInfo(std::wstring& query) {
  CJsonValue reply;
  // A mail that waits; `query` goes in the In member and the Out member of the reply comes back as
  // text.
  const auto fill = [&](CJsonValue& request) { request.Member(ToolbarMail::Name::kIn.wide).PutString(query.c_str()); };
  // A negative status gives an empty string. A reply without an Out member goes through Member as
  // it is.
  if (Send(ToolbarMail::kQueryExtraInfo, false, fill, reply) < 0) {
    return ATL::CStringW();
  }
  return ATL::CStringW(reply.Member(ToolbarMail::Name::kOut.wide).StyleText().c_str());
}

int CMsgComm::setImageSafeSearchState(int state) {
  CJsonValue reply;
  // Unlike the other one-way slots, this returns the raw mail status, so a failure shows as a
  // negative value.
  return Send(ToolbarMail::kImageSafeSearch, true, [&](CJsonValue& request) {
    request.Member(ToolbarMail::Name::kSource.wide).PutString(ToolbarMail::Name::kToolbar.wide);
    request.Member(ToolbarMail::Name::kType.wide).PutString(ToolbarMail::Name::kSet.wide);
    request.Member(ToolbarMail::Name::kValue.wide).PutInt(state);
  }, reply);
}

}  // namespace Tessaly
