// The service's transport: a bounded set of overlapped pipe instances served
// by a few worker threads through one I/O completion port, with time-outs on
// every wait and a stop that cancels everything under way.
//
// Limits (PipeLimits; the defaults are what the service uses):
//  - at most maxInstances instances of the pipe (so at most that many
//    connections); the server keeps spare instances listening, and when every
//    instance is taken it closes an idle connection (idle at least
//    evictAfterIdleMs) to make room: one of the process that holds the most
//    connections, the one idle the longest; the client library reconnects by
//    itself;
//  - a request frame's buffer grows as its bytes arrive; all partial frames
//    together may hold at most bufferBudget bytes (the connection that would
//    pass it is closed), one frame at most kMaxFrameBytes;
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
// the worker threads (TakeForLater, OnRequest, OnClosed) and the timer thread
// (OnTick); a LaterReply may be sent from any thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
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
};

struct PipeLimits {
  uint32_t maxInstances = 64;
  uint32_t workers = 4;
  uint32_t frameTimeoutMs = 10000;
  uint32_t writeTimeoutMs = 10000;
  uint32_t idleTimeoutMs = 60000;
  uint32_t evictAfterIdleMs = 250;
  size_t bufferBudget = 32u * 1024 * 1024;
};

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
    std::mutex lock;  // guards the fields below against the timer thread
    Phase phase = Phase::kClosed;
    ULONGLONG since = 0;           // idle since (reading, nothing started) / write started
    ULONGLONG frameStarted = 0;    // first byte of the current frame
    bool frameInProgress = false;  // some bytes of a request have arrived
    const wchar_t* cancelReason = nullptr;  // why the timer cancelled its I/O
    KoraProtocol::FrameReader reader;
    size_t accounted = 0;          // reader bytes counted in the budget
    std::vector<uint8_t> readBuffer;
    std::vector<uint8_t> writeBuffer;
    size_t written = 0;
    ConnectionState state;
    DWORD clientProcessId = 0;  // known from the connection on (the peer only after a request)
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
  // After ReadFile/WriteFile: what to do when it did not stay pending.
  void Started(Instance& instance, BOOL done);
  void Close(Instance& instance, const wchar_t* reason);
  // Keeps a spare listener, or makes room by closing the longest idle connection.
  void EnsureListener();
  void Account(Instance& instance);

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

  std::mutex m_instancesLock;  // guards m_instances (the instances themselves have their own locks)
  std::vector<std::unique_ptr<Instance>> m_instances;  // never shrinks while serving
  std::vector<std::thread> m_workers;
  std::thread m_timer;
};

}  // namespace KoraService
