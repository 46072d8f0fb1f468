#include "PipeServer.h"

#include <sddl.h>

#include <algorithm>

#include "KoraDataHandleWrapper.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "ServiceLog.h"

namespace KoraService {

namespace {

// Milliseconds from `then` to `now`; 0 when `then` is later (a worker set it
// after the caller read the clock).
ULONGLONG Since(ULONGLONG then, ULONGLONG now) { return now > then ? now - then : 0; }

constexpr ULONG_PTR kQuitKey = 1;
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr DWORD kTickMs = 100;

// Set on a worker that handed its instance to the sink to answer later:
// from then on the instance is the LaterReply's, and this worker must not
// look at it again (another worker may already be writing the reply).
thread_local bool t_handedOff = false;

// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_CREATE_PIPE_INSTANCE:
// clients may talk, never add instances of their own to the name.
constexpr DWORD kClientRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;

// Who may open the pipe: SYSTEM, Administrators, the service's own account,
// and the interactive and authenticated users of this machine, never a
// network logon.
std::wstring PipeSddl(const std::wstring& ownSid) {
  wchar_t rights[16];
  _snwprintf(rights, 16, L"0x%lx", static_cast<unsigned long>(kClientRights));
  std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";
  if (!ownSid.empty()) sddl += L"(A;;GA;;;" + ownSid + L")";
  sddl += std::wstring(L"(A;;") + rights + L";;;IU)(A;;" + rights + L";;;AU)";
  return sddl;
}

}  // namespace

PipeServer::PipeServer(std::wstring name, PipeLimits limits, IConnectionSink& sink)
    : m_name(std::move(name)), m_limits(limits), m_sink(sink) {}

PipeServer::~PipeServer() { Stop(); }

DWORD PipeServer::CreateInstance(bool first, Instance*& created) {
  created = nullptr;
  std::unique_ptr<Instance> instance(new Instance);
  instance->pipe.reset(::CreateNamedPipeW(
      m_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, m_limits.maxInstances,
      kPipeBuffer, kPipeBuffer, 0, &m_security));
  if (!instance->pipe) return ::GetLastError();
  if (!::CreateIoCompletionPort(instance->pipe.get(), m_port.get(), reinterpret_cast<ULONG_PTR>(instance.get()), 0)) {
    return ::GetLastError();
  }
  instance->skipOnSuccess =
      ::SetFileCompletionNotificationModes(instance->pipe.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
  created = instance.get();
  m_instances.push_back(std::move(instance));
  return ERROR_SUCCESS;
}

DWORD PipeServer::Start() {
  const std::wstring sddl = PipeSddl(ProcessUserSid());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return ::GetLastError();
  }
  m_descriptor.reset(descriptor);
  m_security = {sizeof(m_security), descriptor, FALSE};
  m_stopEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!m_stopEvent || !m_port) return ::GetLastError();

  // The name must be free: a process that claimed it first would otherwise
  // share it with us. FILE_FLAG_FIRST_PIPE_INSTANCE says so on Windows;
  // Wine ignores that flag, so the name is also probed before and the
  // instance count checked after.
  if (::WaitNamedPipeW(m_name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) return ERROR_PIPE_BUSY;
  Instance* first = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    m_instances.reserve(m_limits.maxInstances);
    const DWORD error = CreateInstance(true, first);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return ERROR_PIPE_BUSY;
    if (error != ERROR_SUCCESS) return error;
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(first->pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) ||
        instances != 1) {
      m_instances.clear();
      return ERROR_PIPE_BUSY;
    }
  }
  m_started = true;
  for (uint32_t i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { WorkerLoop(); });
  m_timer = std::thread([this] { TimerLoop(); });
  Listen(*first);
  EnsureListener();
  return ERROR_SUCCESS;
}

