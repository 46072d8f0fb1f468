#include "Tessaly/BrokerClient.h"

#include <objbase.h>
#include <oleauto.h>
#include <shlwapi.h>

#include <cstdint>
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

namespace {

// How long the process keeps its broker object after its last call. While
// it is kept, the broker does not stop for being idle.
constexpr DWORD kKeepBrokerMs = 30000;

// Results that say the broker object is gone (its server ended, was killed
// or restarted) and the call never reached it: the object is dropped and the
// call made once more on a new one.
bool NeverReachedBroker(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_SERVER_DIED_DNE ||
         hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE);
}

// Results after which the object cannot be trusted for the next call,
// though this call may have reached the broker (so it is not made again).
bool BrokerObjectBroken(HRESULT hr) {
  return NeverReachedBroker(hr) || hr == RPC_E_SERVER_DIED || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
}

// CoIncrementMTAUsage (Windows 8 and later, so looked up at run time).
using MtaUsageCookie = void*;
using MtaUsageFn = HRESULT(WINAPI*)(MtaUsageCookie*);

// The broker object this process keeps between calls, so a call costs one
// cross-process call rather than an activation. It lives in the process's
// multithreaded apartment, which the first object opens for the rest of the
// process (CoIncrementMTAUsage; it costs no thread), and every call is made
// there: a thread outside COM or in the MTA makes it itself; a thread in a
// single-threaded apartment hands it to a pool thread and waits as COM waits
// in an outgoing call. (A proxy of it taken from the global interface table
// would do for STAs too, but under Wine the table's marshalling of a proxy
// leaves a reference in the broker that is never given back.) It is let go
// from a pool thread, never under the loader lock: by an idle timer after
// kKeepBrokerMs without calls, or when a call found it broken; until then
// the library holds a reference to itself and stays loaded. Without the MTA
// usage function (before Windows 8, where there is no broker mode) every
// call activates, as it always did.
class KeptBroker {
 public:
  // False where objects cannot be kept (no MTA usage function).
  bool Available();
  // The object for a call from the MTA, and the generation it belongs to.
  HRESULT Acquire(CvCommon::unique_com<ITessalyBroker>& broker, uint64_t& generation);
  // Ends a call begun by Acquire; `broken` drops the object of `generation`.
  void Finish(uint64_t generation, bool broken);
  // Lets the object go now (a host that ends), waiting for the idle timer.
  void Release();

 private:
  struct Held {
    ITessalyBroker* broker = nullptr;
    PTP_TIMER timer = nullptr;
    HMODULE self = nullptr;
  };

  HRESULT ActivateLocked();
  static void CALLBACK OnIdle(PTP_CALLBACK_INSTANCE instance, void* context, PTP_TIMER timer);
  // Takes what is held out of the object (the caller lets it go).
  Held DetachLocked();
  // Stops the timer (unless `instance` is its own callback) and lets the
  // object go; the library's reference goes last.
  static void LetGo(Held& held, PTP_CALLBACK_INSTANCE instance);
  static void LetGoOnPool(const Held& held);

  std::mutex m_lock;  // guards the five members below
  Held m_held;
  uint64_t m_generation = 0;
  LONG m_lCalls = 0;  // calls under way on the held object
  ULONGLONG m_lastUse = 0;
  MtaUsageCookie m_mtaUsage = nullptr;  // held for the rest of the process
  std::once_flag m_checked;
  MtaUsageFn m_increment = nullptr;  // set once under m_checked
};

void ArmTimer(PTP_TIMER timer, ULONGLONG waitMs) {
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(waitMs * 10000));
  FILETIME dueTime = {due.LowPart, due.HighPart};
  ::SetThreadpoolTimer(timer, &dueTime, 0, 1000);
}

KeptBroker g_keptBroker;

bool KeptBroker::Available() {
  std::call_once(m_checked, [this] {
    if (HMODULE ole = ::GetModuleHandleW(L"ole32.dll")) {
      m_increment =
          reinterpret_cast<MtaUsageFn>(reinterpret_cast<void*>(::GetProcAddress(ole, "CoIncrementMTAUsage")));
    }
  });
  return m_increment != nullptr;
}

