#include "BrokerServer.h"

#include <objbase.h>
#include <oleauto.h>
#include <rpc.h>
#include <rpcdcep.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "BrokerInterface/TessalyBroker.h"
#include "BrokerInterface/TypeInfoDispatch.h"
#include "BrokerLog.h"
#include "CvCommon/ExitDeadline.h"
#include "CvCommon/FairTurns.h"
#include "CvCommon/UniqueHandle.h"
#include "Dispatcher.h"
#include "PipeServer.h"
#include "Registration.h"

namespace Broker {

namespace {

// The objects alive (and server locks held) and a count of every object ever
// made; the main thread waits on them for an idle period.
class Lifetime {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_lObjects;
    ++m_uiGeneration;
    m_changed.notify_all();
  }
  void Remove() {
    std::lock_guard<std::mutex> lock(m_lock);
    --m_lObjects;
    m_changed.notify_all();
  }

  // Returns once no object has lived for `idleMs` (for `firstMs` before the
  // first object came). While objects live, `sweep` runs every `sweepMs`,
  // without the lock.
  template <typename Sweep>
  void WaitIdle(DWORD idleMs, DWORD firstMs, DWORD sweepMs, Sweep sweep) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      while (m_lObjects != 0) {
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(sweepMs), [this] { return m_lObjects == 0; })) {
          lock.unlock();
          sweep();
          lock.lock();
        }
      }
      const uint64_t generation = m_uiGeneration;
      const DWORD waitMs = generation == 0 && firstMs > idleMs ? firstMs : idleMs;
      if (!m_changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [&] { return m_lObjects > 0 || m_uiGeneration != generation; })) {
        return;
      }
    }
  }

 private:
  std::mutex m_lock;  // guards the two counts
  std::condition_variable m_changed;
  LONG m_lObjects = 0;
  uint64_t m_uiGeneration = 0;
};

constexpr CvCommon::FairTurns::Limits kTurnLimits = {kMaxConcurrentRequests, kMaxRequestsPerProcess, kSharedRequests,
                                                     kMaxWaitingPerProcess, kMaxWaiting};

class BrokerObject;

// The broker objects clients hold, so that the server can let go of those
// whose holder has ended. Windows' COM notices a dead client by pinging and
// drops its references; Wine's never does, so without this one client
// process that ended holding an object would keep the server for ever.
class Holders {
 public:
  void Add(BrokerObject* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_objects.push_back(object);
  }
  void Remove(BrokerObject* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& held : m_objects) {
      if (held == object) {
        held = m_objects.back();
        m_objects.pop_back();
        return;
      }
    }
  }
  // Disconnects every object whose holder process has ended and that runs no
  // call: COM drops the references the dead client's stubs held.
  void DisconnectOrphans();

 private:
  std::mutex m_lock;  // guards m_objects; taken before an object's own
  std::vector<BrokerObject*> m_objects;
};

// What the class object and every broker object share.
struct Shared {
  explicit Shared(Dispatcher& d) : dispatcher(d), turns(kTurnLimits) {}
  Dispatcher& dispatcher;
  Lifetime lifetime;
  Holders holders;
  CvCommon::FairTurns turns;  // turns at the dispatcher, by calling process
  CvCommon::unique_com<ITypeInfo> typeInfo;  // for IDispatch; null when the type library would not load
  PipeServer* pipe = nullptr;  // set before the class is registered when the pipe proxy is installed
};

// Stands for every caller whose process is not known: they count as one
// process. No process has this id (Windows' ids are multiples of 4).
constexpr DWORD kUnknownCaller = 0xFFFFFFFF;

// The process of the client whose call this thread runs, as the RPC layer
// knows it from the call's local connection. Wine 8 gives a server no call
// context (CoGetCallContext answers RPC_E_CALL_COMPLETE), but names the
// caller this way on the thread that runs the call.
DWORD CallerProcessId() {
  unsigned long processId = 0;
  if (::I_RpcBindingInqLocalClientPID(nullptr, &processId) != RPC_S_OK || processId == 0) return kUnknownCaller;
  return processId;
}

