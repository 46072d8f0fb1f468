// The toolbar library as the broker runs it: which path a client may name,
// loading it once, and one request through its dispatcher.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "CvCommon/UniqueHandle.h"

namespace Broker {

// The longest request text the broker takes, in UTF-16 units (2 MiB of
// text). Requests are JSON messages of a few hundred units; the bound keeps
// a low-rights client from making the dispatcher parse and copy gigabytes.
constexpr UINT kMaxRequestLength = 1u << 20;

// The full form of `path`: "." and ".." resolved, "/" read as "\", trailing
// dots and spaces of the last part dropped (GetFullPathNameW). Text work
// only: the file system is never asked, since the path may come from a
// low-rights client (and could name a remote share). Empty on failure.
std::wstring FullPath(const wchar_t* path);

// True when two full paths name the same file: equal without regard to case.
bool SamePath(const std::wstring& a, const std::wstring& b);

// The installed Tessaly.dll: the one in the broker program's own folder.
// Loaded on the first request and kept until the broker exits. Any thread.
class Dispatcher {
 public:
  // `installedLibrary`: the library's full path (see InstalledLibraryPath).
  explicit Dispatcher(std::wstring installedLibrary);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const std::wstring& InstalledLibrary() const { return m_wstrInstalledLibrary; }

  // True when `requested` (as a client sent it) names the installed library
  // after full-path normalisation, without regard to case.
  bool IsInstalledLibrary(const wchar_t* requested, size_t length) const;

  // Lets the library send what it still has queued (its reports, waiting
  // at most kShutdownWaitMs) before it is freed with this object.
  ~Dispatcher();

  // Runs `request` of process `caller` through CvBrowserProxy_DispatchMsg,
  // having named the caller to the library on this thread
  // (CvBrowserProxy_SetCallerProcess, when the library has it). S_OK when
  // the dispatcher handled it, S_FALSE when it answered 0; `reply` (preset
  // to null) receives its reply text, which goes back to
  // CvBrowserProxy_ReleaseMem at once. A failed load is the Win32 error as
  // an HRESULT; the next request tries again.
  HRESULT Dispatch(const wchar_t* request, DWORD caller, BSTR* reply);

  // How long the broker's stop waits for the library's queued reports.
  static constexpr uint32_t kShutdownWaitMs = 30000;

 private:
  using DispatchFn = int (*)(const wchar_t* request, wchar_t** reply);
  using ReleaseFn = bool (*)(wchar_t* reply);
  using SetCallerFn = void (*)(uint32_t processId);
  using ShutdownFn = int (*)(uint32_t waitMs);

  struct Entries {
    DispatchFn dispatch = nullptr;
    ReleaseFn release = nullptr;
    SetCallerFn setCaller = nullptr;  // optional
    ShutdownFn shutdown = nullptr;    // optional
  };

  HRESULT Load(Entries* entries);

  const std::wstring m_wstrInstalledLibrary;
  // Guards the two below; held while loading, never during a request.
  std::mutex m_loadLock;
  CvCommon::unique_hmodule m_library;
  Entries m_entries;
};

// The broker program's own folder + "\Tessaly.dll", in full form with long
// names (the program's own path is asked of the file system once).
std::wstring InstalledLibraryPath();

// The broker program's full path (long names), or empty.
std::wstring ProgramPath();

}  // namespace Broker
