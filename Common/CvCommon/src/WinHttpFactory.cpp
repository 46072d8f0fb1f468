// WinHTTP handle owners, the factory and the request template.
#include <new>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Network.h"

namespace CvCommon {
namespace Network {

using LogLevel::kError;
using LogLevel::kInfo;
using LogLevel::kTrace;

namespace {

// The notification names of the status log lines.
const wchar_t* NotificationName(DWORD code) {
  switch (code) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME: return L"RESOLVING_NAME";
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED: return L"NAME_RESOLVED";
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER: return L"CONNECTING_TO_SERVER";
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: return L"CONNECTED_TO_SERVER";
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: return L"SENDING_REQUEST";
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: return L"REQUEST_SENT";
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE: return L"RECEIVING_RESPONSE";
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: return L"RESPONSE_RECEIVED";
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION: return L"CLOSING_CONNECTION";
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED: return L"CONNECTION_CLOSED";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED: return L"HANDLE_CREATED";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: return L"HANDLE_CLOSING";
    case WINHTTP_CALLBACK_STATUS_DETECTING_PROXY: return L"DETECTING_PROXY";
    case WINHTTP_CALLBACK_STATUS_REDIRECT: return L"REDIRECT";
    case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE: return L"INTERMEDIATE_RESPONSE";
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: return L"SECURE_FAILURE";
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: return L"HEADERS_AVAILABLE";
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: return L"DATA_AVAILABLE";
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: return L"READ_COMPLETE";
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: return L"WRITE_COMPLETE";
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: return L"REQUEST_ERROR";
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: return L"SENDREQUEST_COMPLETE";
    default: return nullptr;
  }
}

void LogNotification(DWORD code) {
  if (const wchar_t* name = NotificationName(code)) {
    CV_TRACE(kInfo, (std::wstring(L"Status: WINHTTP_CALLBACK_STATUS_") + name + L" (0x%08x)").c_str(), code);
  }
}

int32_t LastErrorStatus() { return StatusFromWin32(::GetLastError()); }

}  // namespace

WinHttpHandle::~WinHttpHandle() { CloseHandleNow(); }

void WinHttpHandle::CloseHandleNow() { m_hHandle.reset(); }

// --- the factory -----------------------------------------------------------

int32_t CWinHttpFactory::CreateSession(boost::shared_ptr<WinHttpSession>& session, DWORD accessType,
                                       const wchar_t* proxy) {
  session.reset(new (std::nothrow) WinHttpSession());
  if (!session) return Status::kOutOfMemory;
  session->m_hHandle.reset(::WinHttpOpen(nullptr, accessType, proxy ? proxy : WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  session->m_iStatus = session->m_hHandle ? Status::kOk : LastErrorStatus();
  return session->m_iStatus;
}

int32_t CWinHttpFactory::CreateConnection(const boost::shared_ptr<WinHttpSession>& session,
                                          boost::shared_ptr<WinHttpConnection>& connection,
                                          const std::wstring& serverAddress, uint32_t port) {
  connection.reset(new (std::nothrow) WinHttpConnection());
  if (!connection) return Status::kOutOfMemory;
  connection->m_hHandle.reset(::WinHttpConnect(session ? session->Handle() : nullptr, serverAddress.c_str(),
                                               static_cast<INTERNET_PORT>(port), 0));
  connection->m_iStatus = connection->m_hHandle ? Status::kOk : LastErrorStatus();
  return connection->m_iStatus;
}

int32_t CWinHttpFactory::CreateRequest(const boost::shared_ptr<WinHttpConnection>& connection,
                                       boost::shared_ptr<WaitableWinHttpRequest>& request, const std::wstring& uri,
                                       uint32_t flags) {
  request.reset(new (std::nothrow) WaitableWinHttpRequest());
  if (!request) return Status::kOutOfMemory;
  return request->Initialize(connection ? connection->Handle() : nullptr, uri, flags);
}

// --- the request template ----------------------------------------------------

template <typename T>
WinHttpRequest<T>::~WinHttpRequest() {
  CV_TRACE(kTrace, L"WinHttpRequest::~WinHttpRequest()");
  CloseAndWaitForCallbacks();
  m_readBuffer.Free();
}

template <typename T>
void WinHttpRequest<T>::CloseAndWaitForCallbacks() {
  CloseHandleNow();
  CV_TRACE(kTrace, L"[WinHttpRequest::~WinHttpRequest()] Start to wait for m_hCbUnregisterEvent");
  try {
    std::unique_lock<std::mutex> guard(m_callbackLock);
    m_callbackCondition.wait(guard, [this] { return !m_bCallbackRegistered; });
  } catch (...) {
    CV_TRACE(kError, L"[WinHttpRequest::~WinHttpRequest()] Wait for m_hCbUnregisterEvent, got exception");
  }
  CV_TRACE(kTrace, L"[WinHttpRequest::~WinHttpRequest()] Return from wait for m_hCbUnregisterEvent");
}

template <typename T>
int32_t WinHttpRequest<T>::Initialize(HINTERNET connection, const std::wstring& uri, uint32_t flags) {
  CV_TRACE(kTrace, L"WinHttpRequest::Initialize()");
  m_iStatus = Status::kOk;
  {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_bCallbackRegistered = false;
  }
  const uint32_t size = kReadBufferSize;
  if (m_readBuffer.Data() != nullptr || !m_readBuffer.Allocate(&size)) {
    m_iStatus = Status::kOutOfMemory;
    return m_iStatus;
  }

  m_uiOpenFlags = flags;
  m_hHandle.reset(::WinHttpOpenRequest(connection, L"POST", uri.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!m_hHandle) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::Initialize()] Invoke WinHttpOpenRequest fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }

  CV_TRACE(kTrace, L"WinHttpRequest::ReceiveStatusCallback(%d)", 1);
  if (::WinHttpSetStatusCallback(m_hHandle.get(), &WinHttpRequest::StatusCallback,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::ReceiveStatusCallback()] Invoke WinHttpSetStatusCallback fail, error=%d",
             error);
    return m_iStatus = StatusFromWin32(error);
  }
  {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_bCallbackRegistered = true;
  }

  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  if (!::WinHttpSetOption(m_hHandle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::Initialize()] Invoke WinHttpSetOption fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }
  return m_iStatus;
}

template <typename T>
int32_t WinHttpRequest<T>::SendRequest() {
  CV_TRACE(kTrace, L"WinHttpRequest::SendRequest()");
  if (!::WinHttpSendRequest(m_hHandle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            RequestBodyLength(), 0)) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::SendRequest()] Invoke WinHttpSendRequest fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }
  return Status::kOk;
}

