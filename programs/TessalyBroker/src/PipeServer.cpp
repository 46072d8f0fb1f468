#include "PipeServer.h"

#include <bcrypt.h>
#include <objbase.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "BrokerLog.h"
#include "CvCommon/UniqueHandle.h"

namespace Broker {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
// How often the listener looks for unclaimed marshals past their time and
// for connections that have ended.
constexpr DWORD kSweepMs = 1000;
constexpr SIZE_T kConnectionStack = 256 * 1024;
// How long a closing connection waits to leave its parting word, and the
// listener to leave it on a connection it refuses.
constexpr DWORD kPartingMs = 1000;
constexpr DWORD kRefusalMs = 100;

// The broker's user (at any integrity level: Internet Explorer's
// low-rights process runs as the same user at low integrity) and SYSTEM;
// never a network logon. App containers of the user get a client's access
// only. The label lets low-integrity clients write.
std::wstring PipeSddl() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return std::wstring();
  CvCommon::unique_handle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::wstring();
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::wstring();
  CvCommon::unique_hlocal owned(text);
  wchar_t clientAccess[16];
  swprintf(clientAccess, 16, L"0x%08X", BrokerPipe::kClientAccess);
  return std::wstring(L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;") + text + L")(A;;" + clientAccess +
         L";;;AC)S:(ML;;NW;;;LW)";
}

bool RandomBytes(uint8_t* bytes, size_t count) {
  return BCRYPT_SUCCESS(
      ::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

enum class Io { kOk, kMoreData, kBroken, kTimedOut, kStopped };

// What ends a wait of a connection's besides its transfer: the server's
// stop, the connection's eviction, its client process's end.
struct Cuts {
  HANDLE handles[3] = {};
  DWORD count = 0;
  bool Any() const { return count != 0 && ::WaitForMultipleObjects(count, handles, FALSE, 0) < WAIT_OBJECT_0 + count; }
};

const wchar_t* IoText(Io io) {
  switch (io) {
    case Io::kOk: return L"done";
    case Io::kMoreData: return L"more data";
    case Io::kBroken: return L"the pipe broke";
    case Io::kTimedOut: return L"timed out";
    case Io::kStopped: return L"stopping";
  }
  return L"?";
}

// One overlapped read or write on `pipe`, waited for at most `waitMs` and
// cut short by any of `cuts`.
Io Transfer(HANDLE pipe, HANDLE event, const Cuts& cuts, bool write, void* buffer, DWORD size, DWORD waitMs,
            DWORD* done) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  *done = 0;
  const BOOL finished = write ? ::WriteFile(pipe, buffer, size, nullptr, &overlapped)
                              : ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
  DWORD error = finished ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    HANDLE waits[1 + 3] = {event};
    std::copy(cuts.handles, cuts.handles + cuts.count, waits + 1);
    const DWORD waited = ::WaitForMultipleObjects(1 + cuts.count, waits, FALSE, waitMs);
    if (waited != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe, &overlapped);
      // It may have finished as it was cancelled.
      if (::GetOverlappedResult(pipe, &overlapped, done, TRUE)) return Io::kOk;
      if (::GetLastError() == ERROR_MORE_DATA) return Io::kMoreData;
      return waited == WAIT_TIMEOUT ? Io::kTimedOut : Io::kStopped;
    }
  }
  if (error == ERROR_IO_PENDING || error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    error = ::GetOverlappedResult(pipe, &overlapped, done, FALSE) ? ERROR_SUCCESS : ::GetLastError();
  }
  if (error == ERROR_MORE_DATA) return Io::kMoreData;
  return error == ERROR_SUCCESS ? Io::kOk : Io::kBroken;
}

}  // namespace

class PipeServer::Impl {
 public:
  ~Impl() { Stop(); }

  HRESULT Start();
  void Stop();
  bool Started() const { return m_bStarted.load(); }
  HRESULT AddMarshal(PipeTarget* target, BrokerPipe::MarshalData* data);

 private:
  // A marshalled object: held (one reference) while its marshal waits to
  // be claimed or connections that named it are open.
  struct Entry {
    PipeTarget* target = nullptr;
    bool bUnclaimed = true;
    ULONGLONG markedAt = 0;
    LONG lConnections = 0;
  };

