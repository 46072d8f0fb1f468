#include "Dispatcher.h"

#include <shlwapi.h>

#include <vector>

#include "BrokerLog.h"
#include "CvCommon/OwnLibraries.h"

namespace Broker {

namespace {

constexpr DWORD kMaxPathLength = 32767;  // the longest path Windows takes

// A client's text for a log line: at most `limit` units, control characters
// shown as "?" (a line break in a path must not start a line of its own).
std::wstring Clip(const wchar_t* text, size_t length, size_t limit = 300) {
  if (!text) return L"(null)";
  std::wstring clipped(text, length < limit ? length : limit);
  for (wchar_t& c : clipped) {
    if (c < L' ') c = L'?';
  }
  if (length > limit) clipped += L"...";
  return clipped;
}

}  // namespace

std::wstring FullPath(const wchar_t* path) {
  if (!path || !*path) return std::wstring();
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length > kMaxPathLength) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring ProgramPath() {
  std::vector<wchar_t> buffer(kMaxPathLength + 1);
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return std::wstring();
  std::vector<wchar_t> longPath(kMaxPathLength + 1);
  const DWORD longLength = ::GetLongPathNameW(buffer.data(), longPath.data(), static_cast<DWORD>(longPath.size()));
  if (longLength == 0 || longLength >= longPath.size()) return FullPath(buffer.data());
  return FullPath(longPath.data());
}

std::wstring InstalledLibraryPath() {
  std::wstring path = ProgramPath();
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  path.resize(slash + 1);
  return path + L"Tessaly.dll";
}

Dispatcher::Dispatcher(std::wstring installedLibrary) : m_wstrInstalledLibrary(std::move(installedLibrary)) {}

bool Dispatcher::IsInstalledLibrary(const wchar_t* requested, size_t length) const {
  // A NUL inside the text would cut it short: what the client meant is not
  // what would be compared.
  const bool bPlain = requested && length > 0 && length <= kMaxPathLength && wcslen(requested) == length;
  if (bPlain && SamePath(FullPath(requested), m_wstrInstalledLibrary)) return true;
  BROKER_LOG(kError) << L"refused library path \"" << Clip(requested, length) << L"\": only "
                     << m_wstrInstalledLibrary << L" is run";
  return false;
}

Dispatcher::~Dispatcher() {
  std::lock_guard<std::mutex> lock(m_loadLock);
  if (!m_library || !m_entries.shutdown) return;
  // Outside the loader lock: the library's report thread may still be
  // sending, and it cannot end while FreeLibrary holds that lock.
  if (!m_entries.shutdown(kShutdownWaitMs)) {
    BROKER_LOG(kWarn) << L"the library's queued reports were not all sent within " << kShutdownWaitMs << L" ms";
  }
}

HRESULT Dispatcher::Load(Entries* entries) {
  std::lock_guard<std::mutex> lock(m_loadLock);
  if (!m_library) {
    // By its full path; what it imports comes from its own folder and the
    // system folder only (it finds the platform's libraries beside itself).
    CvCommon::unique_hmodule library(CvCommon::OwnLibraries::LoadFullPath(m_wstrInstalledLibrary.c_str()));
    if (!library) {
      const DWORD error = ::GetLastError();
      BROKER_LOG(kError) << L"LoadLibrary " << m_wstrInstalledLibrary << L" failed, error " << error;
      return HRESULT_FROM_WIN32(error);
    }
    auto entry = [&library](const char* name) {
      return reinterpret_cast<void*>(::GetProcAddress(library.get(), name));
    };
    Entries loaded;
    loaded.dispatch = reinterpret_cast<DispatchFn>(entry("CvBrowserProxy_DispatchMsg"));
    loaded.release = reinterpret_cast<ReleaseFn>(entry("CvBrowserProxy_ReleaseMem"));
    loaded.setCaller = reinterpret_cast<SetCallerFn>(entry("CvBrowserProxy_SetCallerProcess"));
    loaded.shutdown = reinterpret_cast<ShutdownFn>(entry("CvBrowserProxy_Shutdown"));
    if (!loaded.dispatch || !loaded.release) {
      BROKER_LOG(kError) << m_wstrInstalledLibrary << L" does not export the dispatcher";
      return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    m_library = std::move(library);
    m_entries = loaded;
    BROKER_LOG(kInfo) << L"loaded " << m_wstrInstalledLibrary;
  }
  *entries = m_entries;
  return S_OK;
}

HRESULT Dispatcher::Dispatch(const wchar_t* request, DWORD caller, BSTR* reply) {
  *reply = nullptr;
  Entries entries;
  const HRESULT loaded = Load(&entries);
  if (FAILED(loaded)) return loaded;

  // The caller is named for this thread and this request only.
  if (entries.setCaller) entries.setCaller(caller);
  wchar_t* text = nullptr;
  const int handled = entries.dispatch(request, &text);
  if (entries.setCaller) entries.setCaller(0);
  HRESULT hr = handled ? S_OK : S_FALSE;
  if (text) {
    *reply = ::SysAllocString(text);
    if (!*reply) hr = E_OUTOFMEMORY;
    entries.release(text);
  }
  return hr;
}

}  // namespace Broker