void PipeServer::Stop() {
  if (!m_started || m_stopping.exchange(true)) return;
  ::SetEvent(m_stopEvent.get());
  if (m_timer.joinable()) m_timer.join();
  {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    for (auto& instance : m_instances) {
      std::lock_guard<std::mutex> instanceGuard(instance->lock);
      ::CancelIoEx(instance->pipe.get(), nullptr);
    }
  }
  for (size_t i = 0; i < m_workers.size(); ++i) ::PostQueuedCompletionStatus(m_port.get(), 0, kQuitKey, nullptr);
  for (auto& worker : m_workers) worker.join();
  m_workers.clear();
  // Nothing runs any more: close the instances (a client waiting for a
  // reply sees its pipe break), then let the cancelled operations drain
  // before their OVERLAPPEDs go.
  std::lock_guard<std::mutex> guard(m_instancesLock);
  for (auto& instance : m_instances) {
    ::DisconnectNamedPipe(instance->pipe.get());
    instance->pipe.reset();
  }
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
  while (::GetQueuedCompletionStatus(m_port.get(), &bytes, &key, &overlapped, 0) || overlapped != nullptr) {
  }
  m_instances.clear();
  m_port.reset();
}

void PipeServer::Listen(Instance& instance) {
  std::unique_lock<std::mutex> guard(instance.lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_stopping) {
      instance.phase = Phase::kClosed;
      return;
    }
    instance.overlapped = OVERLAPPED();
    instance.cancelReason = nullptr;
    instance.phase = Phase::kListening;
    ++m_listening;
    if (::ConnectNamedPipe(instance.pipe.get(), &instance.overlapped)) {
      if (instance.skipOnSuccess) {
        ::PostQueuedCompletionStatus(m_port.get(), 0, reinterpret_cast<ULONG_PTR>(&instance), &instance.overlapped);
      }
      return;  // otherwise the completion follows
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) return;
    if (error == ERROR_PIPE_CONNECTED) {
      // A client came between the instance's creation and this call: no
      // completion is queued for that, so queue one.
      ::PostQueuedCompletionStatus(m_port.get(), 0, reinterpret_cast<ULONG_PTR>(&instance), &instance.overlapped);
      return;
    }
    --m_listening;
    // ERROR_NO_DATA: a client connected and left already.
    ::DisconnectNamedPipe(instance.pipe.get());
    if (error != ERROR_NO_DATA) Log(L"an instance of the pipe cannot listen (error %lu)", error);
  }
  instance.phase = Phase::kBroken;
}

void PipeServer::WorkerLoop() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(m_port.get(), &bytes, &key, &overlapped, INFINITE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (overlapped == nullptr) {
      if (key == kQuitKey || !ok) return;
      continue;
    }
    Instance& instance = *reinterpret_cast<Instance*>(key);
    t_handedOff = false;
    try {
      OnCompletion(instance, ok != FALSE, bytes, error);
      while (!t_handedOff && instance.finishedAtOnce) {
        instance.finishedAtOnce = false;
        OnCompletion(instance, true, instance.finishedBytes, ERROR_SUCCESS);
      }
    } catch (...) {
      // Out of memory somewhere on the way: this connection goes, the service stays.
      instance.finishedAtOnce = false;
      Close(instance, L"out of memory");
    }
  }
}

void PipeServer::OnCompletion(Instance& instance, bool ok, DWORD bytes, DWORD error) {
  Phase phase;
  const wchar_t* reason;
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    phase = instance.phase;
    reason = instance.cancelReason;
    instance.cancelReason = nullptr;
  }
  if (m_stopping) {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.phase = Phase::kClosed;
    return;
  }
  switch (phase) {
    case Phase::kListening:
      --m_listening;
      if (!ok && error != ERROR_PIPE_CONNECTED) {
        ::DisconnectNamedPipe(instance.pipe.get());
        Listen(instance);
        return;
      }
      OnConnected(instance);
      return;
    case Phase::kReading:
      if (!ok || bytes == 0) {
        // A read cancelled to close the connection may also end as a broken pipe.
        Close(instance, reason);
        return;
      }
      OnRead(instance, bytes);
      return;
    case Phase::kWriting:
      if (!ok) {
        Close(instance, error == ERROR_OPERATION_ABORTED && reason ? reason : L"the reply could not be written");
        return;
      }
      OnWritten(instance, bytes);
      return;
    case Phase::kHandling:
      OnLaterReply(instance);  // the only completion queued while handling
      return;
    default:
      return;
  }
}