  struct Connection {
    Impl* server = nullptr;
    CvCommon::unique_hfile pipe;
    DWORD processId = 0;
    CvCommon::unique_handle thread;
    CvCommon::unique_handle client;  // the client process (SYNCHRONIZE): its end ends the connection
    CvCommon::unique_handle evict;   // set: close at the next wait for a request
    bool bCounted = false;           // guarded by m_lock: in m_perProcess and m_dwCounted
    std::atomic<bool> bBound{false};
    std::atomic<bool> bEnded{false};
  };

  HANDLE CreateInstance(bool first);
  void Listen();
  void Accept(CvCommon::unique_hfile pipe);
  // At the cap: the process with the most connections, if it has more than
  // `newcomerCount`, gives one up (one that named no object first).
  bool EvictFromLargestLocked(DWORD newcomerCount);
  // Lets go of unclaimed marshals past their time and joins connection
  // threads that have ended.
  void Sweep();
  void Serve(Connection& connection);
  // Reads one message into `message`, its first bytes within `firstMs`;
  // false (the reason logged) when the connection must close.
  bool ReadMessage(Connection& connection, HANDLE event, DWORD firstMs, std::vector<uint8_t>& message);
  bool WriteMessage(Connection& connection, HANDLE event, std::vector<uint8_t>& message);
  // What cuts a connection's waits short.
  Cuts CutsOf(const Connection& connection) const {
    Cuts cuts;
    cuts.handles[cuts.count++] = m_stop.get();
    cuts.handles[cuts.count++] = connection.evict.get();
    cuts.handles[cuts.count++] = connection.client.get();
    return cuts;
  }
  // Tells a client whose connection closes that nothing more runs on it (a
  // kNotRun reply), so a request it may have written is made again
  // elsewhere; waits at most `waitMs` for room in the pipe.
  void SayNotRun(HANDLE pipe, DWORD waitMs) const;
  // Takes a hold of `token`'s entry for a connection (the marshal is
  // claimed); false when there is none.
  bool Bind(const BrokerPipe::Token& token, PipeTarget** target);
  // Drops a connection's hold of `token`'s entry; the object is let go when
  // nothing holds it.
  void LetGo(const BrokerPipe::Token& token);

  std::wstring m_name;
  CvCommon::unique_hlocal m_descriptor;
  SECURITY_ATTRIBUTES m_security = {};
  BrokerPipe::Nonce m_nonce = {};
  CvCommon::unique_handle m_stop;
  CvCommon::unique_hfile m_firstInstance;  // made by Start, taken by the listener
  CvCommon::unique_handle m_listener;
  std::atomic<bool> m_bStarted{false};

  std::mutex m_lock;  // guards the four below
  std::map<BrokerPipe::Token, Entry> m_entries;
  std::list<std::unique_ptr<Connection>> m_connections;
  std::map<DWORD, DWORD> m_perProcess;  // counted connections by client process
  DWORD m_dwCounted = 0;                // counted connections
};

HANDLE PipeServer::Impl::CreateInstance(bool first) {
  return ::CreateNamedPipeW(m_name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &m_security);
}

HRESULT PipeServer::Impl::Start() {
  if (!RandomBytes(m_nonce.data(), m_nonce.size())) {
    BROKER_LOG(kError) << L"no random nonce for the pipe's name: objects are marshalled the standard way";
    return E_FAIL;
  }
  const std::string name = BrokerPipe::PipeName(::GetCurrentProcessId(), m_nonce);
  m_name.assign(name.begin(), name.end());
  const std::wstring sddl = PipeSddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    BROKER_LOG(kError) << L"no security descriptor for the pipe (error " << ::GetLastError()
                       << L"): objects are marshalled the standard way";
    return E_FAIL;
  }
  m_descriptor.reset(descriptor);
  m_security = {sizeof(m_security), descriptor, FALSE};
  m_stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!m_stop) return HRESULT_FROM_WIN32(::GetLastError());
  // Made here, so a failure shows before any object is marshalled to use it.
  m_firstInstance.reset(CreateInstance(true));
  if (!m_firstInstance) {
    const DWORD error = ::GetLastError();
    BROKER_LOG(kError) << L"CreateNamedPipe failed, error " << error << L": objects are marshalled the standard way";
    return HRESULT_FROM_WIN32(error);
  }
  m_listener.reset(::CreateThread(
      nullptr, kConnectionStack,
      [](void* context) -> DWORD {
        static_cast<Impl*>(context)->Listen();
        return 0;
      },
      this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!m_listener) return HRESULT_FROM_WIN32(::GetLastError());
  m_bStarted = true;
  return S_OK;
}

