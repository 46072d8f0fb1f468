// Exports of Tessaly.dll for its host: the proxy that the current user's
// Internet Explorer settings apply to a URL, and a reachability check.
// Both run synchronously on the caller's thread and keep no state.
#pragma once

#include <windows.h>

#include <string>

extern "C" {
// Non-zero, *found = 1, when a proxy was found for `url`: *host and (when the
// proxy text has one) *port are filled in. 0 with *found = 0 and *host empty
// otherwise (*port untouched). The string argument ties the caller to this
// library's standard-library layout.
BOOL GetIEProxySetting(BYTE* found, std::wstring* host, DWORD* port, const wchar_t* url);

// Non-zero when `url` answers a HEAD request (through the user's proxy)
// with a status below 500 other than 401 and 407.
BOOL CheckConnection(const wchar_t* url);
}

using PFN_GetIEProxySetting = BOOL (*)(BYTE*, std::wstring*, DWORD*, const wchar_t*);
using PFN_CheckConnection = BOOL (*)(const wchar_t*);
