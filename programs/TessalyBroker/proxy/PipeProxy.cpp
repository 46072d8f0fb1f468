// TessalyBrokerProxy.dll: the in-process proxy of a broker object that the
// broker marshalled to this process over its pipe (BrokerInterface/BrokerPipe.h).
// COM makes it from the class the marshal data names and hands it the data;
// the caller sees an ordinary ITessalyBroker. DispatchMsg is one message
// and its reply; ReleaseMem needs no broker at all (the broker released its
// copy of the reply when it sent it), so it is answered here.
//
// The proxy keeps the connections it opened (at most kMaxConnections, one
// per call under way) for its next calls; the first one, opened when it is
// unmarshalled, claims the object, and the broker holds the object for as
// long as the proxy keeps a connection. A connection is used only after the
// pipe's server process proves to be the broker the marshal data names.
//
// Errors keep COM's meaning, so callers retry as they would: a call that
// never reached the broker (it is gone, or let the object go) fails with
// RPC_E_DISCONNECTED or CO_E_OBJNOTCONNECTED; one whose request was sent but
// whose reply never came, with RPC_E_SERVER_DIED; a reply that breaks the
// protocol, with RPC_E_INVALID_DATA.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "BrokerInterface/BrokerPipe.h"
#include "BrokerInterface/TessalyBroker.h"
#include "BrokerInterface/TypeInfoDispatch.h"
#include "CvCommon/UniqueHandle.h"

namespace {

// Calls one proxy makes at once; more wait for a connection. The broker runs
// at most four requests of one process at a time anyway.
constexpr size_t kMaxConnections = 4;
// How long opening a connection waits for a free instance of the pipe.
constexpr DWORD kConnectWaitMs = 10000;
constexpr DWORD kReadChunk = 64 * 1024;

std::atomic<LONG> g_lObjects{0};  // live proxies and class-object locks

enum class Sent { kReplied, kNotSent, kNoReply, kBadReply };

class PipeProxy final : public BrokerInterface::TypeInfoDispatch<PipeProxy>, public IMarshal {
 public:
  PipeProxy() { ++g_lObjects; }
  PipeProxy(const PipeProxy&) = delete;
  PipeProxy& operator=(const PipeProxy&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_ITessalyBroker)) {
      *object = static_cast<ITessalyBroker*>(this);
    } else if (IsEqualIID(riid, IID_IMarshal)) {
      *object = static_cast<IMarshal*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_ulRefs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --m_ulRefs;
    if (refs == 0) {
      delete this;
      --g_lObjects;  // only now may the library be unloaded
    }
    return refs;
  }

  // IDispatch (TypeInfoDispatch), from the broker's registered type library.
  ITypeInfo* BrokerTypeInfo();

  // ITessalyBroker
  HRESULT STDMETHODCALLTYPE DispatchMsg(BSTR libraryPath, BSTR request, BSTR* reply) override;
  HRESULT STDMETHODCALLTYPE ReleaseMem(BSTR reply) override { return reply ? S_OK : E_INVALIDARG; }

