// The broker's pipe (BrokerInterface/BrokerPipe.h): a client process's proxy
// of a broker object sends each request as one message and reads the reply,
// one cross-process exchange instead of COM's two calls (DispatchMsg, then
// ReleaseMem), each of which under Wine passes three threads.
//
// Who may talk: the pipe lets the broker's own user connect at any
// integrity level (Internet Explorer's low-rights process is one), never a
// network logon or another machine. A connection serves only the object
// whose token its first request names, and tokens are 128 random bits
// handed out only in marshal data, so a process can reach no object it was
// not given. The calling process is the one the pipe names
// (GetNamedPipeClientProcessId), never one a client writes.
//
// What a client can cost: at most kMaxConnections connections, at most
// kMaxConnectionsPerProcess of one process (one more is closed at once); at
// the cap, the process holding the most connections gives one up to a
// process holding fewer, so no process keeps others out. A thread and one
// message's buffer per connection; a message must arrive whole within
// kMessageMs of its first bytes and a reply be taken within kMessageMs; a
// connection must name its object in a request within kMessageMs; a request
// over BrokerPipe's bounds closes the connection unread. Requests take
// turns at the dispatcher exactly like COM's calls (the object's RunRequest).
//
// Another process of the broker's user outside an app container could make
// instances of the pipe's name too: a proxy talks only to an instance the
// broker's process serves (GetNamedPipeServerProcessId) and skips others.
//
// Object lifetime: a marshal holds its object until a connection claims it
// (kClaim), the marshal is released, or kUnclaimedMs pass; from the claim the
// connections that named the object hold it. A connection ends with the
// process that opened it (watched, whoever holds the handle by then), so a
// client's objects go with it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>

#include "BrokerInterface/BrokerPipe.h"

namespace Broker {

constexpr DWORD kMaxConnections = 128;
constexpr DWORD kMaxConnectionsPerProcess = 16;
constexpr DWORD kMessageMs = 10000;
constexpr DWORD kUnclaimedMs = 30000;

// A broker object as the pipe serves it.
class PipeTarget {
 public:
  virtual void HoldForPipe() = 0;
  virtual void LetGoForPipe() = 0;
  // DispatchMsg for process `caller`; `reply` is preset to null.
  virtual HRESULT RunRequest(const wchar_t* path, UINT pathLength, const wchar_t* request, UINT requestLength,
                             DWORD caller, BSTR* reply) = 0;

 protected:
  ~PipeTarget() = default;
};

class PipeServer {
 public:
  PipeServer();
  ~PipeServer();  // stops
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipe and starts listening. A failure is logged once; the
  // broker then marshals its objects the standard way.
  HRESULT Start();
  // Closes every connection, after the requests under way have ended.
  void Stop();
  bool Started() const;

  // Registers a marshal of `target` (held from now on) and fills `data`.
  HRESULT AddMarshal(PipeTarget* target, BrokerPipe::MarshalData* data);

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Broker