// Whether `processId` is known to run 64-bit code as this program does (no
// WOW64).
bool IsNative64BitProcess(DWORD processId) {
  if (processId == kUnknownCaller) return false;
  CvCommon::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  BOOL bWow64 = TRUE;
  return process && ::IsWow64Process(process.get(), &bWow64) && !bWow64;
}

// One turn at the dispatcher for `caller`, taken for the length of a request.
class Turn {
 public:
  Turn(CvCommon::FairTurns& turns, DWORD caller)
      : m_turns(turns), m_caller(caller), m_outcome(turns.Take(caller, std::chrono::milliseconds(kTurnWaitMs))) {}
  ~Turn() {
    if (m_outcome == CvCommon::FairTurns::Outcome::kTaken) m_turns.Release(m_caller);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  CvCommon::FairTurns::Outcome Outcome() const { return m_outcome; }

 private:
  CvCommon::FairTurns& m_turns;
  const DWORD m_caller;
  const CvCommon::FairTurns::Outcome m_outcome;
};

// A broker object. Marshalled to a client process where the pipe proxy is
// installed, it hands the client the proxy (custom marshalling: IMarshal)
// and serves its requests over the pipe; otherwise, and for every other
// kind of marshalling, COM's standard marshalling carries its calls.
class BrokerObject final : public BrokerInterface::TypeInfoDispatch<BrokerObject>, public IMarshal, public PipeTarget {
 public:
  // `counted`: the object keeps the server from its idle stop, and is let go
  // when its holder has ended.
  explicit BrokerObject(Shared& shared, bool counted = true) : m_shared(shared), m_bCounted(counted) {
    if (!m_bCounted) return;
    m_shared.lifetime.Add();
    m_shared.holders.Add(this);
  }
  ~BrokerObject() {
    if (!m_bCounted) return;
    m_shared.holders.Remove(this);
    m_shared.lifetime.Remove();
  }

  // The process that made or last called the object (the one whose call this
  // thread runs); an unknown caller changes nothing.
  void NoteHolder(DWORD caller) {
    if (!m_bCounted || caller == kUnknownCaller) return;
    std::lock_guard<std::mutex> guard(m_holderLock);
    if (caller == m_dwHolder) return;
    m_holder.reset(::OpenProcess(SYNCHRONIZE, FALSE, caller));
    m_dwHolder = m_holder ? caller : kUnknownCaller;
  }

  // Set once, before the object is handed out: it marshals itself to
  // client processes as the pipe proxy.
  void OfferPipe() { m_bPipe = m_bCounted && m_shared.pipe; }

  // True when the holder is known to have ended and no call runs; the object
  // then gains a reference for the caller (never one that is already going).
  bool TakeIfOrphaned() {
    if (m_lCalls.load() != 0) return false;
    {
      std::lock_guard<std::mutex> guard(m_holderLock);
      if (!m_holder || ::WaitForSingleObject(m_holder.get(), 0) != WAIT_OBJECT_0) return false;
    }
    ULONG refs = m_ulRefs.load();
    while (refs != 0) {
      if (m_ulRefs.compare_exchange_weak(refs, refs + 1)) return true;
    }
    return false;
  }
  BrokerObject(const BrokerObject&) = delete;
  BrokerObject& operator=(const BrokerObject&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_ITessalyBroker)) {
      *object = static_cast<ITessalyBroker*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(riid, IID_IMarshal) && m_bPipe) {
      *object = static_cast<IMarshal*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_ulRefs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --m_ulRefs;
    if (refs == 0) delete this;
    return refs;
  }

  // IDispatch (TypeInfoDispatch), from the type library embedded in the program.
  ITypeInfo* BrokerTypeInfo() { return m_shared.typeInfo.get(); }