void PipeServer::OnConnected(Instance& instance) {
  ULONG processId = 0;
  ::GetNamedPipeClientProcessId(instance.pipe.get(), &processId);
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.state = ConnectionState();
    instance.state.serial = ++m_serial;
    instance.clientProcessId = processId;
    instance.phase = Phase::kReading;  // counted from now on; its read starts below
    instance.since = instance.lastActive = ::GetTickCount64();
  }
  const bool keep = MakeRoom(instance);
  EnsureListener();
  if (!keep) {
    Close(instance, L"room was short, and its process holds more than its share, all being answered");
    return;
  }
  StartRead(instance);
}

std::map<DWORD, size_t> PipeServer::ConnectionsByProcess() const {
  std::map<DWORD, size_t> held;
  for (auto& instance : m_instances) {
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    const Phase phase = instance->phase;
    if ((phase == Phase::kReading || phase == Phase::kHandling || phase == Phase::kWriting) &&
        instance->cancelReason == nullptr) {
      ++held[instance->clientProcessId];
    }
  }
  return held;
}

bool PipeServer::Closable(const Instance& instance) {
  // A read that already completed carries the client's bytes: its request is
  // under way (its worker has it or is about to).
  return instance.phase == Phase::kReading && instance.cancelReason == nullptr &&
         !HasOverlappedIoCompleted(&instance.overlapped);
}

void PipeServer::CloseFromOutside(Instance& instance, const wchar_t* reason) {
  instance.cancelReason = reason;
  ::CancelIoEx(instance.pipe.get(), &instance.overlapped);
  // At once, so a client that writes now sees the pipe closed rather than
  // losing a request it believes sent.
  ::DisconnectNamedPipe(instance.pipe.get());
}

PipeServer::Instance* PipeServer::ChooseToClose(const std::map<DWORD, size_t>& held, size_t atLeast,
                                                const Instance* except) const {
  Instance* chosen = nullptr;
  size_t chosenHeld = 0;
  bool chosenPartial = true;
  ULONGLONG chosenActive = 0;
  for (auto& instance : m_instances) {
    if (instance.get() == except) continue;
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    if (!Closable(*instance)) continue;
    const auto found = held.find(instance->clientProcessId);
    const size_t count = found == held.end() ? 0 : found->second;
    if (count < atLeast) continue;
    const bool partial = instance->frameInProgress;
    const bool better = chosen == nullptr || count > chosenHeld ||
                        (count == chosenHeld && (chosenPartial && !partial)) ||
                        (count == chosenHeld && chosenPartial == partial && instance->lastActive < chosenActive);
    if (better) {
      chosen = instance.get();
      chosenHeld = count;
      chosenPartial = partial;
      chosenActive = instance->lastActive;
    }
  }
  return chosen;
}