template <typename T>
int32_t WinHttpRequest<T>::SetCredentials(const std::wstring& userName, const std::wstring& password) {
  if (!::WinHttpSetCredentials(m_hHandle.get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, userName.c_str(),
                               password.c_str(), nullptr)) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::SetCredentials()] Invoke WinHttpSetCredentials fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }
  // "No client certificate" only means something on a secure request; a
  // plain one refuses the option, which must not fail the whole post.
  if ((m_uiOpenFlags & WINHTTP_FLAG_SECURE) &&
      !::WinHttpSetOption(m_hHandle.get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0)) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::SetCredentials()] Invoke WinHttpSetOption fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }
  return Status::kOk;
}

template <typename T>
int32_t WinHttpRequest<T>::AddRequestHeaders(const std::wstring& headers, DWORD modifiers) {
  if (!::WinHttpAddRequestHeaders(m_hHandle.get(), headers.c_str(), static_cast<DWORD>(headers.size()), modifiers)) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::AddRequestHeaders()] Invoke WinHttpAddRequestHeaders fail, error=%d", error);
    return m_iStatus = StatusFromWin32(error);
  }
  return Status::kOk;
}

template <typename T>
int32_t WinHttpRequest<T>::OnReadComplete(const void*, DWORD) {
  m_iStatus = Status::kOk;
  return Status::kOk;
}
template <typename T>
void WinHttpRequest<T>::OnResponseComplete(int32_t) {}
template <typename T>
void WinHttpRequest<T>::OnHttpStatusCode(DWORD) {}
template <typename T>
void WinHttpRequest<T>::OnContentLength(DWORD) {}
template <typename T>
int32_t WinHttpRequest<T>::OnWriteData(DWORD) {
  return 1;
}