  // IMarshal: unmarshals the broker's data. Marshalled again, the proxy is
  // itself the object: another apartment of this process gets it as it is
  // (it is free-threaded), another process through COM's standard
  // marshalling (so the broker's token never leaves this process, and the
  // proxy lives as long as the other process holds it).
  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD context, void* contextData, DWORD flags,
                                              CLSID* clsid) override {
    CvCommon::unique_com<IMarshal> marshaler;
    const HRESULT hr = MarshalerFor(riid, context, contextData, flags, marshaler);
    return FAILED(hr) ? hr : marshaler->GetUnmarshalClass(riid, pv, context, contextData, flags, clsid);
  }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD context, void* contextData, DWORD flags,
                                              DWORD* size) override {
    CvCommon::unique_com<IMarshal> marshaler;
    const HRESULT hr = MarshalerFor(riid, context, contextData, flags, marshaler);
    return FAILED(hr) ? hr : marshaler->GetMarshalSizeMax(riid, pv, context, contextData, flags, size);
  }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD context,
                                             void* contextData, DWORD flags) override {
    CvCommon::unique_com<IMarshal> marshaler;
    const HRESULT hr = MarshalerFor(riid, context, contextData, flags, marshaler);
    return FAILED(hr) ? hr : marshaler->MarshalInterface(stream, riid, pv, context, contextData, flags);
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID riid, void** object) override;
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* stream) override;
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_open -= m_idle.size();
      m_idle.clear();
    }
    m_connectionFree.notify_all();
    // Stubs COM's standard marshalling made for other processes go too.
    if (!m_bStandardMarshalled.load()) return S_OK;
    CvCommon::unique_com<IMarshal> standard;
    const HRESULT hr = ::CoGetStandardMarshal(IID_ITessalyBroker, static_cast<ITessalyBroker*>(this), MSHCTX_LOCAL,
                                              nullptr, MSHLFLAGS_NORMAL, standard.put());
    return FAILED(hr) ? hr : standard->DisconnectObject(reserved);
  }

 private:
  // The free-threaded marshaler within this process, COM's standard one
  // to other processes.
  HRESULT MarshalerFor(REFIID riid, DWORD context, void* contextData, DWORD flags,
                       CvCommon::unique_com<IMarshal>& marshaler);
  // Takes the object the broker marshalled: claims it on a first connection.
  HRESULT Attach(const BrokerPipe::MarshalData& data);
  // Opens a connection to the broker that marshalled the object.
  HRESULT Connect(CvCommon::unique_hfile& pipe) const;
  // A connection for one call: an idle one (`reused`) or a new one.
  HRESULT TakeConnection(CvCommon::unique_hfile& pipe, bool& reused);
  void ReturnConnection(CvCommon::unique_hfile pipe);
  // One request and its reply on `pipe`.
  static Sent Exchange(HANDLE pipe, std::vector<uint8_t>& message, BrokerPipe::Reply* reply);
  // Sends `request` on a connection, once more on a new one when a kept
  // connection turns out closed (the broker closes idle ones).
  HRESULT Call(const BrokerPipe::Request& request, BrokerPipe::Reply* reply);

  std::atomic<ULONG> m_ulRefs{1};
  BrokerPipe::MarshalData m_data;
  std::wstring m_pipeName;  // empty until unmarshalled
  std::mutex m_lock;        // guards the two below
  std::condition_variable m_connectionFree;
  std::vector<CvCommon::unique_hfile> m_idle;
  size_t m_open = 0;  // connections open, idle or in a call
  std::once_flag m_typeInfoOnce;
  CvCommon::unique_com<ITypeInfo> m_typeInfo;
  std::atomic<bool> m_bStandardMarshalled{false};
  std::once_flag m_freeThreadedOnce;
  CvCommon::unique_com<IUnknown> m_freeThreaded;  // aggregated: holds no reference to the proxy
};

HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
  ULONG read = 0;
  const HRESULT hr = stream->Read(buffer, size, &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

HRESULT ReadMarshalData(IStream* stream, BrokerPipe::MarshalData* data) {
  if (!stream) return E_POINTER;
  uint8_t bytes[BrokerPipe::kMarshalDataBytes];
  const HRESULT hr = ReadExactly(stream, bytes, sizeof(bytes));
  if (FAILED(hr)) return hr;
  return BrokerPipe::ParseMarshalData(bytes, sizeof(bytes), data) == BrokerPipe::ParseError::kNone
             ? S_OK
             : RPC_E_INVALID_OBJREF;
}

ITypeInfo* PipeProxy::BrokerTypeInfo() {
  std::call_once(m_typeInfoOnce, [this] {
    CvCommon::unique_com<ITypeLib> library;
    if (SUCCEEDED(::LoadRegTypeLib(LIBID_TessalyBrokerLib, 1, 0, LOCALE_NEUTRAL, library.put()))) {
      library->GetTypeInfoOfGuid(IID_ITessalyBroker, m_typeInfo.put());
    }
  });
  return m_typeInfo.get();
}

HRESULT PipeProxy::Connect(CvCommon::unique_hfile& pipe) const {
  const ULONGLONG deadline = ::GetTickCount64() + kConnectWaitMs;
  for (;;) {
    // Identification only: the broker may learn who calls, never act as it.
    pipe.reset(::CreateFileW(m_pipeName.c_str(), BrokerPipe::kClientAccess, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      // Anyone of the user could have made an instance of a name they
      // learned; only the broker's own is talked to, and the one taken from
      // someone else frees the broker's next for this proxy.
      ULONG server = 0;
      if (::GetNamedPipeServerProcessId(pipe.get(), &server) && server == m_data.processId) break;
      pipe.reset();
    } else if (::GetLastError() != ERROR_PIPE_BUSY) {
      return RPC_E_DISCONNECTED;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return RPC_E_DISCONNECTED;
    // Every instance is taken until the broker's listener makes the next.
    if (!::WaitNamedPipeW(m_pipeName.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 100))) &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return RPC_E_DISCONNECTED;
    }
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    pipe.reset();
    return RPC_E_DISCONNECTED;
  }
  return S_OK;
}

HRESULT PipeProxy::TakeConnection(CvCommon::unique_hfile& pipe, bool& reused) {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_connectionFree.wait(lock, [this] { return !m_idle.empty() || m_open < kMaxConnections; });
    if (!m_idle.empty()) {
      pipe = std::move(m_idle.back());
      m_idle.pop_back();
      reused = true;
      return S_OK;
    }
    ++m_open;
  }
  reused = false;
  const HRESULT hr = Connect(pipe);
  if (FAILED(hr)) ReturnConnection(CvCommon::unique_hfile());
  return hr;
}

