// Posting to web servers through WinHTTP in asynchronous mode.
//
//   HttpRequest           splits a URL into what WinHTTP wants (plus proxy settings)
//   WinHttpSession/...    owners of the WinHTTP handle kinds, held by shared pointers
//   CWinHttpFactory       makes sessions, connections and requests
//   WinHttpRequest<T>     a POST request that turns WinHTTP's status callbacks
//                         into calls of T's On... operations
//   WaitableWinHttpRequest collects the answer; a thread blocks until it is complete
//   CSimpleHttpRequest    Connect + blocking Post for one URL
//
// Statuses are HRESULT-style: negative means failure; a Win32 error e becomes
// (e & 0xFFFF) | 0x80070000. Nothing here throws.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "CvCommon/String.h"
#include "CvCommon/UniqueWinHttp.h"

namespace CvCommon {
namespace Network {

namespace Status {
constexpr int32_t kOk = 0;
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x80070008);
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);             // an HTTP status other than 200
constexpr int32_t kRequestError = static_cast<int32_t>(0x80072EFD);     // also a failed wait
constexpr int32_t kSecureFailure = static_cast<int32_t>(0x80072F8F);
}  // namespace Status

// A Win32 error as a status: (e & 0xFFFF) | 0x80070000 for e > 0.
int32_t StatusFromWin32(DWORD error);

// A URL split for WinHTTP, plus the proxy a session should use.
class HttpRequest {
 public:
  explicit HttpRequest(const std::wstring& url);

  // Splits `url` into protocol flags, server address, port and URI (the
  // rules are SplitHttpUrl's, CvCommon/HttpUrl.h). False, with a log line and
  // the fields unchanged, when the scheme is missing or is not
  // "http"/"https", when user information precedes the host, or when the
  // port is not a whole number in 1-65535.
  bool ParseUrl(const std::wstring& url);

  std::wstring m_wstrUrl;
  bool m_bUseProxy = false;
  std::wstring m_wstrProxyAddress;
  uint16_t m_usProxyPort = 0;
  bool m_bProxyAuthentication = false;
  std::wstring m_wstrProxyUserName;
  std::wstring m_wstrProxyPassword;
  uint32_t m_uiProtocolFlags = 0;  // 0 for http, WINHTTP_FLAG_SECURE for https
  std::wstring m_wstrServerAddress;
  uint32_t m_uiPort = 0;
  std::wstring m_wstrUri;
};

// Owns one WinHTTP handle; closes it when destroyed.
class WinHttpHandle {
 public:
  WinHttpHandle() = default;
  virtual ~WinHttpHandle();
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;

  HINTERNET Handle() const { return m_hHandle.get(); }
  int32_t LastStatus() const { return m_iStatus; }

 protected:
  void CloseHandleNow();

  unique_hinternet_winhttp m_hHandle;
  std::atomic<int32_t> m_iStatus{Status::kOk};

  friend class CWinHttpFactory;
};

class WinHttpSession : public WinHttpHandle {};
class WinHttpConnection : public WinHttpHandle {};

// A POST request whose WinHTTP notifications are dispatched to T's
// overrides (T derives from WinHttpRequest<T>). The destructor closes the
// handle and waits, without a time limit, for WinHTTP's HANDLE_CLOSING
// notification: after it returns no callback can reach the object.
template <typename T>
class WinHttpRequest : public WinHttpHandle {
 public:
  static constexpr DWORD kReadBufferSize = 8192;

  WinHttpRequest() = default;
  ~WinHttpRequest() override;

  // Opens the POST request on `connection` and installs the status
  // callback. A request object is initialized once.
  int32_t Initialize(HINTERNET connection, const std::wstring& uri, uint32_t flags);
  // Sends the request declaring RequestBodyLength() as its length (WinHTTP
  // makes it the Content-Length unless a header did); OnWriteData then
  // writes exactly that much.
  int32_t SendRequest();
  int32_t SetCredentials(const std::wstring& userName, const std::wstring& password);
  int32_t AddRequestHeaders(const std::wstring& headers, DWORD modifiers);

