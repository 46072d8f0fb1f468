#include "PipeServer.h"

#include <sddl.h>

#include <map>

#include "KoraDataHandleWrapper.h"
#include "ServiceLog.h"

namespace KoraService {

namespace {

// Milliseconds from `then` to `now`; 0 when `then` is later (a worker set it
// after the caller read the clock).
ULONGLONG Since(ULONGLONG then, ULONGLONG now) { return now > then ? now - then : 0; }

constexpr ULONG_PTR kQuitKey = 1;
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr long kSpareListeners = 4;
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
  instance->readBuffer.resize(kReadBuffer);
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
        Close(instance, error == ERROR_OPERATION_ABORTED && reason ? reason : nullptr);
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
    instance.since = ::GetTickCount64();
  }
  EnsureListener();
  StartRead(instance);
}

void PipeServer::StartRead(Instance& instance) {
  std::lock_guard<std::mutex> guard(instance.lock);
  if (m_stopping) {
    instance.phase = Phase::kClosed;
    return;
  }
  instance.phase = Phase::kReading;
  instance.cancelReason = nullptr;  // a cancel the timer asked for before hit the finished read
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
  if (held >= instance.accounted) {
    m_buffered += held - instance.accounted;
  } else {
    m_buffered -= instance.accounted - held;
  }
  instance.accounted = held;
}

void PipeServer::OnRead(Instance& instance, DWORD bytes) {
  using KoraProtocol::FrameReader;
  const bool wasStarted = instance.reader.Started();
  const size_t used = instance.reader.Feed(instance.readBuffer.data(), bytes);
  Account(instance);
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    if (!wasStarted) instance.frameStarted = ::GetTickCount64();
    instance.frameInProgress = instance.reader.Started();
  }
  if (instance.reader.GetState() == FrameReader::kRefused) {
    Close(instance, L"the frame's length is refused");
    return;
  }
  if (used < bytes) {
    Close(instance, L"the client sent a second request before reading the reply");
    return;
  }
  if (m_buffered > m_limits.bufferBudget) {
    Close(instance, L"partial requests hold too much memory");
    return;
  }
  if (instance.reader.GetState() == FrameReader::kIncomplete) {
    StartRead(instance);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.phase = Phase::kHandling;
    instance.frameInProgress = false;
  }
  Kora::KORA_DataHandleWrapper request;
  const KORA_STATUS status = instance.reader.TakeMessage(request.Put());
  Account(instance);
  if (status < 0) {
    Close(instance, L"the frame is not a message");
    return;
  }
  if (!instance.state.identified) {
    DWORD error = 0;
    if (!IdentifyClient(instance.pipe.get(), instance.state.peer, error)) {
      Log(L"connection %llu refused: the client cannot be identified (error %lu)",
          static_cast<unsigned long long>(instance.state.serial), error);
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
    instance.since = ::GetTickCount64();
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
    Log(L"connection %llu of process %u closed: %ls", static_cast<unsigned long long>(instance.state.serial),
        instance.state.peer.processId, reason);
  }
  if (instance.state.identified) m_sink.OnClosed(instance.state);
  instance.reader.Reset();
  Account(instance);
  std::vector<uint8_t>().swap(instance.writeBuffer);
  {
    std::lock_guard<std::mutex> guard(instance.lock);
    instance.state = ConnectionState();
    instance.phase = Phase::kClosed;
    instance.frameInProgress = false;
    instance.laterPending = false;
  }
  ::DisconnectNamedPipe(instance.pipe.get());
  Listen(instance);
}

void PipeServer::EnsureListener() {
  if (m_stopping) return;
  std::lock_guard<std::mutex> guard(m_instancesLock);
  if (m_listening >= kSpareListeners) return;
  if (m_instances.size() < m_limits.maxInstances) {
    Instance* created = nullptr;
    const DWORD error = CreateInstance(false, created);
    if (error != ERROR_SUCCESS) {
      Log(L"another instance of the pipe cannot be made (error %lu)", error);
      return;
    }
    Listen(*created);
    return;
  }
  if (m_listening > 0) return;
  // Every instance is taken: an idle connection makes room, taken from the
  // process that holds the most connections (so one process that hoards
  // them loses its own first), the one idle the longest.
  const ULONGLONG now = ::GetTickCount64();
  std::map<DWORD, size_t> held;  // connections per client process
  for (auto& instance : m_instances) {
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    if (instance->phase != Phase::kListening && instance->phase != Phase::kClosed &&
        instance->phase != Phase::kBroken) {
      ++held[instance->clientProcessId];
    }
  }
  Instance* chosen = nullptr;
  size_t chosenHeld = 0;
  ULONGLONG chosenSince = now;
  for (auto& instance : m_instances) {
    std::lock_guard<std::mutex> instanceGuard(instance->lock);
    if (instance->phase != Phase::kReading || instance->frameInProgress || instance->cancelReason != nullptr ||
        Since(instance->since, now) < m_limits.evictAfterIdleMs) {
      continue;
    }
    const size_t count = held[instance->clientProcessId];
    if (count > chosenHeld || (count == chosenHeld && instance->since < chosenSince)) {
      chosen = instance.get();
      chosenHeld = count;
      chosenSince = instance->since;
    }
  }
  if (chosen != nullptr) {
    std::lock_guard<std::mutex> instanceGuard(chosen->lock);
    chosen->cancelReason = L"idle, and every instance was taken";
    ::CancelIoEx(chosen->pipe.get(), &chosen->overlapped);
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
