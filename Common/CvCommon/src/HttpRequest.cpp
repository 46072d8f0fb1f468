#include <cwchar>

#include "CvCommon/DebugLog.h"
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
  const size_t colon = url.find(L':');
  if (colon == std::wstring::npos) {
    CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Protocol not assigned");
    return false;
  }
  const std::wstring scheme = url.substr(0, colon);
  size_t skip;
  if (scheme == L"http") {
    m_uiProtocolFlags = 0;
    skip = 7;
  } else if (scheme == L"https") {
    m_uiProtocolFlags = WINHTTP_FLAG_SECURE;
    skip = 8;
  } else {
    CV_TRACE(kError, L"[HttpRequest::ParseUrl()] Protocol not specified at the beginning");
    return false;
  }

  // The scheme, its colon and the two characters after it (taken to be "//").
  const std::wstring rest = skip < url.size() ? url.substr(skip) : std::wstring();
  std::wstring host;
  const size_t slash = rest.find(L'/');
  if (slash != std::wstring::npos) {
    host = rest.substr(0, slash);
    m_wstrUri = rest.substr(slash);
  } else {
    CV_TRACE(kInfo, L"[HttpRequest::ParseUrl()] URI not assigned, use default one \"/\"");
    host = rest;
    m_wstrUri = L"/";
  }

  const size_t portColon = host.find(L':');
  if (portColon == std::wstring::npos) {
    CV_TRACE(kInfo, L"[HttpRequest::ParseUrl()] Port not assigned, use default value");
    m_wstrServerAddress = host;
    m_uiPort = m_uiProtocolFlags == 0 ? INTERNET_DEFAULT_HTTP_PORT : INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    m_wstrServerAddress = host.substr(0, portColon);
    m_uiPort = static_cast<uint32_t>(wcstoul(host.c_str() + portColon + 1, nullptr, 0));
  }

  CV_TRACE(kInfo, L"[URL DUMP] Protocol: %d, Address: %s, Port: %d", m_uiProtocolFlags, m_wstrServerAddress.c_str(),
           m_uiPort);
  CV_TRACE(kInfo, L"[URL DUMP] Uri: %s", m_wstrUri.c_str());
  CV_TRACE(kTrace, L"[Leave] HttpRequest::ParseUrl()");
  return true;
}

}  // namespace Network
}  // namespace CvCommon
