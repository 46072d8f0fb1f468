// The waitable request and the blocking POST.
#include "CvCommon/DebugLog.h"
#include "CvCommon/Network.h"

namespace CvCommon {
namespace Network {

using LogLevel::kError;
using LogLevel::kInfo;
using LogLevel::kTrace;

// --- WaitableWinHttpRequest --------------------------------------------------

WaitableWinHttpRequest::~WaitableWinHttpRequest() { CloseAndWaitForCallbacks(); }

void WaitableWinHttpRequest::SetRequestData(const std::string& data) {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::SetRequestData(%S)", data.c_str());
  m_strRequestData = data;
  m_ullBytesWritten = 0;
}

int32_t WaitableWinHttpRequest::SendRequestWithTimeouts() {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::SendRequestWithTimeouts(%d)", 0);
  m_iStatus = Status::kOk;
  if (m_strRequestData.size() > MAXDWORD) return m_iStatus = StatusFromWin32(ERROR_INVALID_PARAMETER);
  const int32_t sent = SendRequest();
  if (sent < 0) {
    CV_TRACE(kError, L"[WaitableWinHttpRequest::SendRequestWithTimeouts()] WinHttpSendRequest() failed...[%d]", sent);
    return sent;
  }
  try {
    std::unique_lock<std::mutex> guard(m_completionLock);
    CV_TRACE(kTrace, L"[WaitableWinHttpRequest::SendRequestWithTimeouts()] Start to wait for request complete...");
    m_completionCondition.wait(guard, [this] { return m_bRequestComplete; });
    CV_TRACE(kTrace, L"[WaitableWinHttpRequest::SendRequestWithTimeouts()] Return from request complete");
    return m_iCompletionStatus;
  } catch (...) {
    m_iStatus = Status::kRequestError;
    return Status::kRequestError;
  }
}

// The body length is declared up front: a request that announced none would
// end before the body is written, and WinHTTP would be handed data for a
// request it has already finished.
DWORD WaitableWinHttpRequest::RequestBodyLength() const {
  return m_strRequestData.size() > MAXDWORD ? 0 : static_cast<DWORD>(m_strRequestData.size());
}

int32_t WaitableWinHttpRequest::OnReadComplete(const void* data, DWORD count) {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::OnReadComplete(%x, %d)", data, count);
  try {
    m_strResponse.append(static_cast<const char*>(data), count);
  } catch (...) {
    return m_iStatus = Status::kOutOfMemory;
  }
  return Status::kOk;
}

void WaitableWinHttpRequest::OnResponseComplete(int32_t status) {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::OnResponseComplete(0x%08x)", status);
  std::lock_guard<std::mutex> guard(m_completionLock);
  CV_TRACE(kInfo, L"[WaitableWinHttpRequest::OnResponseComplete()] m_bRequestComplete=%d", m_bRequestComplete);
  if (m_bRequestComplete) return;
  m_iCompletionStatus = m_iStatus;
  m_bRequestComplete = true;
  m_completionCondition.notify_all();
}

void WaitableWinHttpRequest::OnHttpStatusCode(DWORD code) {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::OnHttpStatusCode(%d)", code);
  m_dwHttpStatusCode = code;
}

int32_t WaitableWinHttpRequest::OnWriteData(DWORD bytesWritten) {
  CV_TRACE(kTrace, L"WaitableWinHttpRequest::OnWriteData(%d)", bytesWritten);
  m_ullBytesWritten += bytesWritten;
  const int64_t remaining = static_cast<int64_t>(m_strRequestData.size()) - static_cast<int64_t>(m_ullBytesWritten);
  if (remaining >= 1) {
    // WinHTTP takes at most a DWORD per write; a WRITE_COMPLETE asks for the rest.
    const DWORD chunk = remaining > static_cast<int64_t>(MAXDWORD) ? MAXDWORD : static_cast<DWORD>(remaining);
    if (!::WinHttpWriteData(m_hHandle.get(), m_strRequestData.data() + m_ullBytesWritten, chunk, nullptr)) {
      const DWORD error = ::GetLastError();
      CV_TRACE(kError, L"[WaitableWinHttpRequest::OnWriteData()] Invoke WinHtppWriteData fail, error=%d", error);
      return m_iStatus = StatusFromWin32(error);
    }
  } else {
    m_ullBytesWritten = 0;
  }
  return 1;
}

// --- CSimpleHttpRequest ------------------------------------------------------

CSimpleHttpRequest::CSimpleHttpRequest(const HttpRequest& url) : m_url(url) {}

CSimpleHttpRequest::~CSimpleHttpRequest() {
  m_pRequest.reset();  // blocks until WinHTTP has let go of the request
  m_pConnection.reset();
  m_pSession.reset();
}

bool CSimpleHttpRequest::Connect() {
  CV_TRACE(kTrace, L"CSimpleHttpRequest::Connect()");
  try {
    if (m_url.m_bUseProxy) {
      const std::wstring proxy = m_url.m_wstrProxyAddress + L":" + std::to_wstring(m_url.m_usProxyPort);
      if (CWinHttpFactory::CreateSession(m_pSession, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str()) < 0) {
        CV_TRACE(kError, L"[CSimpleHttpRequest::Connect()] Invoke CWinHttpFactory::CreateSession fail, Proxy=%s",
                 proxy.c_str());
        return false;
      }
    } else if (CWinHttpFactory::CreateSession(m_pSession, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr) < 0) {
      CV_TRACE(kError, L"[CSimpleHttpRequest::Connect()] Invoke CWinHttpFactory::CreateSession fail");
      return false;
    }
    if (CWinHttpFactory::CreateConnection(m_pSession, m_pConnection, m_url.m_wstrServerAddress, m_url.m_uiPort) < 0) {
      CV_TRACE(kError, L"[CSimpleHttpRequest::Connect()] Invoke CreateConnection fail, Server=%s:%d",
               m_url.m_wstrServerAddress.c_str(), m_url.m_uiPort);
      m_pConnection.reset();
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CSimpleHttpRequest::Post(const std::string& data) {
  CV_TRACE(kTrace, L"CSimpleHttpRequest::Post(%S, %d)", data.c_str(), 0);
  try {
    if (!m_pConnection || m_pConnection->Handle() == nullptr) return false;
    m_pRequest.reset();  // a second Post drops the first request
    if (CWinHttpFactory::CreateRequest(m_pConnection, m_pRequest, m_url.m_wstrUri, m_url.m_uiProtocolFlags) < 0) {
      CV_TRACE(kError, L"[CSimpleHttpRequest::Post()] Invoke CreateRequest fail, Path=%s", m_url.m_wstrUri.c_str());
      return false;
    }
    HINTERNET request = m_pRequest->Handle();

    if (m_url.m_bUseProxy && m_url.m_bProxyAuthentication && !m_url.m_wstrProxyUserName.empty()) {
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME,
                              const_cast<wchar_t*>(m_url.m_wstrProxyUserName.c_str()),
                              static_cast<DWORD>(m_url.m_wstrProxyUserName.size())) &&
          StatusFromWin32(::GetLastError()) < 0) {
        CV_TRACE(kError,
                 L"[CSimpleHttpRequest::Connect()] Invoke SetOption(WINHTTP_OPTION_PROXY_USERNAME) fail, "
                 L"wstrProxyUserName=%s error:%d",
                 m_url.m_wstrProxyUserName.c_str(), ::GetLastError());
        return false;
      }
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD,
                              const_cast<wchar_t*>(m_url.m_wstrProxyPassword.c_str()),
                              static_cast<DWORD>(m_url.m_wstrProxyPassword.size())) &&
          StatusFromWin32(::GetLastError()) < 0) {
        CV_TRACE(kError, L"[CSimpleHttpRequest::Connect()] Invoke SetOption(WINHTTP_OPTION_PROXY_PASSWORD) fail, error:%d",
                 ::GetLastError());
        return false;
      }
    }

    if (!m_wstrUserName.empty() && !m_wstrPassword.empty()) {
      // The password never reaches the log.
      CV_TRACE(kInfo, L"[CSimpleHttpRequest::Post()] Invoke SetCredentials, username=%s, password=%s",
               m_wstrUserName.c_str(), L"***");
      if (m_pRequest->SetCredentials(m_wstrUserName, m_wstrPassword) < 0) {
        CV_TRACE(kError, L"[CSimpleHttpRequest::Post()] Invoke SetCredentials fail, username=%s",
                 m_wstrUserName.c_str());
        return false;
      }
    }

    if (!m_wstrHeaders.empty() &&
        m_pRequest->AddRequestHeaders(m_wstrHeaders, WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) < 0) {
      CV_TRACE(kError, L"[CSimpleHttpRequest::Post()] Invoke AddRequestHeaders fail, header=%s, length=%d",
               m_wstrHeaders.c_str(), static_cast<int>(m_wstrHeaders.size()));
      return false;
    }

    m_pRequest->SetRequestData(data);
    if (m_pRequest->SendRequestWithTimeouts() < 0) {
      CV_TRACE(kError, L"[CSimpleHttpRequest::Post()] Invoke SendRequestWithTimeouts fail");
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Network
}  // namespace CvCommon
