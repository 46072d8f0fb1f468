#include "Tessaly/BrokerClient.h"

#include <objbase.h>
#include <oleauto.h>
#include <shlwapi.h>

#include <mutex>
#include <new>

#include "BrokerInterface/TessalyBroker.h"
#include "CvCommon/UniqueHandle.h"

namespace Tessaly {

namespace {

// CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER.
constexpr DWORD kBrokerContext = 0x40004;

// The two version records, requested on first use (their size fields mark
// them as requested), and the error of a failed request.
OSVERSIONINFOW g_osVersion = {};
OSVERSIONINFOEXW g_osVersionEx = {};
DWORD g_dwVersionError = 0;
std::once_flag g_versionOnce;

// Fills both records; false (error kept) when a request fails.
bool RequestVersionRecords() {
  static_assert(sizeof(OSVERSIONINFOW) == 276, "plain version record");
  static_assert(sizeof(OSVERSIONINFOEXW) == 284, "extended version record");
  g_osVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  if (!::GetVersionExW(&g_osVersion)) {
    g_dwVersionError = ::GetLastError();
    return false;
  }
  g_osVersionEx.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&g_osVersionEx))) {
    g_dwVersionError = ::GetLastError();
    return false;
  }
  return true;
}

bool ComputeInternetExplorerHost() {
  wchar_t image[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, image, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  return ::_wcsicmp(::PathFindFileNameW(image), L"iexplore.exe") == 0;
}

// Windows 6.2 (8) and later, from the plain record.
bool IsWindows8OrLaterVersion(const OSVERSIONINFOW& version) {
  return (version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion > 6) ||
         (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

}  // namespace

bool IsWindows8OrLater() {
  // Once per process: callers that arrive during the requests wait for them,
  // so nobody reads a half-filled record. The call whose request failed
  // answers false; later calls read what the records hold (an empty plain
  // record compares as false).
  bool bFailedNow = false;
  std::call_once(g_versionOnce, [&bFailedNow] { bFailedNow = !RequestVersionRecords(); });
  return !bFailedNow && IsWindows8OrLaterVersion(g_osVersion);
}

DWORD BrokerVersionError() {
  IsWindows8OrLater();
  return g_dwVersionError;
}

bool IsInternetExplorerHost() {
  static const bool s_bIsInternetExplorer = ComputeInternetExplorerHost();
  return s_bIsInternetExplorer;
}

bool IsBrokerMode() { return IsWindows8OrLater() && IsInternetExplorerHost(); }

HRESULT CallBroker(const ATL::CStringW& libraryPath, const ATL::CStringW& request, ATL::CStringW& reply) {
  CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));

  CvCommon::unique_com<ITessalyBroker> broker;
  HRESULT hr = ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                  broker.put_void());
  if (FAILED(hr)) return hr;
  if (!broker) return E_NOINTERFACE;

  CvCommon::unique_bstr path(::SysAllocString(libraryPath.GetString()));
  CvCommon::unique_bstr text(::SysAllocString(request.GetString()));
  if (!path || !text) return E_OUTOFMEMORY;

  // The reply is this process's copy (COM marshals it out of the broker):
  // it is ours to free, after it went back through slot 8.
  CvCommon::unique_bstr answer;
  hr = broker->DispatchMsg(path.get(), text.get(), answer.put());
  if (FAILED(hr) || !answer) return hr;

  bool bCopied = true;
  try {
    reply = ATL::CStringW(answer.get());
  } catch (const std::bad_alloc&) {
    bCopied = false;
  }
  hr = broker->ReleaseMem(answer.get());
  return bCopied ? hr : E_OUTOFMEMORY;
}

}  // namespace Tessaly