bool PipeServer::MakeRoom(Instance& newcomer) {
  if (m_stopping) return true;
  std::lock_guard<std::mutex> guard(m_instancesLock);
  const std::map<DWORD, size_t> held = ConnectionsByProcess();
  const DWORD processId = newcomer.clientProcessId;
  const size_t own = held.count(processId) ? held.at(processId) : 0;
  size_t connected = 0;
  for (const auto& entry : held) connected += entry.second;
  // Room enough: nobody pays. (A process past its share that is made to
  // pay for each new connection only comes back at once, at a cost to all.)
  if (connected + kSpareListeners <= m_limits.maxInstances) return true;
  // Room is short: the process holding the most pays, never one holding
  // fewer than the newcomer's.
  Instance* chosen = ChooseToClose(held, own, &newcomer);
  if (chosen == nullptr) {
    // Only the newcomer's own process could pay, and all its others are
    // being answered: past its share, the newcomer goes; within, it stays
    // (the spare instances are short for a moment).
    return own <= m_limits.connectionsPerProcess;
  }
  std::lock_guard<std::mutex> instanceGuard(chosen->lock);
  CloseFromOutside(*chosen, L"room was short, and its process holds the most connections");
  return true;
}

void PipeServer::StartRead(Instance& instance) {
  std::lock_guard<std::mutex> guard(instance.lock);
  if (m_stopping) {
    instance.phase = Phase::kClosed;
    return;
  }
  instance.phase = Phase::kReading;
  instance.cancelReason = nullptr;  // a cancel the timer asked for before hit the finished read
  // Only connections hold a read buffer; listening instances (most of them) do not.
  if (instance.readBuffer.empty()) instance.readBuffer.resize(kReadBuffer);
  instance.overlapped = OVERLAPPED();
  Started(instance, ::ReadFile(instance.pipe.get(), instance.readBuffer.data(),
                               static_cast<DWORD>(instance.readBuffer.size()), nullptr, &instance.overlapped));
}

void PipeServer::Started(Instance& instance, BOOL done) {
  if (done) {
    if (instance.skipOnSuccess) {
      DWORD bytes = 0;
      ::GetOverlappedResult(instance.pipe.get(), &instance.overlapped, &bytes, FALSE);
      instance.finishedBytes = bytes;
      instance.finishedAtOnce = true;
    }
    return;
  }
  // No completion comes for an operation that failed at once: report one.
  if (::GetLastError() != ERROR_IO_PENDING) {
    ::PostQueuedCompletionStatus(m_port.get(), 0, reinterpret_cast<ULONG_PTR>(&instance), &instance.overlapped);
  }
}

void PipeServer::Account(Instance& instance) {
  const size_t held = instance.reader.HeldBytes();
  std::lock_guard<std::mutex> guard(instance.lock);
  if (held >= instance.accounted) {
    m_buffered += held - instance.accounted;
  } else {
    m_buffered -= instance.accounted - held;
  }
  instance.accounted = held;
}

bool PipeServer::KeepWithinBudgets(Instance& reader) {
  std::lock_guard<std::mutex> guard(m_instancesLock);
  // Partial-frame bytes per process, not counting connections already going.
  std::map<DWORD, size_t> bytes;
  size_t total = 0;
  for (auto& instance : m_instances) {
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    if (instance->cancelReason != nullptr || !instance->frameInProgress) continue;
    bytes[instance->clientProcessId] += instance->accounted;
    total += instance->accounted;
  }
  DWORD payer = 0;
  const wchar_t* reason = nullptr;
  const DWORD own = reader.clientProcessId;
  if (bytes[own] > m_limits.bufferPerProcess) {
    payer = own;
    reason = L"its process holds more than its share of partial requests";
  } else if (total > m_limits.bufferBudget) {
    size_t most = 0;
    for (const auto& entry : bytes) {
      if (entry.second > most) {
        most = entry.second;
        payer = entry.first;
      }
    }
    reason = L"partial requests hold too much memory, and its process holds the most";
  } else {
    return true;
  }
  // The payer's largest partial frame: this one, or one whose client is
  // waiting (a frame being read by another worker right now is left).
  Instance* largest = nullptr;
  size_t largestBytes = 0;
  for (auto& instance : m_instances) {
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    if (instance->clientProcessId != payer || !instance->frameInProgress || instance->accounted <= largestBytes) {
      continue;
    }
    if (instance.get() != &reader && !Closable(*instance)) continue;
    largest = instance.get();
    largestBytes = instance->accounted;
  }
  if (largest == &reader) {
    std::lock_guard<std::mutex> instanceGuard(reader.lock);
    reader.cancelReason = reason;
    return false;
  }
  if (largest != nullptr) {
    std::lock_guard<std::mutex> instanceGuard(largest->lock);
    CloseFromOutside(*largest, reason);
  }
  return true;
}