HRESULT KeptBroker::ActivateLocked() {
  if (!m_mtaUsage) {
    const HRESULT hr = m_increment(&m_mtaUsage);
    if (FAILED(hr)) return hr;
  }
  Held held;
  HRESULT hr = ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                  reinterpret_cast<void**>(&held.broker));
  if (SUCCEEDED(hr) && !held.broker) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr) &&
      !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&g_keptBroker),
                            &held.self)) {
    hr = HRESULT_FROM_WIN32(::GetLastError());
  }
  if (SUCCEEDED(hr)) {
    held.timer = ::CreateThreadpoolTimer(OnIdle, this, nullptr);
    if (!held.timer) hr = HRESULT_FROM_WIN32(::GetLastError());
  }
  if (FAILED(hr)) {
    LetGoOnPool(held);
    return hr;
  }
  m_held = held;
  ++m_generation;
  ArmTimer(m_held.timer, kKeepBrokerMs);
  return S_OK;
}

HRESULT KeptBroker::Acquire(CvCommon::unique_com<ITessalyBroker>& broker, uint64_t& generation) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_held.broker) {
    const HRESULT hr = ActivateLocked();
    if (FAILED(hr)) return hr;
  }
  generation = m_generation;
  ++m_lCalls;
  m_lastUse = ::GetTickCount64();
  m_held.broker->AddRef();
  broker.reset(m_held.broker);
  return S_OK;
}

void KeptBroker::Finish(uint64_t generation, bool broken) {
  Held dropped;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (generation != m_generation) return;  // its object was let go meanwhile; the count went with it
    --m_lCalls;
    m_lastUse = ::GetTickCount64();
    if (!broken || !m_held.broker) return;
    dropped = DetachLocked();
  }
  // Released where no call waits for it.
  LetGoOnPool(dropped);
}

KeptBroker::Held KeptBroker::DetachLocked() {
  Held held = m_held;
  m_held = Held();
  ++m_generation;
  m_lCalls = 0;
  return held;
}

void KeptBroker::LetGo(Held& held, PTP_CALLBACK_INSTANCE instance) {
  if (held.timer) {
    ::SetThreadpoolTimer(held.timer, nullptr, 0, 0);
    if (!instance) ::WaitForThreadpoolTimerCallbacks(held.timer, TRUE);
    ::CloseThreadpoolTimer(held.timer);
  }
  if (held.broker) held.broker->Release();
  // The library's own reference: a pool callback cannot free the library
  // its code is in, so it goes when the callback has returned.
  if (held.self) {
    if (instance) {
      ::FreeLibraryWhenCallbackReturns(instance, held.self);
    } else {
      ::FreeLibrary(held.self);
    }
  }
  held = Held();
}

void KeptBroker::LetGoOnPool(const Held& held) {
  if (!held.broker && !held.timer && !held.self) return;
  Held* owned = new (std::nothrow) Held(held);
  auto letGo = [](PTP_CALLBACK_INSTANCE instance, void* context) {
    Held* dropped = static_cast<Held*>(context);
    Held local = *dropped;
    delete dropped;
    LetGo(local, instance);
  };
  if (owned && ::TrySubmitThreadpoolCallback(letGo, owned, nullptr)) return;
  // No pool thread to be had: the object stays with the process rather than
  // being released on a thread it does not belong to.
  delete owned;
}

void CALLBACK KeptBroker::OnIdle(PTP_CALLBACK_INSTANCE instance, void* context, PTP_TIMER timer) {
  auto* kept = static_cast<KeptBroker*>(context);
  Held idle;
  {
    std::lock_guard<std::mutex> guard(kept->m_lock);
    if (kept->m_held.timer != timer) return;  // dropped: whoever dropped it closes the timer
    const ULONGLONG idleMs = ::GetTickCount64() - kept->m_lastUse;
    if (kept->m_lCalls > 0 || idleMs < kKeepBrokerMs) {
      ArmTimer(timer, kept->m_lCalls > 0 ? kKeepBrokerMs : kKeepBrokerMs - idleMs);
      return;
    }
    idle = kept->DetachLocked();
  }
  LetGo(idle, instance);
}

void KeptBroker::Release() {
  Held held;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    held = DetachLocked();
  }
  LetGo(held, nullptr);
}

