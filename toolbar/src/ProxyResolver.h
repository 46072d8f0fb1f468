// Proxy discovery: the user's IE settings, PAC scripts given as file:// URLs
// (evaluated with the system's script engine) and WinHTTP's own discovery.
#pragma once

#include <windows.h>

#include <string>

namespace Tessaly {

constexpr const wchar_t kProxyUserAgent[] = L"DEZarUdi/11.01158";
constexpr size_t kMaxProxyText = 2048;

// 0 when `url` is null or empty or no WinHTTP session opens, else 1; `proxy`
// gets the proxy text (at most 2048 characters; empty: none found).
DWORD ResolveProxyForUrl(const wchar_t* url, std::wstring& proxy);

// Runs the PAC script at `location` (downloaded to a temporary file) for
// `url`; 0 with the script's answer (at most 1022 characters) in `result`
// (a 1023-byte buffer), -1 on any failure.
int EvaluateFilePac(const char* url, const char* location, char* result);

}  // namespace Tessaly