void PipeProxy::ReturnConnection(CvCommon::unique_hfile pipe) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (pipe) {
      m_idle.push_back(std::move(pipe));
    } else {
      --m_open;
    }
  }
  m_connectionFree.notify_one();
}

Sent PipeProxy::Exchange(HANDLE pipe, std::vector<uint8_t>& message, BrokerPipe::Reply* reply) {
  DWORD done = 0;
  if (!::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &done, nullptr) ||
      done != message.size()) {
    return Sent::kNotSent;
  }
  // The reply may come in pieces of a long message; it may not exceed its
  // bound (the broker is another process: its bytes are checked too).
  message.resize(kReadChunk);
  size_t size = 0;
  for (;;) {
    DWORD got = 0;
    const BOOL complete = ::ReadFile(pipe, message.data() + size, kReadChunk, &got, nullptr);
    size += got;
    if (complete) break;
    if (::GetLastError() != ERROR_MORE_DATA) return Sent::kNoReply;
    if (size > BrokerPipe::kMaxReplyBytes) return Sent::kBadReply;
    message.resize(size + kReadChunk);
  }
  return BrokerPipe::ParseReply(message.data(), size, reply) == BrokerPipe::ParseError::kNone ? Sent::kReplied
                                                                                              : Sent::kBadReply;
}

HRESULT PipeProxy::Call(const BrokerPipe::Request& request, BrokerPipe::Reply* reply) {
  std::vector<uint8_t> message;
  if (!BrokerPipe::EncodeRequest(request, &message)) return E_INVALIDARG;
  for (;;) {
    CvCommon::unique_hfile pipe;
    bool reused = false;
    HRESULT hr = TakeConnection(pipe, reused);
    if (FAILED(hr)) return hr;
    std::vector<uint8_t> sent = message;
    switch (Exchange(pipe.get(), sent, reply)) {
      case Sent::kReplied:
        if (reply->notRun) {
          // The broker closed the connection (at its cap) and ran nothing.
          ReturnConnection(CvCommon::unique_hfile());
          if (reused) continue;
          return RPC_E_DISCONNECTED;
        }
        // A connection the broker refused an object on is closed by it.
        ReturnConnection(reply->result == CO_E_OBJNOTCONNECTED ? CvCommon::unique_hfile() : std::move(pipe));
        return S_OK;
      case Sent::kNotSent:
        ReturnConnection(CvCommon::unique_hfile());
        if (reused) continue;  // closed while kept: a new connection
        return RPC_E_DISCONNECTED;
      case Sent::kNoReply:
        ReturnConnection(CvCommon::unique_hfile());
        return RPC_E_SERVER_DIED;
      case Sent::kBadReply:
        ReturnConnection(CvCommon::unique_hfile());
        return RPC_E_INVALID_DATA;
    }
  }
}

