// The one interface every request family of the service stands behind: the
// session requests, the handshake, the command families (mails to the
// product plug-ins, URL ratings), the URL-filter answers and the test
// control. The server owns the transport and the sessions; it looks up the
// handler for a request and writes the status the handler returns.
//
// A handler runs on one of the server's pipe workers, any number of them
// at once, and must return promptly: a handler that waits holds a worker.
// A request whose handler may wait on something outside the service (Waits)
// runs on the slow-work pool instead (SlowWork.h), with a stop event.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KoraMsg.h"
#include "Peer.h"

namespace KoraService {

// Who sent a request, and what the connection it came on carries.
struct Caller {
  const Peer& peer;
  // The connection's open challenge (a server nonce), empty when none.
  std::vector<uint8_t>& challenge;
  // The client the request speaks for, checked against the peer; empty for
  // the requests that come before a client exists.
  std::string clientId;
  // Set by a handler to close the connection instead of replying.
  bool drop = false;
  // Set when the request runs on the slow-work pool: signalled when its
  // wait must end at once (the service stops, or the pool makes room for
  // another process). Null on a pipe worker, where a handler that waits
  // has no room and answers busy instead.
  HANDLE stop = nullptr;
};

class IHandler {
 public:
  virtual ~IHandler() = default;
  // Answers `request` into `reply` (the reply's root, or the payload handle
  // of a command family) and returns the status.
  virtual int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) = 0;
  // Whether answering `request` may wait on something outside the service
  // (a remote host); such requests go to the slow-work pool. Cheap: it
  // looks at the request's codes only.
  virtual bool Waits(KORA_DATA_HANDLE) const { return false; }
};

}  // namespace KoraService