void PipeServer::OnRead(Instance& instance, DWORD bytes) {
  using KoraProtocol::FrameReader;
  const bool wasStarted = instance.reader.Started() || instance.dropping;
  if (!wasStarted) {
    // Until its process shook hands, a connection sends only what the handshake needs.
    const bool trusted = m_sink.IsTrusted(instance.clientProcessId);
    instance.reader.SetLimits(trusted ? KoraProtocol::kMaxFrameBytes : m_limits.untrustedFrameBytes,
                              m_limits.maxValues);
  }
  size_t used = 0;
  if (!instance.dropping) {
    used = instance.reader.Feed(instance.readBuffer.data(), bytes);
    if (instance.reader.GetState() == FrameReader::kRefused) {
      const uint32_t declared = instance.reader.DeclaredBytes();
      if (declared == 0 || declared > KoraProtocol::kMaxFrameBytes) {
        Close(instance, L"the frame's length is refused");
        return;
      }
      if (declared > m_limits.untrustedDropBytes) {
        Close(instance, L"a frame this long needs a client of its process");
        return;
      }
      // Longer than the handshake's before its process shook hands (the
      // service restarted, or its clients were dropped): the body is read
      // and dropped unkept, and the answer sends the client to shake hands.
      instance.reader.Reset();
      instance.dropping = true;
      instance.dropRemaining = declared;
    }
  }
  if (instance.dropping) {
    const size_t dropped = std::min<size_t>(bytes - used, instance.dropRemaining);
    instance.dropRemaining -= static_cast<uint32_t>(dropped);
    used += dropped;
  }
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    const ULONGLONG now = ::GetTickCount64();
    if (!wasStarted) instance.frameStarted = now;
    instance.lastActive = now;
    instance.frameInProgress = instance.reader.Started() || instance.dropping;
  }
  Account(instance);
  if (used < bytes) {
    Close(instance, L"the client sent a second request before reading the reply");
    return;
  }
  // Below one process's share nobody can be past either budget.
  if (m_buffered > m_limits.bufferPerProcess && !KeepWithinBudgets(instance)) {
    const wchar_t* reason;
    {
      std::lock_guard<std::mutex> guard(instance.lock);
      reason = instance.cancelReason;
    }
    Close(instance, reason);
    return;
  }
  if (instance.dropping ? instance.dropRemaining > 0 : instance.reader.GetState() == FrameReader::kIncomplete) {
    StartRead(instance);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.phase = Phase::kHandling;
    instance.frameInProgress = false;
  }
  if (instance.dropping) {
    instance.dropping = false;
    AnswerNotAClient(instance);
    return;
  }
  Kora::KORA_DataHandleWrapper request;
  const KORA_STATUS status = instance.reader.TakeMessage(request.Put());
  Account(instance);
  if (status < 0) {
    Close(instance, status == KORA_MSG_E_LIMIT ? L"the frame holds more values than a request may"
                                               : L"the frame is not a message");
    return;
  }
  if (!instance.state.identified) {
    DWORD error = 0;
    if (!IdentifyClient(instance.pipe.get(), instance.state.peer, error)) {
      static const wchar_t kLine[] = L"connection %llu refused: the client cannot be identified (error %lu)";
      LogRated(kLine, instance.clientProcessId, kLine, static_cast<unsigned long long>(instance.state.serial), error);
      Close(instance, nullptr);
      return;
    }
    instance.state.identified = true;
    m_sink.OnConnected(instance.state);
  }
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.laterPending = true;
  }
  if (m_sink.TakeForLater(instance.state, request.Get(), LaterReply(this, &instance, instance.state.serial))) {
    t_handedOff = true;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.laterPending = false;
  }
  instance.writeBuffer.clear();
  const bool answer = m_sink.OnRequest(instance.state, request.Get(), instance.writeBuffer);
  request.Reset();
  if (!answer) {
    Close(instance, L"dropped by the request's handler");
    return;
  }
  instance.written = 0;
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.since = ::GetTickCount64();
  }
  StartWrite(instance);
}