// One call on `broker`; the reply is copied into `reply`.
HRESULT DispatchOn(ITessalyBroker* broker, const ATL::CStringW& libraryPath, const ATL::CStringW& request,
                   ATL::CStringW& reply) {
  CvCommon::unique_bstr path(::SysAllocString(libraryPath.GetString()));
  CvCommon::unique_bstr text(::SysAllocString(request.GetString()));
  if (!path || !text) return E_OUTOFMEMORY;

  // The reply is this process's copy (COM marshals it out of the broker):
  // it is ours to free, after it went back through slot 8.
  CvCommon::unique_bstr answer;
  HRESULT hr = broker->DispatchMsg(path.get(), text.get(), answer.put());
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

// The call as it was before objects were kept: an activation of its own.
HRESULT CallOnNewObject(const ATL::CStringW& libraryPath, const ATL::CStringW& request, ATL::CStringW& reply) {
  CvCommon::unique_com<ITessalyBroker> broker;
  HRESULT hr = ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                  broker.put_void());
  if (FAILED(hr)) return hr;
  if (!broker) return E_NOINTERFACE;
  return DispatchOn(broker.get(), libraryPath, request, reply);
}

// A call from a thread outside COM or in the MTA, on the kept object.
HRESULT CallInMta(const ATL::CStringW& libraryPath, const ATL::CStringW& request, ATL::CStringW& reply) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    CvCommon::unique_com<ITessalyBroker> broker;
    uint64_t generation = 0;
    HRESULT hr = g_keptBroker.Acquire(broker, generation);
    if (FAILED(hr)) {
      if (attempt == 0 && NeverReachedBroker(hr)) continue;
      return hr;
    }
    hr = DispatchOn(broker.get(), libraryPath, request, reply);
    broker.reset();
    g_keptBroker.Finish(generation, BrokerObjectBroken(hr));
    if (attempt == 0 && NeverReachedBroker(hr)) continue;
    return hr;
  }
  return E_UNEXPECTED;
}

// A call from a single-threaded apartment: made on a pool thread while this
// thread waits the way COM waits in an outgoing call (serving its
// apartment's incoming calls and messages).
HRESULT CallFromSingleThreadedApartment(const ATL::CStringW& libraryPath, const ATL::CStringW& request,
                                        ATL::CStringW& reply) {
  struct Call {
    const ATL::CStringW& libraryPath;
    const ATL::CStringW& request;
    ATL::CStringW& reply;
    HANDLE done;
    HRESULT hr;
  };
  CvCommon::unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return HRESULT_FROM_WIN32(::GetLastError());
  Call call = {libraryPath, request, reply, done.get(), E_UNEXPECTED};
  auto run = [](PTP_CALLBACK_INSTANCE instance, void* context) {
    auto* work = static_cast<Call*>(context);
    work->hr = CallInMta(work->libraryPath, work->request, work->reply);
    // Set by the pool once the callback has returned, so nothing of this
    // call is touched after the caller goes on.
    ::SetEventWhenCallbackReturns(instance, work->done);
  };
  if (!::TrySubmitThreadpoolCallback(run, &call, nullptr)) return HRESULT_FROM_WIN32(::GetLastError());
  DWORD index = 0;
  HRESULT waited = S_OK;
  do {
    waited = ::CoWaitForMultipleHandles(0, INFINITE, 1, &call.done, &index);
  } while (waited == RPC_S_CALLPENDING);
  if (FAILED(waited)) {
    // Nothing else would keep `call` alive for the pool thread.
    ::WaitForSingleObject(call.done, INFINITE);
  }
  return call.hr;
}

}  // namespace

HRESULT CallBroker(const ATL::CStringW& libraryPath, const ATL::CStringW& request, ATL::CStringW& reply) {
  if (!g_keptBroker.Available()) {
    CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));
    return CallOnNewObject(libraryPath, request, reply);
  }
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA)) {
    return CallFromSingleThreadedApartment(libraryPath, request, reply);
  }
  return CallInMta(libraryPath, request, reply);
}

void ReleaseKeptBroker() { g_keptBroker.Release(); }

}  // namespace Tessaly