void PipeServer::Impl::Stop() {
  if (!m_bStarted.exchange(false)) return;
  ::SetEvent(m_stop.get());
  ::WaitForSingleObject(m_listener.get(), INFINITE);
  // The listener is gone, so the list only shrinks; each thread ends at its
  // next wait (a request under way finishes first).
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    connections.swap(m_connections);
  }
  for (auto& connection : connections) ::WaitForSingleObject(connection->thread.get(), INFINITE);
  connections.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& [token, entry] : m_entries) entry.target->LetGoForPipe();
  m_entries.clear();
}

HRESULT PipeServer::Impl::AddMarshal(PipeTarget* target, BrokerPipe::MarshalData* data) {
  // An activation that comes after the stop fails; the client's next one
  // starts a new server.
  if (!m_bStarted.load()) return CO_E_SERVER_STOPPING;
  BrokerPipe::Token token;
  if (!RandomBytes(token.data(), token.size())) return E_FAIL;
  target->HoldForPipe();
  try {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bStarted.load()) {  // Stop has cleared the table or is about to
      target->LetGoForPipe();
      return CO_E_SERVER_STOPPING;
    }
    Entry& entry = m_entries[token];
    entry.target = target;
    entry.markedAt = ::GetTickCount64();
  } catch (const std::bad_alloc&) {
    target->LetGoForPipe();
    return E_OUTOFMEMORY;
  }
  data->processId = ::GetCurrentProcessId();
  data->nonce = m_nonce;
  data->token = token;
  return S_OK;
}

void PipeServer::Impl::Listen() {
  CvCommon::unique_handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CvCommon::unique_hfile instance = std::move(m_firstInstance);
  while (connected && ::WaitForSingleObject(m_stop.get(), 0) != WAIT_OBJECT_0) {
    if (!instance) {
      instance.reset(CreateInstance(false));
      if (!instance) {
        BROKER_LOG(kError) << L"CreateNamedPipe failed, error " << ::GetLastError();
        if (::WaitForSingleObject(m_stop.get(), kSweepMs) == WAIT_OBJECT_0) break;
        Sweep();
        continue;
      }
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.get();
    ::ResetEvent(connected.get());
    bool bConnected = ::ConnectNamedPipe(instance.get(), &overlapped) != FALSE;
    DWORD error = bConnected ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) bConnected = true;
    if (error == ERROR_IO_PENDING) {
      const HANDLE waits[2] = {connected.get(), m_stop.get()};
      for (;;) {
        const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, kSweepMs);
        if (waited == WAIT_TIMEOUT) {
          Sweep();
          continue;
        }
        DWORD ignored = 0;
        if (waited == WAIT_OBJECT_0) {
          bConnected = ::GetOverlappedResult(instance.get(), &overlapped, &ignored, FALSE) != FALSE;
        } else {
          ::CancelIoEx(instance.get(), &overlapped);
          ::GetOverlappedResult(instance.get(), &overlapped, &ignored, TRUE);
        }
        break;
      }
    }
    // The next instance listens before this client is served, so a client
    // that comes meanwhile need not wait for one.
    CvCommon::unique_hfile next(CreateInstance(false));
    if (bConnected) {
      try {
        Accept(std::move(instance));
      } catch (const std::bad_alloc&) {
        BROKER_LOG(kError) << L"out of memory accepting a pipe client: closed";
      }
    }
    instance = std::move(next);  // null after a failure: made at the loop's top
    Sweep();
  }
}

