// The host's proxy and connectivity exports (Tessaly/Proxy.h) and the proxy
// discovery behind them (ProxyResolver.h).
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <cwchar>

#include "CvCommon/DebugLog.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueWinHttp.h"
#include "ProxyResolver.h"
#include "Tessaly/Proxy.h"

namespace Tessaly {

namespace {

using CvCommon::LogLevel::kError;
using CvCommon::LogLevel::kInfo;
using CvCommon::unique_hglobal;
using CvCommon::unique_hinternet_winhttp;

// The size of the buffer EvaluateFilePac writes its answer into; the widened answer is also cut to
// this many characters.
constexpr size_t kMaxPacAnswer = 1023;

// Copies at most `limit` characters and stops at the first NUL; null gives an empty string.
std::wstring Cut(const wchar_t* text, size_t limit) {
  if (text == nullptr) return std::wstring();
  return std::wstring(text, wcsnlen(text, limit));
}

// Known error codes are logged by name and any other code as a number; nothing else depends on
// which branch is taken.
void LogIEConfigError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: CV_TRACE(kError, L"ERROR_FILE_NOT_FOUND"); break;
    case ERROR_NOT_ENOUGH_MEMORY: CV_TRACE(kError, L"ERROR_NOT_ENOUGH_MEMORY"); break;
    case ERROR_WINHTTP_INTERNAL_ERROR: CV_TRACE(kError, L"ERROR_WINHTTP_INTERNAL_ERROR"); break;
    default: CV_TRACE(kError, L"Error %d", error); break;
  }
}

void LogGetProxyForUrlError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_INVALID_URL: CV_TRACE(kError, L"ERROR_WINHTTP_INVALID_URL"); break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: CV_TRACE(kError, L"ERROR_WINHTTP_UNRECOGNIZED_SCHEME"); break;
    case ERROR_WINHTTP_LOGIN_FAILURE: CV_TRACE(kError, L"ERROR_WINHTTP_LOGIN_FAILURE"); break;
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: CV_TRACE(kError, L"ERROR_WINHTTP_INCORRECT_HANDLE_TYPE"); break;
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: CV_TRACE(kError, L"ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"); break;
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: CV_TRACE(kError, L"ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"); break;
    case ERROR_WINHTTP_AUTODETECTION_FAILED: CV_TRACE(kError, L"ERROR_WINHTTP_AUTODETECTION_FAILED"); break;
    default: CV_TRACE(kError, L"WinHttpGetProxyForUrl() Error %d", error); break;
  }
}

// The strings of a WINHTTP_PROXY_INFO, freed with their owner.
struct ProxyInfo {
  WINHTTP_PROXY_INFO info = {};
  ~ProxyInfo() { Free(); }
  // Both strings pass to owners that free them at the end of this call, and `info` is zeroed so
  // the destructor after an explicit Free frees nothing twice. It must run before `info` is reused
  // for another query, as the retry loop does.
  void Free() {
    unique_hglobal proxy(info.lpszProxy);
    unique_hglobal bypass(info.lpszProxyBypass);
    info = WINHTTP_PROXY_INFO();
  }
};

// Converts with the thread's ANSI code page; `text` must not be null because wcslen reads it.
std::string ToAnsi(const wchar_t* text) {
  std::string narrow;
  CvCommon::String::WideToMultiByte(text, wcslen(text), CP_THREAD_ACP, narrow);
  return narrow;
}

// Only the listed WinHTTP errors are logged, at info level and with the URL; any other code
// returns silently.
void LogSendFailure(DWORD error, const wchar_t* url) {
  const wchar_t* format = nullptr;
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: format = L"Connection timeout while connecting URL %s"; break;
    case ERROR_WINHTTP_INTERNAL_ERROR: format = L"Internal error while connecting URL %s"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: format = L"host name could not be resolved while connecting URL %s"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: format = L"Connection shutdown while connecting URL %s"; break;
    case ERROR_WINHTTP_LOGIN_FAILURE: format = L"Login failure while connecting URL %s"; break;
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: format = L"Incorrect handle state while connecting URL %s"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: format = L"Could not connect URL %s"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: format = L"Connection error while connecting URL %s"; break;
    default: return;
  }
  CV_TRACE(kInfo, format, url);
}

}  // namespace

