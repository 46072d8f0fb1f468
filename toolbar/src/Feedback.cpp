// CMsgComm::Feedback2Quillon: the user's site-rating feedback, completed
// with product data and posted as a small XML document to the site-rating
// service over HTTPS.
#include <windows.h>

#include <string>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Network.h"
#include "CvCommon/Storage.h"
#include "FrwkCommon/Utility.h"
#include "Module.h"
#include "MsgComm.h"
#include "ToolbarRegistry.h"

namespace Tessaly {

namespace {

// Used when the toolbar key names no server ("TB_QN_SERVER_URL").
constexpr wchar_t kDefaultFeedbackServer[] = L"https://feedback.halcyra.example/api/v1/submit";
// The service's credentials: installed as toolbar key values (never in the code).
constexpr wchar_t kUserValue[] = L"TB_QN_USER";
constexpr wchar_t kPasswordValue[] = L"TB_QN_PASSWORD";
// The edition text of this installation, a value of the product's key.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvane\\Peltra";
constexpr wchar_t kLicenseValue[] = L"LicenseType";
constexpr wchar_t kDefaultLicense[] = L"STD";

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
  std::string narrow(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0) {
    ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), static_cast<int>(text.size()), &narrow[0], bytes, nullptr,
                          nullptr);
  }
  return narrow;
}

// Field texts are escaped: a URL with "&" in its query or a comment with "<"
// would otherwise make a document that is not XML.
void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

void AppendElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  AppendEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

class CQuillonPostWrapper {
 public:
  // Posts `document` to the feedback server; 1 when a response text came back.
  static int doPost(std::string& document);
};

int CQuillonPostWrapper::doPost(std::string& document) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"CQuillonPostWrapper::doPost", __LINE__);
  const std::wstring server = ReadToolbarString(L"TB_QN_SERVER_URL", kDefaultFeedbackServer);
  int result = 0;
  {
    CvCommon::Network::CSimpleHttpRequest request{CvCommon::Network::HttpRequest(server)};
    if (!request.Connect()) {
      CV_LOG_STREAM(kLogModule, kError) << L"CHttpConnection::DoSendFeedback() connect failed!";
    } else {
      request.m_wstrUserName = ReadToolbarString(kUserValue, L"");
      request.m_wstrPassword = ReadToolbarString(kPasswordValue, L"");
      if (request.m_wstrUserName.empty()) {
        CV_LOG_STREAM(kLogModule, kWarn) << L"no feedback service credentials are configured; sending without";
      }
      wchar_t headers[96] = {};
      ::swprintf(headers, 96, L"CONTENT-TYPE:application/xml\nContent-Length:%ld", static_cast<long>(document.size()));
      request.m_wstrHeaders = headers;
      if (!request.Post(document)) {
        CV_LOG_STREAM(kLogModule, kError) << L"CHttpConnection::DoSendFeedback() Request Failed!";
      } else if (!request.Request() || request.Request()->ResponseBody().empty()) {
        CV_LOG_STREAM(kLogModule, kError) << L"CHttpConnection::DoSendFeedback() Fetch Result Failed!";
      } else {
        CV_LOG_STREAM(kLogModule, kInfo) << L"CHttpConnection::DoSendFeedback() Received Result: "
                                         << request.Request()->ResponseBody();
        result = 1;
      }
    }
  }
  document.clear();
  return result;
}

}  // namespace

// The document for `feedback`: one line, fields escaped, optional elements
// only when their text is not empty.
std::string BuildFeedbackDocument(const FeedbackRecord& feedback) {
  std::string xml = "<silentfeedbackrequest>";
  AppendElement(xml, "url", feedback.url);
  AppendElement(xml, "score", feedback.score);
  AppendElement(xml, "dont_block", feedback.dont_block);
  if (!feedback.description.empty()) AppendElement(xml, "description", feedback.description);
  xml += "<submitter_info>";
  AppendElement(xml, "site_owner", feedback.site_owner);
  if (!feedback.email.empty()) AppendElement(xml, "email", feedback.email);
  xml += "</submitter_info><product_info>";
  AppendElement(xml, "name", feedback.name);
  AppendElement(xml, "version", feedback.version);
  AppendElement(xml, "language", feedback.language);
  AppendElement(xml, "spn_guid", feedback.spn_guid);
  AppendElement(xml, "lic_type", feedback.lic_type);
  xml += "</product_info></silentfeedbackrequest>";
  return xml;
}

int CMsgComm::Feedback2Quillon(FeedbackRecord& feedback) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"CMsgComm::Feedback2Quillon", __LINE__);
  if (feedback.url.empty() || feedback.score.empty()) return 0;
  feedback.dont_block = "0";
  feedback.lic_type = Narrow(CvCommon::Storage::RegReadString(kProductKey, kLicenseValue, kDefaultLicense,
                                                              NativeRegistryView()));
  if (feedback.lic_type.empty()) feedback.lic_type = Narrow(kDefaultLicense);
  if (feedback.site_owner.empty()) return 0;
  feedback.spn_guid =
      Narrow(CvCommon::Storage::RegReadString(L"Software\\Corvane\\Kora", L"CVFBE_GUID", L"", NativeRegistryView()));
  if (feedback.spn_guid.empty()) CV_LOG_STREAM(kLogModule, kWarn) << L"SPNGUID is empty.";
  feedback.name = "Halcyra";
  feedback.version = "11.0";
  feedback.language = Narrow(Frwk::Utility::GetLocaleName());
  std::string document = BuildFeedbackDocument(feedback);
  const int result = CQuillonPostWrapper::doPost(document);
  if (result == 1) {
    CV_LOG_STREAM(kLogModule, kInfo) << L"Successed send to quillon backend!";
  } else {
    CV_LOG_STREAM(kLogModule, kError) << L"Failed to send to quillon backend!";
  }
  return result;
}

}  // namespace Tessaly
