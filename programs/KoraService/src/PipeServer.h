// The service's transport: a bounded set of overlapped pipe instances served
// by a few worker threads through one I/O completion port, with time-outs on
// every wait and a stop that cancels everything under way.
//
// Fair shares. Every connection is charged to its client process, as the
// pipe names it (GetNamedPipeClientProcessId, never anything a client
// writes). When room is needed, the process holding the most pays, never a
// newcomer holding less:
//  - connections: maxInstances instances of the pipe (as many as a name
//    allows), each listening while it serves no connection (only
//    connections hold a read buffer). A connection that leaves fewer than
//    kSpareListeners free closes one of the process holding the most (never
//    of a process holding fewer than the newcomer's): the least recently
//    active of those waiting for their client, an idle one before a
//    half-sent frame, never one whose request is being answered; a process
//    past connectionsPerProcess whose others are all being answered loses
//    the new one instead. So a newcomer always finds an instance free, and a
//    process holds more than its share only while nobody needs the room
//    (made to pay for each new connection while there is room, it would only
//    come back at once, at a cost to all). The client library reconnects by
//    itself;
//  - half-sent frames: a frame's buffer grows as its bytes arrive; all
//    partial frames of one process together may hold bufferPerProcess bytes
//    and all of them bufferBudget; past either, the largest partial frame of
//    the process holding the most goes;
//  - before trust: a connection whose process has no client yet (see
//    IConnectionSink::IsTrusted) keeps only frames of untrustedFrameBytes
//    (the handshake's); a longer one, up to untrustedDropBytes, is read and
//    dropped unkept and answered 0xE0FF0005, so its client shakes hands (a
//    request sent again after a restart); a longer one still is refused at
//    its header. Every frame is read with at most maxValues values
//    (KORA_Msg_DeserializeLimited), so reading it costs memory and time in
//    proportion to its size;
//  - a started frame must be complete within frameTimeoutMs, a reply must be
//    taken by the client within writeTimeoutMs, and a connection with nothing
//    under way is closed after idleTimeoutMs;
//  - one request at a time per connection: a client that sends more than one
//    frame before reading the reply is disconnected.
//
// A request the sink answers later (TakeForLater) leaves its connection
// waiting, reading nothing, until the reply comes through its LaterReply;
// the pipe worker is free meanwhile.
//
// Threads: Start and Stop from one controlling thread; the sink is called on
// the worker threads (TakeForLater, OnRequest, OnClosed, IsTrusted) and the
// timer thread (OnTick); a LaterReply may be sent from any thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CvCommon/UniqueHandle.h"
#include "KoraMsg.h"
#include "KoraProtocol/Frame.h"
#include "Peer.h"

namespace KoraService {

// What the server keeps per connection for the sink.
struct ConnectionState {
  uint64_t serial = 0;  // numbers the connections, for the log
  bool identified = false;
  Peer peer;
  std::vector<uint8_t> challenge;  // the handshake's open server nonce
};

class PipeServer;

// The reply to a request that the sink took to answer later: Send or Drop
// it once, from any thread. A reply whose connection has closed meanwhile,
// or that comes once the server is stopping, goes nowhere. Valid until the
// server is destroyed.
class LaterReply {
 public:
  LaterReply() = default;
  // Sends `frame` (an encoded reply) on the request's connection.
  void Send(std::vector<uint8_t> frame) const;
  // Closes the request's connection without a reply.
  void Drop() const;

 private:
  friend class PipeServer;
  LaterReply(PipeServer* server, void* instance, uint64_t serial)
      : m_server(server), m_instance(instance), m_serial(serial) {}
  PipeServer* m_server = nullptr;
  void* m_instance = nullptr;
  uint64_t m_serial = 0;
};

class IConnectionSink {
 public:
  virtual ~IConnectionSink() = default;
  // The peer of a new connection is known (after its first frame arrived).
  virtual void OnConnected(ConnectionState& connection) = 0;
  // A whole request arrived: `reply` gets the frame to send back; false
  // closes the connection without a reply.
  virtual bool OnRequest(ConnectionState& connection, KORA_DATA_HANDLE request, std::vector<uint8_t>& reply) = 0;
  // Asked first, for every whole request: true when the sink takes it to
  // answer later through `later` (it keeps its own reference to `request`);
  // false to have OnRequest answer it now.
  virtual bool TakeForLater(ConnectionState&, KORA_DATA_HANDLE, const LaterReply&) { return false; }
  // The connection closed, for whatever reason (only for connections whose
  // peer was known).
  virtual void OnClosed(ConnectionState& connection) = 0;
  // About once a second, on the timer thread.
  virtual void OnTick() = 0;
  // Whether `processId` holds a client (it shook hands): its frames may be
  // of any size up to kMaxFrameBytes. Called once per frame; must be quick.
  virtual bool IsTrusted(uint32_t processId) = 0;
};

struct PipeLimits {
  uint32_t maxInstances = 254;
  uint32_t connectionsPerProcess = 16;
  uint32_t workers = 4;
  uint32_t frameTimeoutMs = 10000;
  uint32_t writeTimeoutMs = 10000;
  uint32_t idleTimeoutMs = 60000;
  size_t bufferBudget = 32u * 1024 * 1024;
  size_t bufferPerProcess = 16u * 1024 * 1024;
  uint32_t untrustedFrameBytes = 4096;
  uint32_t untrustedDropBytes = 256u * 1024;
  uint32_t maxValues = 65536;
};

// Instances kept listening when room is short (see "Fair shares" above).
constexpr uint32_t kSpareListeners = 8;

class PipeServer {
 public:
  PipeServer(std::wstring name, PipeLimits limits, IConnectionSink& sink);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Claims the pipe name and starts serving: ERROR_SUCCESS; ERROR_PIPE_BUSY
  // when another process already serves the name; or the error creating the
  // pipe gave.
  DWORD Start();
  // Cancels every pending read and write, closes every instance (clients
  // with a request under way see the pipe break) and joins the threads.
  // Idempotent.
  void Stop();

