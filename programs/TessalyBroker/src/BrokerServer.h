// The broker's COM server: the class object of the broker class, the broker
// objects it makes, and the server's life from registration to idle exit.
//
// The server lives in the multithreaded apartment: COM's RPC threads call the
// objects directly and concurrently. At most kMaxConcurrentRequests requests
// run through the dispatcher at once; the others wait for a turn.
#pragma once

#include <windows.h>

namespace Broker {

class Dispatcher;

constexpr LONG kMaxConcurrentRequests = 16;
// How long a request waits for a turn before it is refused as busy.
constexpr DWORD kTurnWaitMs = 30000;

// How long a server waits for its first object, however short its idle time:
// COM starts the server and then waits a fixed second before it asks the
// server for the object the activation wants.
constexpr DWORD kFirstObjectWaitMs = 5000;

// How long a server that revoked its class still serves activations that
// found the class object before.
constexpr DWORD kRevokeGraceMs = 1000;

// Serves the broker class until no object has lived for `idleMs`, then
// revokes the class object, serves on until no object has lived for
// kRevokeGraceMs and returns. The caller has entered the multithreaded apartment.
// Returns the failed registration's HRESULT, or S_OK after a clean stop.
HRESULT Serve(Dispatcher& dispatcher, DWORD idleMs);

}  // namespace Broker