  // Stores one piece of the body; a negative status (a piece that could not
  // be stored) ends the request with that status and nothing more is read.
  virtual int32_t OnReadComplete(const void* data, DWORD count);
  virtual void OnResponseComplete(int32_t status);
  virtual void OnHttpStatusCode(DWORD code);
  virtual void OnContentLength(DWORD length);
  virtual int32_t OnWriteData(DWORD bytesWritten);
  // The body OnWriteData will write; none by default.
  virtual DWORD RequestBodyLength() const { return 0; }

 protected:
  // Closes the request handle and waits, without a time limit, until WinHTTP
  // has reported HANDLE_CLOSING. A derived class calls it first thing in its
  // destructor, so no late notification reaches a half-destroyed object;
  // calling it again does nothing.
  void CloseAndWaitForCallbacks();

 private:
  static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD code, LPVOID information,
                                      DWORD length);
  int32_t OnCallback(DWORD code, LPVOID information, DWORD length);
  int32_t StartRead();

  // Guards m_bCallbackRegistered only.
  std::mutex m_callbackLock;
  std::condition_variable m_callbackCondition;
  bool m_bCallbackRegistered = false;
  ByteArray m_readBuffer;
  uint32_t m_uiOpenFlags = 0;
};

// Collects the response in memory; SendRequestWithTimeouts blocks until the
// request has ended. One object serves one request.
class WaitableWinHttpRequest : public WinHttpRequest<WaitableWinHttpRequest> {
 public:
  WaitableWinHttpRequest() = default;
  ~WaitableWinHttpRequest() override;

  void SetRequestData(const std::string& data);
  // Sends and waits for the end; the status the completing notification
  // left (0 on success).
  int32_t SendRequestWithTimeouts();

  // Valid after SendRequestWithTimeouts has returned.
  DWORD HttpStatusCode() const { return m_dwHttpStatusCode; }
  const std::string& ResponseBody() const { return m_strResponse; }

  int32_t OnReadComplete(const void* data, DWORD count) override;
  void OnResponseComplete(int32_t status) override;
  void OnHttpStatusCode(DWORD code) override;
  int32_t OnWriteData(DWORD bytesWritten) override;
  DWORD RequestBodyLength() const override;

 private:
  DWORD m_dwHttpStatusCode = 0;
  std::string m_strResponse;
  // Guard m_bRequestComplete and m_iCompletionStatus (the request's status
  // when it ended: later notifications may not change the answer).
  bool m_bRequestComplete = false;
  int32_t m_iCompletionStatus = 0;
  std::mutex m_completionLock;
  std::condition_variable m_completionCondition;
  std::string m_strRequestData;
  uint64_t m_ullBytesWritten = 0;
};

class CWinHttpFactory {
 public:
  // accessType: WINHTTP_ACCESS_TYPE_NO_PROXY (1) or _NAMED_PROXY (3).
  static int32_t CreateSession(boost::shared_ptr<WinHttpSession>& session, DWORD accessType,
                               const wchar_t* proxy);
  static int32_t CreateConnection(const boost::shared_ptr<WinHttpSession>& session,
                                  boost::shared_ptr<WinHttpConnection>& connection,
                                  const std::wstring& serverAddress, uint32_t port);
  static int32_t CreateRequest(const boost::shared_ptr<WinHttpConnection>& connection,
                               boost::shared_ptr<WaitableWinHttpRequest>& request, const std::wstring& uri,
                               uint32_t flags);
};

// One blocking POST to one URL.
class CSimpleHttpRequest {
 public:
  explicit CSimpleHttpRequest(const HttpRequest& url);
  virtual ~CSimpleHttpRequest();

  bool Connect();
  // True when the request was sent, answered with 200 and read whole.
  bool Post(const std::string& data);

  std::wstring m_wstrHeaders;
  std::wstring m_wstrUserName;
  std::wstring m_wstrPassword;

  const boost::shared_ptr<WaitableWinHttpRequest>& Request() const { return m_pRequest; }

 private:
  HttpRequest m_url;
  boost::shared_ptr<WinHttpSession> m_pSession;
  boost::shared_ptr<WinHttpConnection> m_pConnection;
  boost::shared_ptr<WaitableWinHttpRequest> m_pRequest;
};

}  // namespace Network
}  // namespace CvCommon
