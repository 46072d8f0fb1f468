#include "CvCommon/DebugLog.h"
#include "CvCommon/HttpUrl.h"
#include "CvCommon/Network.h"

namespace CvCommon {
namespace Network {

using LogLevel::kError;
using LogLevel::kInfo;
using LogLevel::kTrace;

int32_t StatusFromWin32(DWORD error) {
  if (error == 0) return Status::kOk;
  return static_cast<int32_t>((error & 0xFFFFu) | 0x80070000u);
}

HttpRequest::HttpRequest(const std::wstring& url) : m_wstrUrl(url) { ParseUrl(url); }

bool HttpRequest::ParseUrl(const std::wstring& url) {
  CV_TRACE(kTrace, L"[Enter] HttpRequest::ParseUrl()");
  HttpUrlParts parts;
  const HttpUrlError error = SplitHttpUrl(url, parts);
  switch (error) {
    case HttpUrlError::kNone:
      break;
    case HttpUrlError::kNoScheme:
      CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Protocol not assigned");
      return false;
    case HttpUrlError::kUnknownScheme:
      CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Protocol not specified at the beginning");
      return false;
    case HttpUrlError::kUserInformation:
      // The URL is not logged: it holds a password.
      CV_TRACE(kError, L"[HttpRequest::ParseUrl()] User information before the host is not supported");
      return false;
    case HttpUrlError::kBadHost:
      CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Host not valid: %s", url.c_str());
      return false;
    case HttpUrlError::kBadPort:
      CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Port not valid (1-65535): %s", url.c_str());
      return false;
  }
  if (!parts.uriGiven) CV_TRACE(kInfo, L"[HttpRequest::ParseUrl()] URI not assigned, use default one \"/\"");
  if (!parts.portGiven) CV_TRACE(kInfo, L"[HttpRequest::ParseUrl()] Port not assigned, use default value");
  m_uiProtocolFlags = parts.secure ? WINHTTP_FLAG_SECURE : 0;
  m_wstrServerAddress = parts.host;
  m_uiPort = parts.port;
  m_wstrUri = parts.uri;

  CV_TRACE(kInfo, L"[URL DUMP] Protocol: %d, Address: %s, Port: %d", m_uiProtocolFlags, m_wstrServerAddress.c_str(),
           m_uiPort);
  CV_TRACE(kInfo, L"[URL DUMP] Uri: %s", m_wstrUri.c_str());
  CV_TRACE(kTrace, L"[Leave] HttpRequest::ParseUrl()");
  return true;
}

}  // namespace Network
}  // namespace CvCommon
