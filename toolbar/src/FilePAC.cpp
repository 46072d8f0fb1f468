// PAC scripts given as file:// locations, run by the system's script engine
// (jsproxy.dll) with our host functions for name resolution.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <urlmon.h>
#include <winhttp.h>

#include <cstring>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Synchronize.h"
#include "CvCommon/UniqueSocket.h"
#include "ProxyResolver.h"

namespace Tessaly {

namespace {

using CvCommon::LogLevel::kError;
using CvCommon::LogLevel::kInfo;

constexpr DWORD kHostBuffer = 254;

// Guards the script engine from its load to its unload: jsproxy keeps the
// script it was initialised with in process-wide state, so two evaluations
// at once would run, or tear down, each other's script. Taken before the
// debug log's locks (the evaluation logs while holding it); nothing else
// nests with it.
CvCommon::Synchronize::CriticalSection g_scriptEngineLock;

bool IsNumericAddress(const char* host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

DWORD CopyAddress(const char* address, LPSTR buffer, LPDWORD size) {
  const DWORD needed = static_cast<DWORD>(strlen(address) + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(buffer, address, needed);
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD ResolveHostName(LPSTR host, LPSTR buffer, LPDWORD size) {
  if (host == nullptr || size == nullptr) return ERROR_WINHTTP_NAME_NOT_RESOLVED;
  if (IsNumericAddress(host)) return CopyAddress(host, buffer, size);

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  CvCommon::unique_addrinfo found;
  const int status = getaddrinfo(host, nullptr, &hints, found.put());
  if (status != 0) return status == EAI_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WINHTTP_NAME_NOT_RESOLVED;
  DWORD result = ERROR_WINHTTP_NAME_NOT_RESOLVED;
  for (addrinfo* entry = found.get(); entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[NI_MAXHOST] = {};
    if (getnameinfo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), text, sizeof(text), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      result = CopyAddress(text, buffer, size);
    }
    break;
  }
  return result;
}

// The four host functions, in the order of the engine's helper table.
class PacHostFunctions {
 public:
  virtual BOOL IsResolvable(LPSTR host) {
    char address[kHostBuffer];
    DWORD size = sizeof(address);
    return ResolveHostName(host, address, &size) == ERROR_SUCCESS;
  }
  virtual DWORD GetIPAddress(LPSTR buffer, LPDWORD size) {
    char name[kHostBuffer] = {};
    if (gethostname(name, sizeof(name)) != 0) return ERROR_WINHTTP_INTERNAL_ERROR;
    return ResolveHostName(name, buffer, size);
  }
  virtual DWORD ResolveHostName(LPSTR host, LPSTR buffer, LPDWORD size) {
    return Tessaly::ResolveHostName(host, buffer, size);
  }
  virtual BOOL IsInNet(LPSTR address, LPSTR network, LPSTR mask) {
    in_addr a, n, m;
    if (!address || !network || !mask || inet_pton(AF_INET, address, &a) != 1 || inet_pton(AF_INET, network, &n) != 1 ||
        inet_pton(AF_INET, mask, &m) != 1) {
      return FALSE;
    }
    return (a.s_addr & m.s_addr) == n.s_addr;
  }
};

// The script engine's entry points (the helper table is PacHostFunctions).
using InitializeFn = BOOL(CALLBACK*)(DWORD, LPSTR, LPSTR, void*, void* scriptBuffer);
using DeInitializeFn = BOOL(CALLBACK*)(LPSTR, DWORD);
using GetProxyInfoFn = BOOL(CALLBACK*)(LPCSTR, DWORD, LPSTR, DWORD, LPSTR*, LPDWORD);

struct WinsockSession {
  bool started;
  WinsockSession() {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (started) WSACleanup();
  }
};

// The host part the script sees: after the first "http://" up to the next
// "/", or the whole URL (at most 255 characters).
std::string ScriptHost(const std::string& url) {
  const size_t scheme = url.find("http://");
  if (scheme == std::string::npos) return url.substr(0, 255);
  const size_t start = scheme + 7;
  const size_t slash = url.find('/', start);
  return url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

}  // namespace

int EvaluateFilePac(const char* url, const char* location, char* result) {
  if (url == nullptr || location == nullptr || result == nullptr) return -1;
  result[0] = '\0';
  WinsockSession winsock;
  if (!winsock.started) return -1;

  // One evaluation at a time in the process; a script that never returns
  // holds the others back, as it holds its own caller.
  CvCommon::Synchronize::SingleLock engineGuard(&g_scriptEngineLock);
  // System folder only: a jsproxy.dll planted beside the host is never used.
  CvCommon::unique_hmodule engine(::LoadLibraryExW(L"jsproxy.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!engine) {
    CV_TRACE(kError, L"Load jsproxy.dll Error");
    return -1;
  }
  auto initialize = reinterpret_cast<InitializeFn>(
      reinterpret_cast<void*>(::GetProcAddress(engine.get(), "InternetInitializeAutoProxyDll")));
  auto deinitialize = reinterpret_cast<DeInitializeFn>(
      reinterpret_cast<void*>(::GetProcAddress(engine.get(), "InternetDeInitializeAutoProxyDll")));
  auto getProxyInfo =
      reinterpret_cast<GetProxyInfoFn>(reinterpret_cast<void*>(::GetProcAddress(engine.get(), "InternetGetProxyInfo")));
  if (!initialize || !deinitialize || !getProxyInfo) {
    CV_TRACE(kError, L"GetProcAddress Error");
    return -1;
  }

  CV_TRACE(kInfo, L"WPAD Location is %S", location);
  char tempFolder[MAX_PATH] = {};
  char script[MAX_PATH] = {};
  if (!::GetTempPathA(MAX_PATH, tempFolder) || !::GetTempFileNameA(tempFolder, "", 0, script)) return -1;
  ::URLDownloadToFileA(nullptr, location, script, 0, nullptr);
  struct TempFile {
    const char* path;
    ~TempFile() { ::DeleteFileA(path); }
  } scriptFile{script};

  PacHostFunctions hostFunctions;
  const BOOL initialized = initialize(0, script, nullptr, &hostFunctions, nullptr);
  if (!initialized) {
    CV_TRACE(kError, L"InternetInitializeAutoProxyDll Function Error");
    return -1;
  }
  CV_TRACE(kInfo, L"InternetInitializeAutoProxyDll Function return: %d", initialized);

  const std::string urlText = std::string(url).substr(0, 1024);
  std::string host = ScriptHost(url);
  char answer[1024] = {};
  char* answerText = answer;
  DWORD answerLength = sizeof(answer);
  if (!getProxyInfo(urlText.c_str(), static_cast<DWORD>(urlText.size()), &host[0], static_cast<DWORD>(host.size()),
                    &answerText, &answerLength)) {
    CV_TRACE(kError, L"InternetGetProxyInfo Function Error");
    deinitialize(nullptr, 0);
    return -1;
  }
  // Some engines hand back a buffer of their own instead of filling ours.
  CvCommon::unique_hglobal engineAnswer(answerText != answer ? answerText : nullptr);
  if (answerText != nullptr) {
    const size_t length = strnlen(answerText, answerText == answer ? sizeof(answer) : 1022);
    const size_t copied = length < 1022 ? length : 1022;
    memcpy(result, answerText, copied);
    result[copied] = '\0';
  }
  if (!deinitialize(nullptr, 0)) {
    CV_TRACE(kError, L"InternetDeInitializeAutoProxyDll Function Error");
    return -1;
  }
  return 0;
}

}  // namespace Tessaly
