#include "URLRedirectTranslate.h"

#include <windows.h>
#include <wininet.h>

#include <cwchar>
#include <cwctype>

#include "CvCommon/DebugLog.h"
#include "CvCommon/HttpUrl.h"
#include "CvCommon/UniqueWinInet.h"
#include "Module.h"
#include "ToolbarRegistry.h"

namespace Tessaly {

namespace {

using CvCommon::unique_hinternet_wininet;

constexpr wchar_t kAgent[] = L"ShortLinkTranslate";

// A header as text; false when it is absent. With HTTP_QUERY_CUSTOM,
// `text` names the header on the way in.
bool QueryText(HINTERNET request, DWORD what, std::wstring& text) {
  const std::wstring name = text;
  DWORD bytes = 256 * sizeof(wchar_t);
  for (int attempt = 0; attempt < 8; ++attempt) {
    text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    if (what == HTTP_QUERY_CUSTOM) text.replace(0, name.size(), name);
    DWORD size = bytes;
    if (::HttpQueryInfoW(request, what, &text[0], &size, nullptr)) {
      text.resize(size / sizeof(wchar_t));
      return true;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= bytes) return false;
    bytes = size;
  }
  return false;
}

// "host[:port]" to a host name and port (the scheme's port without one).
void SplitHostPort(const std::wstring& hostPart, INTERNET_PORT defaultPort, std::wstring& host,
                   INTERNET_PORT& port) {
  host = hostPart;
  port = defaultPort;
  const size_t close = hostPart.rfind(L']');  // an IPv6 literal keeps its colons
  const size_t colon = hostPart.rfind(L':');
  if (colon == std::wstring::npos || (close != std::wstring::npos && colon < close)) return;
  const std::wstring digits = hostPart.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return;
  unsigned long value = 0;
  for (wchar_t c : digits) {
    if (!iswdigit(c)) return;
    value = value * 10 + static_cast<unsigned long>(c - L'0');
  }
  if (value == 0 || value > 65535) return;
  host = hostPart.substr(0, colon);
  port = static_cast<INTERNET_PORT>(value);
}

// Whether `text` begins with `prefix`, ASCII letters compared without case.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  const size_t length = wcslen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// WinINet waits for ever on a server that accepts and stays silent, and a
// rating thread must end: every phase of a hop gets the toolbar's time-out.
// They are set on the request handle: Wine's WinINet ignores send and
// receive time-outs set on the internet session.
void SetHopTimeouts(HINTERNET request) {
  DWORD milliseconds = ReadToolbarDword(kHopTimeoutValue, kDefaultHopTimeoutMs);
  if (milliseconds == 0) milliseconds = kDefaultHopTimeoutMs;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    if (!::InternetSetOptionW(request, option, &milliseconds, sizeof(milliseconds))) {
      CV_LOG_STREAM(kLogModule, kWarn) << L"Short-URL hop time-out " << option << L" not set, error "
                                       << ::GetLastError();
    }
  }
}

// WinINet takes host names in ASCII: an internationalised name goes out in
// its IDNA form ("bücher.example" as "xn--bcher-kva.example"). False when
// the name has none.
bool ToAsciiHost(std::wstring& host) {
  bool ascii = true;
  for (wchar_t c : host) ascii = ascii && c < 0x80;
  if (ascii) return true;
  const int needed = ::IdnToAscii(0, host.c_str(), static_cast<int>(host.size()), nullptr, 0);
  if (needed <= 0) return false;
  std::wstring converted(static_cast<size_t>(needed), L'\0');
  const int written = ::IdnToAscii(0, host.c_str(), static_cast<int>(host.size()), &converted[0], needed);
  if (written <= 0) return false;
  converted.resize(static_cast<size_t>(written));
  host = converted;
  return true;
}

}  // namespace

int URLRedirectTranslate(std::wstring& url) {
  if (url.size() >= kRedirectBufferChars) return kRedirectUrlTooLong;

  unique_hinternet_wininet session(::InternetOpenW(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) return kRedirectNoSession;

  // Patterns match short links without regard to case, so the scheme is
  // read the same way: "HTTPS://" must not go out over plain HTTP.
  std::wstring rest = url;
  INTERNET_PORT defaultPort = INTERNET_DEFAULT_HTTP_PORT;
  DWORD flags = INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (StartsWithNoCase(rest, L"https://")) {
    rest.erase(0, 8);
    defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    flags |= INTERNET_FLAG_SECURE;
  } else if (StartsWithNoCase(rest, L"http://")) {
    rest.erase(0, 7);
  }
  const size_t slash = rest.find(L'/');
  const std::wstring hostPart = rest.substr(0, slash);
  const std::wstring path = slash == std::wstring::npos ? std::wstring() : rest.substr(slash + 1);
  std::wstring host;
  INTERNET_PORT port;
  SplitHostPort(hostPart, defaultPort, host, port);
  if (!ToAsciiHost(host)) {
    CV_LOG_STREAM(kLogModule, kWarn) << L"Host " << host << L" has no ASCII (IDNA) form";
    return kRedirectConnectFailed;
  }

  unique_hinternet_wininet connection(
      ::InternetConnectW(session.get(), host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return kRedirectConnectFailed;
  unique_hinternet_wininet request(
      ::HttpOpenRequestW(connection.get(), nullptr, path.c_str(), nullptr, nullptr, nullptr, flags, 0));
  if (!request) return kRedirectRequestFailed;
  SetHopTimeouts(request.get());
  if (!::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) return kRedirectUnavailable;

  std::wstring status;
  if (!QueryText(request.get(), HTTP_QUERY_STATUS_CODE, status)) return kRedirectNoStatus;

  if (status == L"301" || status == L"302" || status == L"303") {
    std::wstring location;
    if (!QueryText(request.get(), HTTP_QUERY_LOCATION, location)) return kRedirectNoLocation;
    // A relative target ("/final") names a place on the server asked, so it
    // is made absolute against the URL this hop requested; one with a
    // scheme stays as the server wrote it.
    const std::wstring requested =
        std::wstring((flags & INTERNET_FLAG_SECURE) ? L"https://" : L"http://") + hostPart + L"/" + path;
    location = CvCommon::Network::ResolveUrlReference(requested, location);
    if (location.size() >= kRedirectBufferChars) return kRedirectNoLocation;
    url = location;
    return kRedirected;
  }
  if (status == L"200") {
    // Read by name: Wine's WinINet does not know HTTP_QUERY_REFRESH.
    std::wstring refresh = L"Refresh";
    if (!QueryText(request.get(), HTTP_QUERY_CUSTOM, refresh)) return kNotRedirected;
    const size_t marker = refresh.find(L"URL=");
    if (marker == std::wstring::npos) return kRedirectNoRefreshUrl;
    const std::wstring target = refresh.substr(marker + 4);
    if (target.size() >= kRedirectBufferChars) return kRedirectNoRefreshUrl;
    url = target;
    return kNotRedirected;
  }
  if (status == L"503") return kRedirectUnavailable;
  CV_LOG_STREAM(kLogModule, kWarn) << L"Not valid url, wstrTemp=" << status;
  return kRedirectOtherStatus;
}

}  // namespace Tessaly
