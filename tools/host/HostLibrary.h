// How the host loads Tessaly.dll: as an add-on does, with a plain
// LoadLibraryW, and always of a full path (a path given relative on the
// command line is made full against the current folder first), so a bare
// name never goes through the search path.
#pragma once

#include <windows.h>

#include <string>

// The library at `path` made full; null (last error set) when it cannot be
// loaded or `path` cannot be made full.
inline HMODULE LoadLibraryByFullPath(const std::wstring& path) {
  const DWORD needed = path.empty() ? 0 : ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (written == 0 || written >= needed) return nullptr;
  full.resize(written);
  return ::LoadLibraryW(full.c_str());
}
