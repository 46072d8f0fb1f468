// The broker's COM server: the class object of the broker class, the broker
// objects it makes, and the server's life from registration to idle exit.
//
// The server lives in the multithreaded apartment: COM's RPC threads call the
// objects directly and concurrently. A request runs through the dispatcher
// only in a turn, and turns are shared fairly among the calling processes
// (CvCommon/FairTurns.h), so that no low-rights process can keep another
// one's requests out:
//   - at most kMaxConcurrentRequests requests run at once, and at most
//     kMaxRequestsPerProcess of one process;
//   - a process's first request needs only a free turn of the total; its
//     second to fourth ones also one of kSharedRequests, so processes with
//     many requests leave room for the first request of others;
//   - a freed turn goes to the waiting request of the process served least
//     recently; a request waits at most kTurnWaitMs, and at most
//     kMaxWaitingPerProcess requests of one process (kMaxWaiting of all) wait;
//     beyond those it is refused at once.
// The calling process is the one the RPC layer names for the call
// (CallerProcessId in BrokerServer.cpp), or over the pipe the one the pipe
// names (PipeServer.h); the dispatcher is told it too, for its mail lock and
// its report queue.
//
// Where the pipe proxy is installed and registered beside the program, the
// objects marshal themselves to client processes as that proxy, and their
// requests come over the broker's pipe instead of COM's calls; the turns
// are the same.
#pragma once

#include <windows.h>

namespace Broker {

class Dispatcher;

// 48 leaves 16 of the Kora service's 64 pipe instances to its other
// clients even when every request in the broker talks to the service.
constexpr LONG kMaxConcurrentRequests = 48;
constexpr LONG kMaxRequestsPerProcess = 4;
constexpr LONG kSharedRequests = 16;
constexpr LONG kMaxWaitingPerProcess = 32;
constexpr LONG kMaxWaiting = 256;
// How long a request waits for a turn before it is refused as busy.
constexpr DWORD kTurnWaitMs = 30000;

// How long a server waits for its first object, however short its idle time:
// COM starts the server and then waits a fixed second before it asks the
// server for the object the activation wants.
constexpr DWORD kFirstObjectWaitMs = 5000;

// How long a server that revoked its class still serves activations that
// found the class object before.
constexpr DWORD kRevokeGraceMs = 1000;

// How often the server looks for objects whose holder process has ended
// (and lets them go: they count as not living).
constexpr DWORD kOrphanSweepMs = 1000;

// How long the process may take to end after it stopped serving (COM's
// teardown, unloading the library; well under a second when all is well).
constexpr DWORD kTeardownMs = 5000;

// Serves the broker class until no object has lived for `idleMs`, then
// revokes the class object, serves on until no object has lived for
// kRevokeGraceMs and returns. The caller has entered the multithreaded apartment.
// Returns the failed registration's HRESULT, or S_OK after a clean stop.
HRESULT Serve(Dispatcher& dispatcher, DWORD idleMs);

}  // namespace Broker