void PipeServer::Impl::Accept(CvCommon::unique_hfile pipe) {
  ULONG processId = 0;
  if (!::GetNamedPipeClientProcessId(pipe.get(), &processId) || processId == 0) {
    BROKER_LOG(kWarn) << L"a pipe client whose process is not known: closed";
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->server = this;
  connection->pipe = std::move(pipe);
  connection->processId = processId;
  // The process that opened the connection is its caller for as long as it
  // lives (the handle keeps its ID from being reused); a handle to the pipe
  // it passed on to another process dies with it.
  connection->client.reset(::OpenProcess(SYNCHRONIZE, FALSE, processId));
  connection->evict.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connection->client || !connection->evict) {
    BROKER_LOG(kWarn) << L"pipe client process " << processId << L" cannot be watched (error " << ::GetLastError()
                      << L"): closed";
    SayNotRun(connection->pipe.get(), kRefusalMs);
    return;
  }
  std::unique_lock<std::mutex> lock(m_lock);
  DWORD& ofProcess = m_perProcess[processId];
  if (ofProcess >= kMaxConnectionsPerProcess ||
      (m_dwCounted >= kMaxConnections && !EvictFromLargestLocked(ofProcess + 1))) {
    BROKER_LOG(kWarn) << L"process " << processId << L" has " << ofProcess << L" pipe connections, "
                      << m_dwCounted << L" in all: one more closed";
    if (ofProcess == 0) m_perProcess.erase(processId);
    lock.unlock();
    SayNotRun(connection->pipe.get(), kRefusalMs);
    return;
  }
  // In the list before its thread runs, which may end it at once.
  m_connections.push_back(std::move(connection));
  Connection& accepted = *m_connections.back();
  accepted.thread.reset(::CreateThread(
      nullptr, kConnectionStack,
      [](void* context) -> DWORD {
        auto* served = static_cast<Connection*>(context);
        served->server->Serve(*served);
        return 0;
      },
      &accepted, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!accepted.thread) {
    BROKER_LOG(kError) << L"no thread for a pipe connection, error " << ::GetLastError();
    CvCommon::unique_hfile refused = std::move(accepted.pipe);
    m_connections.pop_back();
    if (ofProcess == 0) m_perProcess.erase(processId);
    lock.unlock();
    SayNotRun(refused.get(), kRefusalMs);
    return;
  }
  accepted.bCounted = true;
  ++ofProcess;
  ++m_dwCounted;
}

void PipeServer::Impl::SayNotRun(HANDLE pipe, DWORD waitMs) const {
  BrokerPipe::Reply reply;
  reply.result = RPC_E_DISCONNECTED;
  reply.notRun = true;
  std::vector<uint8_t> message;
  CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD written = 0;
  if (event && BrokerPipe::EncodeReply(reply, &message)) {
    Transfer(pipe, event.get(), Cuts(), true, message.data(), static_cast<DWORD>(message.size()), waitMs, &written);
  }
}

bool PipeServer::Impl::EvictFromLargestLocked(DWORD newcomerCount) {
  auto largest = m_perProcess.end();
  for (auto it = m_perProcess.begin(); it != m_perProcess.end(); ++it) {
    if (largest == m_perProcess.end() || it->second > largest->second) largest = it;
  }
  if (largest == m_perProcess.end() || largest->second <= newcomerCount) return false;
  Connection* evicted = nullptr;
  for (auto& connection : m_connections) {
    if (connection->processId != largest->first || !connection->bCounted) continue;
    if (!evicted || (evicted->bBound.load() && !connection->bBound.load())) evicted = connection.get();
  }
  if (!evicted) return false;
  BROKER_LOG(kWarn) << L"the pipe's connections are at their cap: process " << largest->first << L", holding "
                    << largest->second << L", gives one up";
  // The connection ends at its next wait for a request (a request under
  // way is answered first); from now on it is not counted.
  evicted->bCounted = false;
  ::SetEvent(evicted->evict.get());
  if (--largest->second == 0) m_perProcess.erase(largest);
  --m_dwCounted;
  return true;
}

void PipeServer::Impl::Sweep() {
  std::vector<PipeTarget*> unclaimed;
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const ULONGLONG now = ::GetTickCount64();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      Entry& entry = it->second;
      if (entry.bUnclaimed && now - entry.markedAt >= kUnclaimedMs) {
        entry.bUnclaimed = false;
        if (entry.lConnections == 0) {
          unclaimed.push_back(entry.target);
          it = m_entries.erase(it);
          continue;
        }
      }
      ++it;
    }
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      auto next = std::next(it);
      if ((*it)->bEnded.load()) ended.splice(ended.end(), m_connections, it);
      it = next;
    }
  }
  for (PipeTarget* target : unclaimed) {
    BROKER_LOG(kInfo) << L"a marshalled object was not claimed within " << kUnclaimedMs << L" ms: let go";
    target->LetGoForPipe();
  }
  for (auto& connection : ended) ::WaitForSingleObject(connection->thread.get(), INFINITE);
}

