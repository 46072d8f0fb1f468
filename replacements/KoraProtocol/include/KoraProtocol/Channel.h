// The client end of a connection to the service: opening the pipe and one
// request/reply exchange, every wait bounded by a time-out. The handle is
// opened for overlapped I/O so that a wait can end; after a time-out or a
// broken exchange the connection is of no further use and must be closed.
#pragma once

#include <windows.h>

#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraMsg.h"

namespace KoraProtocol {

// Opens `name` for overlapped reading and writing, allowing the server
// identification-level impersonation only. While every instance is busy
// (ERROR_PIPE_BUSY) it waits for one (WaitNamedPipe) and tries again until
// `timeoutMs` has passed. Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND at once
// when nothing serves the name, ERROR_SEM_TIMEOUT when it stayed busy, or
// the error CreateFile gave.
DWORD OpenPipe(const std::wstring& name, DWORD timeoutMs, CvCommon::unique_hfile& pipe);

enum class Io {
  kOk,
  kTimedOut,  // the peer did not take the request or answer within the time-out
  kBroken,    // the pipe broke (or the request could not be framed)
  kBadReply,  // the reply is not a valid frame or message
};

// Writes `request` and reads the reply into `*reply` (a new handle the
// caller owns), each within `timeoutMs`. `requestWritten` (when given) tells
// whether the whole request went out. `event` (a manual-reset event, or
// null for one made for the call) is what the overlapped operations signal.
Io Exchange(HANDLE pipe, KORA_DATA_HANDLE request, KORA_DATA_HANDLE* reply, DWORD timeoutMs,
            bool* requestWritten = nullptr, HANDLE event = nullptr);

}  // namespace KoraProtocol