 private:
  // kBroken: the instance could not listen; the timer tries again.
  enum class Phase { kClosed, kBroken, kListening, kReading, kHandling, kWriting };
  struct Instance {
    CvCommon::unique_hfile pipe;
    OVERLAPPED overlapped = {};
    // Guards the fields below, up to clientProcessId, against the timer
    // thread and the other workers, which read them to choose what to close.
    // Taken after m_instancesLock when both are held (the order is written
    // there).
    std::mutex lock;
    Phase phase = Phase::kClosed;
    ULONGLONG since = 0;           // idle since (reading, nothing started) / write started
    ULONGLONG lastActive = 0;      // connected, bytes read or a reply written: the LRU order
    ULONGLONG frameStarted = 0;    // first byte of the current frame
    bool frameInProgress = false;  // some bytes of a request have arrived
    const wchar_t* cancelReason = nullptr;  // why its I/O was cancelled (it is being closed)
    size_t accounted = 0;          // reader bytes counted in the budgets
    DWORD clientProcessId = 0;     // from the connection on (the peer only after a request)
    // The rest belongs to the worker that handles the instance's completion.
    KoraProtocol::FrameReader reader;
    // A frame too long for an untrusted connection, read and dropped: how
    // much of its body is still to come.
    bool dropping = false;
    uint32_t dropRemaining = 0;
    std::vector<uint8_t> readBuffer;
    std::vector<uint8_t> writeBuffer;
    size_t written = 0;
    ConnectionState state;
    // Operations that finish at once queue no completion (when the system
    // allows that): the worker that started one handles it next.
    bool skipOnSuccess = false;
    bool finishedAtOnce = false;
    DWORD finishedBytes = 0;
    // A request the sink took (kHandling): its LaterReply is still to come,
    // and whether that reply drops the connection.
    bool laterPending = false;
    bool laterDrop = false;
  };
  friend class LaterReply;

  DWORD CreateInstance(bool first, Instance*& created);
  void Listen(Instance& instance);
  void WorkerLoop();
  void TimerLoop();
  void OnCompletion(Instance& instance, bool ok, DWORD bytes, DWORD error);
  void OnConnected(Instance& instance);
  void OnRead(Instance& instance, DWORD bytes);
  void OnWritten(Instance& instance, DWORD bytes);
  // A LaterReply: `frame` to send, or null to drop the connection.
  void CompleteLater(void* instance, uint64_t serial, std::vector<uint8_t>* frame);
  // On a worker: the later reply arrived.
  void OnLaterReply(Instance& instance);
  void StartRead(Instance& instance);
  void StartWrite(Instance& instance);
  // Answers a dropped frame 0xE0FF0005 (not a client), as for any request
  // of a process without a client.
  void AnswerNotAClient(Instance& instance);
  // After ReadFile/WriteFile: what to do when it did not stay pending.
  void Started(Instance& instance, BOOL done);
  void Close(Instance& instance, const wchar_t* reason);
  // Makes the instances (all of them, at the start); when every instance
  // is taken, closes a connection of the process holding the most.
  void EnsureListener();
  // A new connection of `newcomer`'s process: closes one of that process
  // past its share, or of the process holding the most when the service is
  // full. False when the newcomer itself must go.
  bool MakeRoom(Instance& newcomer);
  // After a read grew `reader`'s frame past a budget: closes the largest
  // partial frame of the process holding the most. False when that is
  // `reader` itself (the caller closes it).
  bool KeepWithinBudgets(Instance& reader);
  void Account(Instance& instance);

  // Under m_instancesLock: connections per client process (not those being
  // closed); each instance is read under its own lock.
  std::map<DWORD, size_t> ConnectionsByProcess() const;
  // Under m_instancesLock: of the connections (but `except`) of processes
  // holding at least `atLeast`, the one to close: of the process holding
  // the most, an idle one before a half-sent frame, the least recently
  // active. Null when none can be closed.
  Instance* ChooseToClose(const std::map<DWORD, size_t>& held, size_t atLeast, const Instance* except) const;
  // Under m_instancesLock and `instance`'s lock: whether it waits for its
  // client (reading, its read still pending) and may be closed.
  static bool Closable(const Instance& instance);
  // Under `instance`'s lock: cancels its read and disconnects it; its
  // worker closes it with `reason` when the read ends.
  static void CloseFromOutside(Instance& instance, const wchar_t* reason);

  std::wstring m_name;
  PipeLimits m_limits;
  IConnectionSink& m_sink;
  CvCommon::unique_handle m_port;
  CvCommon::unique_handle m_stopEvent;
  SECURITY_ATTRIBUTES m_security = {};
  CvCommon::unique_hlocal m_descriptor;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_started{false};
  std::atomic<long> m_listening{0};
  std::atomic<size_t> m_buffered{0};
  std::atomic<uint64_t> m_serial{0};

  // Guards m_instances (the instances themselves have their own locks).
  // Lock order: m_instancesLock, then an instance's lock, then the service
  // log's (Listen and EnsureListener log under the first two). The sink is
  // called, and a LaterReply completes, with no lock of the server's held,
  // so the sink's own locks (the sessions', the slow-work pool's) never
  // nest with these.
  std::mutex m_instancesLock;
  std::vector<std::unique_ptr<Instance>> m_instances;  // never shrinks while serving
  std::vector<std::thread> m_workers;
  std::thread m_timer;
};

}  // namespace KoraService