  // ITessalyBroker
  HRESULT STDMETHODCALLTYPE DispatchMsg(BSTR libraryPath, BSTR request, BSTR* reply) override {
    if (!reply) return E_POINTER;
    *reply = nullptr;
    const DWORD caller = CallerProcessId();
    NoteHolder(caller);
    // A null BSTR is the empty text.
    return RunRequest(libraryPath, ::SysStringLen(libraryPath), request ? request : L"", ::SysStringLen(request),
                      caller, reply);
  }

  // PipeTarget
  void HoldForPipe() override { AddRef(); }
  void LetGoForPipe() override { Release(); }
  HRESULT RunRequest(const wchar_t* path, UINT pathLength, const wchar_t* request, UINT requestLength, DWORD caller,
                     BSTR* reply) override {
    try {
      if (!m_shared.dispatcher.IsInstalledLibrary(path, pathLength)) return E_ACCESSDENIED;
      if (requestLength > kMaxRequestLength) {
        BROKER_LOG(kError) << L"refused a request of " << requestLength << L" characters (limit "
                           << kMaxRequestLength << L")";
        return E_INVALIDARG;
      }
      CallCount counting(m_lCalls);
      Turn turn(m_shared.turns, caller);
      if (turn.Outcome() == CvCommon::FairTurns::Outcome::kRefused) {
        BROKER_LOG(kWarn) << L"process " << caller << L" has too many requests waiting: request refused";
        return RPC_E_SERVERCALL_RETRYLATER;
      }
      if (turn.Outcome() != CvCommon::FairTurns::Outcome::kTaken) {
        BROKER_LOG(kWarn) << L"no turn at the dispatcher within " << kTurnWaitMs << L" ms for process " << caller
                          << L": request refused";
        return RPC_E_SERVERCALL_RETRYLATER;
      }
      return m_shared.dispatcher.Dispatch(request, caller, reply);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  // IMarshal: a client process on this machine gets the pipe proxy; any
  // other marshalling is COM's standard one.
  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD context, void* contextData, DWORD flags,
                                              CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    if (UsesPipe(riid, context, flags)) {
      *clsid = CLSID_TessalyBrokerPipeProxy;
      return S_OK;
    }
    CvCommon::unique_com<IMarshal> standard;
    const HRESULT hr = StandardMarshal(riid, context, contextData, flags, standard);
    return FAILED(hr) ? hr : standard->GetUnmarshalClass(riid, pv, context, contextData, flags, clsid);
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD context, void* contextData, DWORD flags,
                                              DWORD* size) override {
    if (!size) return E_POINTER;
    if (UsesPipe(riid, context, flags)) {
      *size = BrokerPipe::kMarshalDataBytes;
      return S_OK;
    }
    CvCommon::unique_com<IMarshal> standard;
    const HRESULT hr = StandardMarshal(riid, context, contextData, flags, standard);
    return FAILED(hr) ? hr : standard->GetMarshalSizeMax(riid, pv, context, contextData, flags, size);
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD context,
                                             void* contextData, DWORD flags) override {
    if (!stream) return E_POINTER;
    if (UsesPipe(riid, context, flags)) {
      BrokerPipe::MarshalData data;
      HRESULT hr = m_shared.pipe->AddMarshal(this, &data);
      if (FAILED(hr)) return hr;
      // A marshal that does not reach its client is let go unclaimed.
      const std::vector<uint8_t> bytes = BrokerPipe::EncodeMarshalData(data);
      ULONG written = 0;
      hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
      return FAILED(hr) ? hr : written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
    }
    CvCommon::unique_com<IMarshal> standard;
    const HRESULT hr = StandardMarshal(riid, context, contextData, flags, standard);
    return FAILED(hr) ? hr : standard->MarshalInterface(stream, riid, pv, context, contextData, flags);
  }
  // Only the pipe proxy reads (or releases) the pipe's marshal data.
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream*, REFIID, void**) override { return E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return E_UNEXPECTED; }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) override {
    // The pipe's connections end with their client; only stubs of COM's
    // standard marshalling, if it ever made any, are disconnected.
    if (!m_bStandardMarshalled.load()) return S_OK;
    CvCommon::unique_com<IMarshal> standard;
    const HRESULT hr = StandardMarshal(IID_ITessalyBroker, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, standard);
    return FAILED(hr) ? hr : standard->DisconnectObject(reserved);
  }

  // The reply a client holds is its own copy: COM freed the broker's when it
  // carried DispatchMsg's result across, and frees this call's copy when the
  // call returns. The slot confirms the hand-back; nothing is left to free.
  HRESULT STDMETHODCALLTYPE ReleaseMem(BSTR reply) override { return reply ? S_OK : E_INVALIDARG; }

 private:
  bool UsesPipe(REFIID riid, DWORD context, DWORD flags) const {
    return m_bPipe && context == MSHCTX_LOCAL && flags == MSHLFLAGS_NORMAL &&
           (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, IID_ITessalyBroker));
  }
  HRESULT StandardMarshal(REFIID riid, DWORD context, void* contextData, DWORD flags,
                          CvCommon::unique_com<IMarshal>& standard) {
    m_bStandardMarshalled = true;
    return ::CoGetStandardMarshal(riid, static_cast<ITessalyBroker*>(this), context, contextData, flags,
                                  standard.put());
  }

  // Counts a call for as long as it runs.
  class CallCount {
   public:
    explicit CallCount(std::atomic<LONG>& calls) : m_calls(calls) { ++m_calls; }
    ~CallCount() { --m_calls; }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;

   private:
    std::atomic<LONG>& m_calls;
  };

  Shared& m_shared;
  const bool m_bCounted;
  bool m_bPipe = false;
  std::atomic<bool> m_bStandardMarshalled{false};
  std::atomic<ULONG> m_ulRefs{1};
  std::atomic<LONG> m_lCalls{0};
  std::mutex m_holderLock;  // guards the holder
  CvCommon::unique_handle m_holder;  // null while the holder is not known
  DWORD m_dwHolder = kUnknownCaller;
};