void PipeServer::AnswerNotAClient(Instance& instance) {
  static const wchar_t kLine[] =
      L"connection %llu of process %lu: a request larger than a handshake's before its process shook hands, "
      L"answered 0xE0FF0005 unread";
  LogRated(kLine, instance.clientProcessId, kLine, static_cast<unsigned long long>(instance.state.serial),
           instance.clientProcessId);
  Kora::KORA_DataHandleWrapper reply(0);
  KORA_Msg_PutInt32(reply.Get(), KoraProtocol::Name::kStatus, Kora::kNoHelper);
  instance.writeBuffer.clear();
  if (!KoraProtocol::EncodeFrame(reply.Get(), instance.writeBuffer)) {
    Close(instance, L"out of memory");
    return;
  }
  instance.written = 0;
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.since = ::GetTickCount64();
  }
  StartWrite(instance);
}

void PipeServer::StartWrite(Instance& instance) {
  std::lock_guard<std::mutex> guard(instance.lock);
  if (m_stopping) {
    instance.phase = Phase::kClosed;
    return;
  }
  instance.phase = Phase::kWriting;
  instance.cancelReason = nullptr;
  instance.overlapped = OVERLAPPED();
  Started(instance, ::WriteFile(instance.pipe.get(), instance.writeBuffer.data() + instance.written,
                                static_cast<DWORD>(instance.writeBuffer.size() - instance.written), nullptr,
                                &instance.overlapped));
}

void PipeServer::OnWritten(Instance& instance, DWORD bytes) {
  instance.written += bytes;
  if (bytes == 0) {
    Close(instance, L"the reply could not be written");
    return;
  }
  if (instance.written < instance.writeBuffer.size()) {
    StartWrite(instance);
    return;
  }
  // A large reply's buffer goes; a small one stays for the next.
  if (instance.writeBuffer.capacity() > kReadBuffer) std::vector<uint8_t>().swap(instance.writeBuffer);
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.since = instance.lastActive = ::GetTickCount64();
  }
  StartRead(instance);
}

void LaterReply::Send(std::vector<uint8_t> frame) const {
  if (m_server) m_server->CompleteLater(m_instance, m_serial, &frame);
}

void LaterReply::Drop() const {
  if (m_server) m_server->CompleteLater(m_instance, m_serial, nullptr);
}

void PipeServer::CompleteLater(void* target, uint64_t serial, std::vector<uint8_t>* frame) {
  // Instances live until Stop clears them, which it does under this lock
  // once m_stopping is set.
  std::lock_guard<std::mutex> guard(m_instancesLock);
  if (m_stopping) return;
  Instance& instance = *static_cast<Instance*>(target);
  std::lock_guard<std::mutex> instanceGuard(instance.lock);
  if (instance.phase != Phase::kHandling || !instance.laterPending || instance.state.serial != serial) return;
  instance.laterPending = false;
  instance.laterDrop = frame == nullptr;
  if (frame != nullptr) instance.writeBuffer = std::move(*frame);
  ::PostQueuedCompletionStatus(m_port.get(), 0, reinterpret_cast<ULONG_PTR>(&instance), &instance.overlapped);
}

void PipeServer::OnLaterReply(Instance& instance) {
  bool drop;
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    drop = instance.laterDrop;
    instance.since = ::GetTickCount64();
  }
  if (drop) {
    Close(instance, L"dropped by the request's handler");
    return;
  }
  instance.written = 0;
  StartWrite(instance);
}

