/*
 * Builds the table of operation handlers, serves the requests the transport passes on, and counts
 * connections per client process. A request goes from Answer to Dispatch to its handler; the
 * status is written into a reply named after the operation and encoded as a frame. TakeForLater
 * moves requests whose handler Waits onto the slow-work pool and sends their frame later through
 * LaterReply. Dispatch requires a known client ID for every operation except the handshake.
 */
#include "Server.h"

#include "Handlers.h"
#include "KoraCodec/MailFormat.h"
#include "KoraCodec/ToolbarMails.h"
#include "KoraCodec/UrlFilterRecords.h"
#include "KoraDataHandleWrapper.h"
#include "KoraProtocol/Frame.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "ProductPlugins.h"
#include "ServiceLog.h"
#include "TestControl.h"
#include "ToolbarHandlers.h"

namespace KoraService {

using namespace KoraProtocol;
using namespace Kora;

// The mail plug-ins are set up first. The toolbar gets its standard handlers and then the
// certificate check, which replaces any handler already in that slot. Execute-command dispatches
// by command ID to the mail router or to the URL rating handler.
Server::Server(ServerOptions options)
    : m_options(std::move(options)),
      m_stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_settings(m_options.dataFolder, m_options.reloadIntervalMs),
      m_transport(m_options.pipe, m_options.limits, *this) {
  auto mails = std::make_shared<MailRouter>();
  auto toolbar = std::make_shared<ToolbarPlugin>(m_options.dataFolder, m_options.testControl);
  AddToolbarHandlers(*toolbar, m_options.dataFolder, m_settings);
  toolbar->SetHandler(ToolbarMail::kCertCheck, MakeCertCheckHandler());
  mails->Register(ToolbarMail::kTarget, toolbar);
  mails->Register(kDiagnosticsTarget, MakeDiagnosticsPlugin());
  std::shared_ptr<IHandler> session = MakeSessionHandler(m_sessions);
  std::shared_ptr<IHandler> handshake = MakeHandshakeHandler(m_sessions);
  // Challenge and init share one handshake handler and are the only operations that skip the
  // client check in Dispatch.
  m_handlers[kOpChallenge] = handshake;
  m_handlers[kOpInit] = handshake;
  for (uint32_t operation : {kOpGenerateTrackingId, kOpRegisterProduct, kOpCreateContext, kOpDestroyContext,
                             kOpProductLogOff, kOpDestroyTrackingId, kOpUnInit}) {
    m_handlers[operation] = session;
  }
  m_handlers[kOpExecuteCommand] =
      MakeCommandHandler(m_sessions, {{kMailCommand, mails}, {UrlRating::kCommand, MakeRatingHandler(m_settings)}});
  m_handlers[kOpGetConfig] = MakeUrlFilterHandler(m_sessions, m_settings);
  if (m_options.testControl) m_control.reset(new TestControl(m_sessions, m_stopEvent.get()));
}

Server::~Server() { Stop(); }

DWORD Server::Start() { return m_transport.Start(); }

void Server::Stop() {
  ::SetEvent(m_stopEvent.get());  // ends a test delay at once
  m_slowWork.Stop();              // slow requests end at once and answer
  m_transport.Stop();
}

// Each connection counts against its process ID, so OnClosed can tell when the last one of a
// process ends.
void Server::OnConnected(ConnectionState& connection) {
  const Peer& peer = connection.peer;
  static const wchar_t kLine[] = L"connection %llu: process %u (%ls), user %ls (%ls)";
  LogRated(kLine, peer.processId, kLine, static_cast<unsigned long long>(connection.serial), peer.processId,
           peer.image.empty() ? L"image unknown" : peer.image.c_str(), peer.userSid.c_str(),
           peer.account.empty() ? L"account unknown" : peer.account.c_str());
  std::lock_guard<std::mutex> guard(m_connectionsLock);
  ++m_connections[peer.processId];
}

void Server::OnClosed(ConnectionState& connection) {
  const uint32_t processId = connection.peer.processId;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(m_connectionsLock);
    const auto found = m_connections.find(processId);
    if (found != m_connections.end() && --found->second == 0) {
      m_connections.erase(found);
      last = true;
    }
  }
  // Ended processes are dropped on every close and every tick; a process's unwatched sessions go
  // only when its last connection closes.
  m_sessions.DropEndedProcesses(processId);
  if (last) m_sessions.DropUnwatched(processId);
}