void Holders::DisconnectOrphans() {
  std::vector<BrokerObject*> orphans;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (BrokerObject* object : m_objects) {
      if (object->TakeIfOrphaned()) orphans.push_back(object);
    }
  }
  for (BrokerObject* object : orphans) {
    BROKER_LOG(kInfo) << L"the process holding an object has ended: object disconnected";
    ::CoDisconnectObject(static_cast<ITessalyBroker*>(object), 0);
    object->Release();
  }
}

// The broker class's one class object; it lives as long as Serve.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(Shared& shared) : m_shared(shared) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    BrokerObject* broker = new (std::nothrow) BrokerObject(m_shared);
    if (!broker) return E_OUTOFMEMORY;
    const DWORD caller = CallerProcessId();
    broker->NoteHolder(caller);
    // The pipe proxy is a 64-bit library: a 32-bit client gets COM's proxy.
    if (m_shared.pipe && IsNative64BitProcess(caller)) broker->OfferPipe();
    BROKER_LOG(kInfo) << L"object made for process " << caller;
    const HRESULT hr = broker->QueryInterface(riid, object);
    broker->Release();
    return hr;
  }

  // A lock keeps the server from its idle exit like a live object does.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    std::lock_guard<std::mutex> guard(m_lockCountLock);
    if (lock) {
      ++m_lLocks;
      m_shared.lifetime.Add();
    } else if (m_lLocks > 0) {  // an unbalanced unlock is ignored
      --m_lLocks;
      m_shared.lifetime.Remove();
    }
    return S_OK;
  }

 private:
  Shared& m_shared;
  std::mutex m_lockCountLock;  // guards m_lLocks
  LONG m_lLocks = 0;
};