void PipeServer::Close(Instance& instance, const wchar_t* reason) {
  if (reason != nullptr) {
    // Keyed by the reason: a process can make the service close connections at will.
    LogRated(reason, instance.clientProcessId, L"connection %llu of process %lu closed: %ls",
             static_cast<unsigned long long>(instance.state.serial), instance.clientProcessId, reason);
  }
  if (instance.state.identified) m_sink.OnClosed(instance.state);
  instance.reader.Reset();
  instance.dropping = false;
  Account(instance);
  std::vector<uint8_t>().swap(instance.writeBuffer);
  std::vector<uint8_t>().swap(instance.readBuffer);
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.state = ConnectionState();
    instance.phase = Phase::kClosed;
    instance.frameInProgress = false;
    instance.laterPending = false;
    instance.clientProcessId = 0;
  }
  ::DisconnectNamedPipe(instance.pipe.get());
  Listen(instance);
}

void PipeServer::EnsureListener() {
  if (m_stopping) return;
  std::lock_guard<std::mutex> guard(m_instancesLock);
  // Every instance that serves no connection listens: a process past its
  // share only ever takes listeners for a moment, so a newcomer finds one.
  while (m_instances.size() < m_limits.maxInstances) {
    Instance* created = nullptr;
    const DWORD error = CreateInstance(false, created);
    if (error != ERROR_SUCCESS) {
      Log(L"another instance of the pipe cannot be made (error %lu)", error);
      return;
    }
    Listen(*created);
  }
  if (m_listening > 0) return;
  // Every instance is taken (connections over the limit stay only while
  // nothing else could go): the process holding the most pays.
  Instance* chosen = ChooseToClose(ConnectionsByProcess(), 0, nullptr);
  if (chosen != nullptr) {
    std::lock_guard<std::mutex> instanceGuard(chosen->lock);
    CloseFromOutside(*chosen, L"every instance was taken, and its process holds the most");
  }
}

void PipeServer::TimerLoop() {
  ULONGLONG lastTick = ::GetTickCount64();
  while (::WaitForSingleObject(m_stopEvent.get(), kTickMs) == WAIT_TIMEOUT) {
    const ULONGLONG now = ::GetTickCount64();
    {
      std::lock_guard<std::mutex> guard(m_instancesLock);
      for (auto& instance : m_instances) {
        std::lock_guard<std::mutex> instanceGuard(instance->lock);
        if (instance->cancelReason != nullptr) continue;
        const wchar_t* reason = nullptr;
        if (instance->phase == Phase::kReading && instance->frameInProgress) {
          if (Since(instance->frameStarted, now) > m_limits.frameTimeoutMs) {
            reason = L"the request was not complete in time";
          }
        } else if (instance->phase == Phase::kReading) {
          if (Since(instance->since, now) > m_limits.idleTimeoutMs) reason = L"idle";
        } else if (instance->phase == Phase::kWriting) {
          if (Since(instance->since, now) > m_limits.writeTimeoutMs) {
            reason = L"the client did not read its reply in time";
          }
        }
        if (reason != nullptr) {
          instance->cancelReason = reason;
          ::CancelIoEx(instance->pipe.get(), &instance->overlapped);
        }
      }
    }
    // Instances that could not listen try again.
    std::vector<Instance*> broken;
    {
      std::lock_guard<std::mutex> guard(m_instancesLock);
      for (auto& instance : m_instances) {
        std::lock_guard<std::mutex> instanceGuard(instance->lock);
        if (instance->phase == Phase::kBroken) broken.push_back(instance.get());
      }
    }
    for (Instance* instance : broken) Listen(*instance);
    EnsureListener();
    if (now - lastTick >= 1000) {
      lastTick = now;
      m_sink.OnTick();
    }
  }
}

}  // namespace KoraService