template <typename T>
void CALLBACK WinHttpRequest<T>::StatusCallback(HINTERNET, DWORD_PTR context, DWORD code, LPVOID information,
                                                DWORD length) {
  if (context == 0) return;
  auto* request = reinterpret_cast<WinHttpRequest*>(context);
  const int32_t status = request->OnCallback(code, information, length);
  if (status < 0) {
    CV_TRACE(kError, L"[WinHttpRequest::Callback()] Invoke OnCallback fail, result=[0x%08x]", status);
    if (code != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) request->OnResponseComplete(status);
  }
}

template <typename T>
int32_t WinHttpRequest<T>::StartRead() {
  if (!::WinHttpReadData(m_hHandle.get(), m_readBuffer.Data(), m_readBuffer.Size(), nullptr)) {
    const DWORD error = ::GetLastError();
    CV_TRACE(kError, L"[WinHttpRequest::OnCallback()] Invoke WinHttpReadData fail, error=%d", error);
    return StatusFromWin32(error);
  }
  return Status::kOk;
}

template <typename T>
int32_t WinHttpRequest<T>::OnCallback(DWORD code, LPVOID information, DWORD length) {
  m_iStatus = Status::kOk;
  int32_t status = Status::kOk;
  switch (code) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
    case WINHTTP_CALLBACK_STATUS_DETECTING_PROXY:
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
    case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      LogNotification(code);
      break;

    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      LogNotification(code);
      std::lock_guard<std::mutex> guard(m_callbackLock);
      m_bCallbackRegistered = false;
      m_callbackCondition.notify_all();
      return Status::kOk;  // the object may be gone once the lock is released
    }

    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: {
      LogNotification(code);
      const int32_t written = OnWriteData(0);
      if (written != 1) {
        status = written;
        break;
      }
      if (!::WinHttpReceiveResponse(m_hHandle.get(), nullptr)) {
        const DWORD error = ::GetLastError();
        CV_TRACE(kError, L"[WinHttpRequest::OnCallback()] Invoke WinHttpReceiveResponse fail, error=%d", error);
        status = StatusFromWin32(error);
      }
      break;
    }

    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      LogNotification(code);
      status = OnWriteData(information && length >= sizeof(DWORD) ? *static_cast<DWORD*>(information) : 0);
      break;

    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      LogNotification(code);
      DWORD httpStatus = 0;
      DWORD size = sizeof(httpStatus);
      if (!::WinHttpQueryHeaders(m_hHandle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &httpStatus, &size, WINHTTP_NO_HEADER_INDEX)) {
        const DWORD error = ::GetLastError();
        CV_TRACE(kError, L"[WinHttpRequest::OnCallback()] Invoke WinHttpQueryHeaders fail, error=%d", error);
        status = StatusFromWin32(error);
        break;
      }
      this->OnHttpStatusCode(httpStatus);
      if (httpStatus != HTTP_STATUS_OK) {
        status = Status::kFail;
        break;
      }
      DWORD contentLength = 0;
      size = sizeof(contentLength);
      if (::WinHttpQueryHeaders(m_hHandle.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &contentLength, &size, WINHTTP_NO_HEADER_INDEX)) {
        CV_TRACE(kInfo, L"[WinHttpRequest::OnCallback()] WinHttpQueryHeaders return content length=%d", contentLength);
        this->OnContentLength(contentLength);
      }
      status = StartRead();
      break;
    }

    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      LogNotification(code);
      if (length == 0) {
        this->OnResponseComplete(Status::kOk);
        break;
      }
      // A piece that could not be stored ends the request with that
      // failure: reading on would answer a body with a hole in it.
      status = this->OnReadComplete(information, length);
      if (status < 0) break;
      status = StartRead();
      break;

    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
      CV_TRACE(kInfo, L"Status: WINHTTP_CALLBACK_STATUS_REQUEST_ERROR (0x%08x), Result=[%d], Err=[%d]", code,
               result ? static_cast<int>(result->dwResult) : 0, result ? static_cast<int>(result->dwError) : 0);
      status = Status::kRequestError;
      break;
    }

    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      LogNotification(code);
      status = Status::kSecureFailure;
      break;

    default:
      CV_TRACE(kTrace, L"WinHttpRequest::OnCallback(%d)", code);
      status = 1;
      break;
  }
  m_iStatus = status;
  return status;
}

template class WinHttpRequest<WaitableWinHttpRequest>;

}  // namespace Network
}  // namespace CvCommon