// Keeps the broker's interfaces registered with COM's RPC layer for the
// server's whole life. Wine drops an interface's registration when the last
// stub for it goes, waiting there, under a lock, for calls still running on
// it; an object being handed out at that moment needs the same lock, and the
// two threads wait for each other for ever (seen with one client making and
// releasing objects in a loop). One object of ours, marshalled table-strong
// for each interface and not counted as a client's, keeps every
// registration above zero.
class KeptInterfaces {
 public:
  explicit KeptInterfaces(Shared& shared) {
    BrokerObject* keeper = new (std::nothrow) BrokerObject(shared, false);
    if (!keeper) return;
    const IID* iids[] = {&IID_ITessalyBroker, &IID_IDispatch};
    for (size_t i = 0; i < 2; ++i) {
      if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, m_streams[i].put())) ||
          FAILED(::CoMarshalInterface(m_streams[i].get(), *iids[i], static_cast<ITessalyBroker*>(keeper),
                                      MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG))) {
        m_streams[i].reset();
      }
    }
    keeper->Release();  // the table-strong marshals hold it
  }
  ~KeptInterfaces() {
    for (auto& stream : m_streams) {
      if (!stream) continue;
      const LARGE_INTEGER start = {};
      stream->Seek(start, STREAM_SEEK_SET, nullptr);
      ::CoReleaseMarshalData(stream.get());
    }
  }
  KeptInterfaces(const KeptInterfaces&) = delete;
  KeptInterfaces& operator=(const KeptInterfaces&) = delete;

 private:
  CvCommon::unique_com<IStream> m_streams[2];
};

}  // namespace

HRESULT Serve(Dispatcher& dispatcher, DWORD idleMs) {
  // Declared before COM is entered, so they outlive CoUninitialize: no call
  // can reach them once they are gone.
  Shared shared(dispatcher);
  ClassFactory factory(shared);
  // Stopped before the objects it holds and `shared` go, and still there
  // (refusing) for a late activation until COM is left.
  PipeServer pipe;
  CvCommon::unique_couninitialize_call com(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));

  CvCommon::unique_com<ITypeLib> typeLibrary;
  if (SUCCEEDED(::LoadTypeLibEx(ProgramPath().c_str(), REGKIND_NONE, typeLibrary.put()))) {
    typeLibrary->GetTypeInfoOfGuid(IID_ITessalyBroker, shared.typeInfo.put());
  }
  if (!shared.typeInfo) BROKER_LOG(kWarn) << L"no type library in the program: IDispatch calls are refused";
  KeptInterfaces kept(shared);

  if (PipeProxyInstalled(ProgramPath()) && SUCCEEDED(pipe.Start())) {
    shared.pipe = &pipe;
    BROKER_LOG(kInfo) << L"objects go to client processes with the pipe proxy";
  }

  DWORD cookie = 0;
  const HRESULT hr =
      ::CoRegisterClassObject(CLSID_TessalyBroker, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    BROKER_LOG(kError) << L"CoRegisterClassObject failed, 0x" << std::hex << static_cast<unsigned long>(hr);
    return hr;
  }
  BROKER_LOG(kInfo) << L"serving, process " << ::GetCurrentProcessId();

  const auto sweep = [&shared] { shared.holders.DisconnectOrphans(); };
  shared.lifetime.WaitIdle(idleMs, kFirstObjectWaitMs, kOrphanSweepMs, sweep);
  // Revoked before the exit, so the next activation starts a new server
  // instead of reaching for this one. An activation that found the class
  // object just before still reaches it: the server stays until no object
  // has lived for a grace period.
  ::CoRevokeClassObject(cookie);
  shared.lifetime.WaitIdle(kRevokeGraceMs, 0, kOrphanSweepMs, sweep);
  pipe.Stop();
  BROKER_LOG(kInfo) << L"idle for " << idleMs << L" ms: stopped";
  // What is left is COM's teardown and the library's unloading. Under Wine
  // a late release from a killed client can deadlock the first against the
  // kept interfaces' release; the stop itself is complete, so a stalled
  // teardown ends the process as a clean stop.
  CvCommon::ArmExitDeadline(kTeardownMs, 0, [](DWORD waitedMs) {
    BROKER_LOG(kWarn) << L"teardown still running after " << waitedMs << L" ms: process ended";
  });
  return S_OK;
}

}  // namespace Broker