HRESULT PipeProxy::DispatchMsg(BSTR libraryPath, BSTR request, BSTR* reply) {
  if (!reply) return E_POINTER;
  *reply = nullptr;
  if (m_pipeName.empty()) return CO_E_OBJNOTCONNECTED;
  const UINT pathLength = ::SysStringLen(libraryPath);
  const UINT requestLength = ::SysStringLen(request);
  // What the broker would refuse is refused here, unsent.
  if (pathLength > BrokerPipe::kMaxPathUnits) return E_ACCESSDENIED;
  if (requestLength > BrokerPipe::kMaxRequestUnits) return E_INVALIDARG;
  try {
    BrokerPipe::Request sent;
    sent.method = BrokerPipe::kDispatch;
    sent.token = m_data.token;
    sent.path.assign(libraryPath, libraryPath + pathLength);
    sent.text.assign(request, request + requestLength);
    BrokerPipe::Reply answer;
    const HRESULT hr = Call(sent, &answer);
    if (FAILED(hr)) return hr;
    if (FAILED(answer.result) || !answer.hasReply) return answer.result;
    *reply = ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(answer.text.data()),
                                 static_cast<UINT>(answer.text.size()));
    return *reply ? answer.result : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT PipeProxy::MarshalerFor(REFIID riid, DWORD context, void* contextData, DWORD flags,
                                CvCommon::unique_com<IMarshal>& marshaler) {
  if (m_pipeName.empty()) return CO_E_OBJNOTCONNECTED;
  if (context == MSHCTX_INPROC) {
    std::call_once(m_freeThreadedOnce, [this] {
      ::CoCreateFreeThreadedMarshaler(static_cast<ITessalyBroker*>(this), m_freeThreaded.put());
    });
    if (!m_freeThreaded) return E_OUTOFMEMORY;
    return m_freeThreaded->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(marshaler.put()));
  }
  m_bStandardMarshalled = true;
  return ::CoGetStandardMarshal(riid, static_cast<ITessalyBroker*>(this), context, contextData, flags,
                                marshaler.put());
}

HRESULT PipeProxy::Attach(const BrokerPipe::MarshalData& data) {
  if (!m_pipeName.empty()) return E_UNEXPECTED;  // one object per proxy
  HRESULT hr = S_OK;
  try {
    m_data = data;
    const std::string name = BrokerPipe::PipeName(m_data.processId, m_data.nonce);
    m_pipeName.assign(name.begin(), name.end());
    // The claim: from now on the broker holds the object for this proxy.
    BrokerPipe::Request claim;
    claim.method = BrokerPipe::kClaim;
    claim.token = m_data.token;
    BrokerPipe::Reply answer;
    hr = Call(claim, &answer);
    if (SUCCEEDED(hr)) hr = answer.result;
    // A claim runs nothing: one whose reply never came did not reach the
    // object, and may be made again.
    if (hr == RPC_E_SERVER_DIED) hr = RPC_E_DISCONNECTED;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) m_pipeName.clear();
  return hr;
}

HRESULT PipeProxy::UnmarshalInterface(IStream* stream, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  BrokerPipe::MarshalData data;
  HRESULT hr = ReadMarshalData(stream, &data);
  if (SUCCEEDED(hr)) hr = Attach(data);
  return FAILED(hr) ? hr : QueryInterface(riid, object);
}

HRESULT PipeProxy::ReleaseMarshalData(IStream* stream) {
  BrokerPipe::MarshalData data;
  const HRESULT hr = ReadMarshalData(stream, &data);
  if (FAILED(hr)) return hr;
  // A proxy of its own claims the marshal and, let go at once, closes its
  // connection: the broker drops the marshal's hold. A broker already gone
  // holds nothing.
  PipeProxy* claimer = new (std::nothrow) PipeProxy;
  if (!claimer) return E_OUTOFMEMORY;
  claimer->Attach(data);
  claimer->Release();
  return S_OK;
}

class ClassFactory final : public IClassFactory {
 public:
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
    PipeProxy* proxy = new (std::nothrow) PipeProxy;
    if (!proxy) return E_OUTOFMEMORY;
    const HRESULT hr = proxy->QueryInterface(riid, object);
    proxy->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++g_lObjects;
    } else {
      --g_lObjects;
    }
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_TessalyBrokerPipeProxy)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, object);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_lObjects.load() == 0 ? S_OK : S_FALSE; }