void Server::OnTick() { m_sessions.DropEndedProcesses(); }

bool Server::IsTrusted(uint32_t processId) { return m_sessions.HasClient(processId); }

int32_t Server::Dispatch(uint32_t operation, Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  // With test control on, an injected fault comes before everything except control requests: a
  // negative fault is returned as the status, and a dropped caller gets no reply.
  if (m_control && operation != kOpControl) {
    const int32_t fault = m_control->TakeFault(operation, caller.drop);
    if (fault < 0 || caller.drop) return fault;
  }
  if (operation == kOpControl) {
    if (!m_control) {
      Log(L"control request of process %u refused: the service runs without --test-control", caller.peer.processId);
      return kBadArgument;
    }
    return m_control->Handle(caller, request, reply);
  }
  const auto found = m_handlers.find(operation);
  if (found == m_handlers.end()) return kBadArgument;
  // Every operation but the handshake must name a client ID that the sessions know for this peer;
  // otherwise kNoHelper is returned and the handler does not run.
  if (operation != kOpChallenge && operation != kOpInit) {
    caller.clientId = TextAt(request, Name::kClientId);
    if (!m_sessions.IsClientOf(caller.clientId, caller.peer)) return kNoHelper;
  }
  return found->second->Handle(caller, request, reply);
}

bool Server::OnRequest(ConnectionState& connection, KORA_DATA_HANDLE request, std::vector<uint8_t>& frame) {
  Caller caller{connection.peer, connection.challenge, std::string(), false};
  return Answer(caller, request, frame);
}

namespace {

// What a slow request keeps of its connection: its own reference to the
// request, a copy of who sent it, and the way back.
struct SlowRequest {
  KORA_DataHandleWrapper request;
  Peer peer;
  LaterReply later;
};

}  // namespace

// Only requests whose handler Waits are taken; false makes the transport answer at once. The
// request gets its own shared reference and the peer is copied, so the work item outlives the
// connection state. If Answer drops the caller or throws, the later reply is dropped instead of
// sent.
bool Server::TakeForLater(ConnectionState& connection, KORA_DATA_HANDLE request, const LaterReply& later) {
  try {
    uint32_t operation = 0;
    KORA_Msg_GetNameID(request, &operation);
    const auto found = m_handlers.find(operation);
    if (found == m_handlers.end() || !found->second->Waits(request)) return false;
    auto slow = std::make_shared<SlowRequest>();
    if (slow->request.Share(request) < 0) return false;
    slow->peer = connection.peer;
    slow->later = later;
    // No room: answered at once on this worker, where the handler says busy.
    return m_slowWork.Run(connection.peer.processId, [this, slow](HANDLE stop) {
      try {
        std::vector<uint8_t> challenge;  // a slow request is never a handshake
        Caller caller{slow->peer, challenge, std::string(), false};
        caller.stop = stop;
        std::vector<uint8_t> frame;
        if (Answer(caller, slow->request.Get(), frame)) {
          slow->later.Send(std::move(frame));
          return;
        }
      } catch (...) {
        // Out of memory: the connection goes.
      }
      slow->later.Drop();
    });
  } catch (...) {
    return false;  // out of memory: answered at once
  }
}

// Any exception from dispatch becomes kOutOfMemory, and a caller marked drop gets no frame. If the
// full reply does not encode, a bare status frame goes instead, with a nonnegative status turned
// into kOutOfMemory so success is never reported without its data.
bool Server::Answer(Caller& caller, KORA_DATA_HANDLE request, std::vector<uint8_t>& frame) {
  uint32_t operation = 0;
  KORA_Msg_GetNameID(request, &operation);
  int32_t status;
  KORA_DataHandleWrapper reply(operation);
  try {
    status = Dispatch(operation, caller, request, reply.Get());
  } catch (...) {
    status = kOutOfMemory;
  }
  if (caller.drop) return false;
  KORA_Msg_PutInt32(reply.Get(), Name::kStatus, status);
  if (EncodeFrame(reply.Get(), frame)) return true;
  // The answer does not fit in a frame: the failure does.
  KORA_DataHandleWrapper failure(operation);
  KORA_Msg_PutInt32(failure.Get(), Name::kStatus, status < 0 ? status : kOutOfMemory);
  return EncodeFrame(failure.Get(), frame);
}

}  // namespace KoraService