// Sources are tried in order: the user's fixed proxy, then a file PAC evaluated here, then WinHTTP
// with the PAC URL or auto-detection. The result is 0 only for an empty URL or a session that will
// not open; a direct connection returns 1 with `proxy` empty.
DWORD ResolveProxyForUrl(const wchar_t* url, std::wstring& proxy) {
  proxy.clear();
  if (url == nullptr || *url == L'\0') return 0;
  unique_hinternet_winhttp session(
      ::WinHttpOpen(kProxyUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return 0;

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    CV_TRACE(kInfo, L"IE Proxy Auto Detect: %d", config.fAutoDetect);
    CV_TRACE(kInfo, L"IE Proxy Auto Config: %s", config.lpszAutoConfigUrl ? config.lpszAutoConfigUrl : L"(null)");
    CV_TRACE(kInfo, L"IE Proxy Server: %s", config.lpszProxy ? config.lpszProxy : L"(null)");
    CV_TRACE(kInfo, L"IE Proxy By Pass: %s", config.lpszProxyBypass ? config.lpszProxyBypass : L"(null)");
  } else {
    LogIEConfigError(::GetLastError());
    // On failure the struct is reset, so every branch below sees null members and the owners free
    // nothing.
    config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG();
  }
  // The three strings are handed to owners here, so every return below frees them.
  unique_hglobal autoConfigUrl(config.lpszAutoConfigUrl);
  unique_hglobal fixedProxy(config.lpszProxy);
  unique_hglobal bypass(config.lpszProxyBypass);

  if (config.lpszProxy != nullptr && *config.lpszProxy != L'\0') {
    // A fixed proxy such as "host:8080" wins over any PAC or auto-detection and is returned as
    // set, cut to kMaxProxyText.
    proxy = Cut(config.lpszProxy, kMaxProxyText);
    return 1;
  }

  WINHTTP_AUTOPROXY_OPTIONS options = {};
  std::string scriptLocation;
  if (config.lpszAutoConfigUrl != nullptr && *config.lpszAutoConfigUrl != L'\0') {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL | WINHTTP_AUTOPROXY_RUN_INPROCESS;
    options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    if (wcsstr(config.lpszAutoConfigUrl, L"file://") != nullptr) scriptLocation = ToAnsi(config.lpszAutoConfigUrl);
  } else if (config.fAutoDetect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_RUN_INPROCESS;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    // Neither a PAC URL nor auto-detection is set: a direct connection, `proxy` empty, result 1.
    return 1;
  }
  options.fAutoLogonIfChallenged = TRUE;

  if (!scriptLocation.empty()) {
    char answer[kMaxPacAnswer] = {};
    // The local answer is used only when evaluation returns 0 and the answer does not start with
    // DIRECT, in any case. "PROXY p:80" is returned verbatim, while a DIRECT answer or a failed
    // evaluation falls through to WinHTTP with the same options.
    if (EvaluateFilePac(ToAnsi(url).c_str(), scriptLocation.c_str(), answer) == 0 &&
        _strnicmp(answer, "DIRECT", 6) != 0) {
      std::wstring wide;
      CvCommon::String::MultiByteToWide(answer, strlen(answer), wide, nullptr, CP_THREAD_ACP);
      proxy = wide.substr(0, kMaxPacAnswer);
      return 1;
    }
  }

  ProxyInfo answer;
  BOOL found = ::WinHttpGetProxyForUrl(session.get(), url, &options, &answer.info);
  // Runs only with a PAC URL, after a query that succeeded but said no proxy. Up to three more
  // queries are made, each after freeing the previous answer; a failing query ends the loop and is
  // logged below.
  for (int retry = 1; found && options.lpszAutoConfigUrl != nullptr &&
                      answer.info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY && retry <= 3;
       ++retry) {
    answer.Free();
    CV_TRACE(kInfo, L"Retry %d to get PAC proxy", retry);
    found = ::WinHttpGetProxyForUrl(session.get(), url, &options, &answer.info);
  }
  if (found) {
    // Default and named access both copy lpszProxy; no proxy leaves `proxy` empty.
    switch (answer.info.dwAccessType) {
      case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
        CV_TRACE(kInfo, L"WINHTTP_ACCESS_TYPE_DEFAULT_PROXY");
        proxy = Cut(answer.info.lpszProxy, kMaxProxyText);
        break;
      case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
        CV_TRACE(kInfo, L"WINHTTP_ACCESS_TYPE_NAMED_PROXY");
        proxy = Cut(answer.info.lpszProxy, kMaxProxyText);
        break;
      case WINHTTP_ACCESS_TYPE_NO_PROXY:
        CV_TRACE(kInfo, L"WINHTTP_ACCESS_TYPE_NO_PROXY");
        break;
      default:
        break;
    }
  } else {
    LogGetProxyForUrlError(::GetLastError());
  }
  return 1;
}

}  // namespace Tessaly