bool PipeServer::Impl::Bind(const BrokerPipe::Token& token, PipeTarget** target) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_entries.find(token);
  if (it == m_entries.end()) return false;
  it->second.bUnclaimed = false;
  ++it->second.lConnections;
  *target = it->second.target;
  return true;
}

void PipeServer::Impl::LetGo(const BrokerPipe::Token& token) {
  PipeTarget* gone = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_entries.find(token);
    if (it == m_entries.end()) return;
    Entry& entry = it->second;
    if (--entry.lConnections > 0) return;
    gone = entry.target;
    m_entries.erase(it);
  }
  gone->LetGoForPipe();
}

bool PipeServer::Impl::ReadMessage(Connection& connection, HANDLE event, DWORD firstMs,
                                   std::vector<uint8_t>& message) {
  // A request already queued completes its read at once, so the cuts are
  // looked at before each one too.
  const Cuts cuts = CutsOf(connection);
  if (cuts.Any()) return false;
  // The rest of a message must follow its first bytes within kMessageMs.
  message.resize(kPipeBuffer);
  DWORD got = 0;
  Io io = Transfer(connection.pipe.get(), event, cuts, false, message.data(), kPipeBuffer, firstMs, &got);
  size_t size = got;
  const ULONGLONG deadline = ::GetTickCount64() + kMessageMs;
  while (io == Io::kMoreData) {
    if (size > BrokerPipe::kMaxRequestBytes) {
      BROKER_LOG(kWarn) << L"process " << connection.processId << L" sent a message over "
                        << BrokerPipe::kMaxRequestBytes << L" bytes: connection closed";
      return false;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) {
      io = Io::kTimedOut;
      break;
    }
    message.resize(size + kPipeBuffer);
    io = Transfer(connection.pipe.get(), event, cuts, false, message.data() + size, kPipeBuffer,
                  static_cast<DWORD>(deadline - now), &got);
    size += got;
  }
  if (io != Io::kOk) {
    if (io != Io::kBroken && io != Io::kStopped) {
      BROKER_LOG(kInfo) << L"pipe connection of process " << connection.processId << L": " << IoText(io) << L", closed";
    }
    return false;
  }
  message.resize(size);
  return true;
}

bool PipeServer::Impl::WriteMessage(Connection& connection, HANDLE event, std::vector<uint8_t>& message) {
  // A reply is written even to an evicted connection; only the stop cuts
  // it short.
  Cuts stop;
  stop.handles[stop.count++] = m_stop.get();
  DWORD written = 0;
  const Io io = Transfer(connection.pipe.get(), event, stop, true, message.data(), static_cast<DWORD>(message.size()),
                         kMessageMs, &written);
  if (io == Io::kOk && written == message.size()) return true;
  BROKER_LOG(kInfo) << L"reply to process " << connection.processId << L": " << IoText(io) << L", connection closed";
  return false;
}

