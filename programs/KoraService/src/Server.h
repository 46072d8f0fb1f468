// The Kora service: the transport (PipeServer) and the sessions (Sessions),
// with a handler per request family (Handlers.h). A request is answered by
// the handler of its operation; every request but the handshake's must
// carry the ID of a client that the sending process and user made (else
// 0xE0FF0005, and the client library shakes hands again).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "Handler.h"
#include "PipeServer.h"
#include "Sessions.h"
#include "Settings.h"
#include "SlowWork.h"

namespace KoraService {

class TestControl;

struct ServerOptions {
  std::wstring pipe;
  std::wstring dataFolder;
  bool testControl = false;  // serve the fault-control request and the fixture mail replies
  uint32_t reloadIntervalMs = 0;  // how often the data files' stamps are checked (0: every request)
  PipeLimits limits;
};

class Server final : private IConnectionSink {
 public:
  explicit Server(ServerOptions options);
  ~Server() override;

  // Claims the pipe and serves (PipeServer::Start's result).
  DWORD Start();
  // Stops serving within a second, whatever the clients do.
  void Stop();

 private:
  void OnConnected(ConnectionState& connection) override;
  bool OnRequest(ConnectionState& connection, KORA_DATA_HANDLE request, std::vector<uint8_t>& reply) override;
  bool TakeForLater(ConnectionState& connection, KORA_DATA_HANDLE request, const LaterReply& later) override;
  // Answers `request` into `frame` as `caller`; false: close the connection.
  bool Answer(Caller& caller, KORA_DATA_HANDLE request, std::vector<uint8_t>& frame);
  void OnClosed(ConnectionState& connection) override;
  void OnTick() override;
  bool IsTrusted(uint32_t processId) override;
  int32_t Dispatch(uint32_t operation, Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply);

  ServerOptions m_options;
  CvCommon::unique_handle m_stopEvent;
  Sessions m_sessions;
  Settings m_settings;
  std::unique_ptr<TestControl> m_control;  // only with testControl
  std::map<uint32_t, std::shared_ptr<IHandler>> m_handlers;  // by operation; fixed once made
  std::mutex m_connectionsLock;  // guards m_connections
  std::map<uint32_t, uint32_t> m_connections;  // open connections per client process
  SlowWork m_slowWork;     // its jobs reply through m_transport: stopped before it
  PipeServer m_transport;  // last: stopped and destroyed first
};

}  // namespace KoraService