using namespace Tessaly;

extern "C" BOOL GetIEProxySetting(BYTE* found, std::wstring* host, DWORD* port, const wchar_t* url) {
  // Null output pointers give FALSE before anything is written; after that `found` and `host` are
  // reset, and `port` is written only when a colon is found.
  if (found == nullptr || host == nullptr || port == nullptr) return FALSE;
  try {
    CV_TRACE(kInfo, L"[Enter] GetIEProxySetting()");
    host->clear();
    *found = 0;
    std::wstring proxy;
    ResolveProxyForUrl(url, proxy);
    if (proxy.empty()) {
      CV_TRACE(kInfo, L"[Leave] GetIEProxySetting()");
      return FALSE;
    }

    // Example: "http=p1:8080;https=p2:443" is cut after "http=" to "p1:8080;https=p2:443", then at
    // ';' to "p1:8080", giving host "p1" and port 8080. Without a colon, `found` is still 1 but
    // `host` stays empty.
    std::wstring text = proxy.substr(0, 2091);
    const size_t httpEntry = text.find(L"http=");
    if (httpEntry != std::wstring::npos) {
      text = text.substr(httpEntry + 5);
      text = text.substr(0, text.find(L';'));
    }
    const size_t colon = text.find(L':');
    if (colon != std::wstring::npos) {
      *port = static_cast<DWORD>(wcstol(text.c_str() + colon + 1, nullptr, 10));
      *host = text.substr(0, colon);
    }
    *found = 1;
    CV_TRACE(kInfo, L"[Leave] GetIEProxySetting()");
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

extern "C" BOOL CheckConnection(const wchar_t* url) {
  using CvCommon::LogLevel::kError;
  using CvCommon::LogLevel::kInfo;
  try {
    if (url == nullptr || *url == L'\0') {
      CV_TRACE(kError, L"Parameter error");
      return FALSE;
    }
    std::wstring proxy;
    ResolveProxyForUrl(url, proxy);
    // With a resolved proxy the session uses it by name; otherwise WinHTTP's default proxy setting
    // applies.
    CvCommon::unique_hinternet_winhttp session(
        proxy.empty()
            ? ::WinHttpOpen(kProxyUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0)
            : ::WinHttpOpen(kProxyUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
                            0));
    if (!session) {
      CV_TRACE(kInfo, L"Open HTTP session failed");
      return FALSE;
    }

    // Only a failure the exchange itself reports makes the URL unreachable.
    wchar_t hostName[261] = {};
    wchar_t path[1301] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    // Each length is one below its buffer's size, leaving room for the terminator; a host or path
    // longer than that makes the crack fail, which counts as reachable.
    parts.dwHostNameLength = 260;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 1300;
    if (!::WinHttpCrackUrl(url, 0, 0, &parts)) return TRUE;
    CvCommon::unique_hinternet_winhttp connection(::WinHttpConnect(session.get(), hostName, parts.nPort, 0));
    if (!connection) return TRUE;
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    CvCommon::unique_hinternet_winhttp request(::WinHttpOpenRequest(connection.get(), L"HEAD", path, nullptr,
                                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                                    secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return TRUE;
    if (secure) {
      // Reachability only: nothing but HEAD is sent, so certificate errors
      // do not count.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
        CV_TRACE(kError, L" WinHttpSetOption failed...[%d]", ::GetLastError());
      }
    }
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      LogSendFailure(::GetLastError(), url);
      return FALSE;
    }
    // A send or receive failure is the only network failure that gives FALSE, and only the send
    // failure is logged.
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return FALSE;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      // An unreadable status code still counts as reachable.
      return TRUE;
    }
    CV_TRACE(kInfo, L"URL %s is connected and returned HTTP status code %d", url, status);
    // 200 gives TRUE; 401 and 407 give FALSE. Any other code gives TRUE below 500, so 404 gives
    // TRUE and 503 gives FALSE.
    switch (status) {
      case HTTP_STATUS_OK:
        CV_TRACE(kInfo, L"The resource was successfully retrieved.");
        return TRUE;
      case HTTP_STATUS_DENIED:
        CV_TRACE(kError, L"The server requires authentication.");
        return FALSE;
      case HTTP_STATUS_PROXY_AUTH_REQ:
        CV_TRACE(kError, L"The proxy requires authentication.");
        return FALSE;
      default:
        CV_TRACE(kError, L"Status code %d returned.", status);
        return status < 500 ? TRUE : FALSE;
    }
  } catch (...) {
    return FALSE;
  }
}