void PipeServer::Impl::Serve(Connection& connection) {
  CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bool bBound = false;
  BrokerPipe::Token bound = {};
  PipeTarget* target = nullptr;
  std::vector<uint8_t> message;
  // Whether the connection waits for a request: only then may it end with
  // the word that nothing ran (a request that ran and lost its reply must
  // not be made again).
  bool bAwaitingRequest = true;
  try {
    // A client names its object at once (a proxy claims it as it connects);
    // a connection that has named one holds it, as a proxy of COM's would,
    // for as long as the client keeps the connection.
    for (;;) {
      bAwaitingRequest = true;
      if (!event || !ReadMessage(connection, event.get(), bBound ? INFINITE : kMessageMs, message)) break;
      bAwaitingRequest = false;
      BrokerPipe::Request request;
      const BrokerPipe::ParseError error = BrokerPipe::ParseRequest(message.data(), message.size(), &request);
      if (error != BrokerPipe::ParseError::kNone) {
        BROKER_LOG(kWarn) << L"process " << connection.processId << L" sent a bad message ("
                          << BrokerPipe::ParseErrorText(error) << L"): connection closed";
        break;
      }
      BrokerPipe::Reply reply;
      bool bClose = false;
      if (!bBound) {
        bBound = Bind(request.token, &target);
        if (bBound) bound = request.token;
        connection.bBound = bBound;
      }
      if (!bBound || request.token != bound) {
        // An object let go meanwhile (or never made): the client activates
        // a new one. A connection stays with its first object.
        reply.result = CO_E_OBJNOTCONNECTED;
        bClose = true;
      } else if (request.method == BrokerPipe::kDispatch) {
        // Only one copy of a long request is kept while it runs.
        std::vector<uint8_t>().swap(message);
        const std::wstring path(request.path.begin(), request.path.end());
        std::u16string().swap(request.path);
        const std::wstring text(request.text.begin(), request.text.end());
        std::u16string().swap(request.text);
        CvCommon::unique_bstr answer;
        reply.result = target->RunRequest(path.c_str(), static_cast<UINT>(path.size()), text.c_str(),
                                          static_cast<UINT>(text.size()), connection.processId, answer.put());
        if (SUCCEEDED(reply.result) && answer) {
          const UINT length = ::SysStringLen(answer.get());
          if (length > BrokerPipe::kMaxReplyUnits) {
            BROKER_LOG(kError) << L"a reply of " << length << L" characters is over the pipe's bound";
            reply.result = E_OUTOFMEMORY;
          } else {
            reply.hasReply = true;
            reply.text.assign(answer.get(), answer.get() + length);
          }
        }
      }
      message.clear();
      if (!BrokerPipe::EncodeReply(reply, &message) || !WriteMessage(connection, event.get(), message) || bClose) break;
      // A long message's buffer is not kept while the connection idles.
      if (message.capacity() > 4 * kPipeBuffer) std::vector<uint8_t>().swap(message);
    }
  } catch (const std::bad_alloc&) {
    BROKER_LOG(kError) << L"out of memory serving process " << connection.processId << L": connection closed";
  }
  // Evicted or stopping between requests: a request the client wrote
  // meanwhile was not run, and it is told so.
  if (bAwaitingRequest && (::WaitForSingleObject(connection.evict.get(), 0) == WAIT_OBJECT_0 ||
                           ::WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0)) {
    SayNotRun(connection.pipe.get(), kPartingMs);
  }
  // Closed, not disconnected: a disconnect throws away a last reply the
  // client has not read yet; after a close the client reads it, then finds
  // the pipe broken.
  connection.pipe.reset();
  if (bBound) LetGo(bound);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (connection.bCounted) {
      connection.bCounted = false;
      auto it = m_perProcess.find(connection.processId);
      if (it != m_perProcess.end() && --it->second == 0) m_perProcess.erase(it);
      --m_dwCounted;
    }
  }
  connection.bEnded = true;
}

PipeServer::PipeServer() : m_impl(new Impl) {}
PipeServer::~PipeServer() = default;
HRESULT PipeServer::Start() { return m_impl->Start(); }
void PipeServer::Stop() { m_impl->Stop(); }
bool PipeServer::Started() const { return m_impl->Started(); }
HRESULT PipeServer::AddMarshal(PipeTarget* target, BrokerPipe::MarshalData* data) {
  return m_impl->AddMarshal(target, data);
}

}  // namespace Broker
