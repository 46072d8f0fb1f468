// Who is at the other end of a connection, as the platform tells it: the
// client's process (GetNamedPipeClientProcessId) and user (its token, read
// while impersonating it at identification level).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace KoraService {

struct Peer {
  uint32_t processId = 0;
  std::wstring image;    // the process's image path ("" when it cannot be read)
  std::wstring userSid;  // e.g. "S-1-5-21-...-1001"
  std::wstring account;  // "DOMAIN\name" ("" when it cannot be looked up)
};

// Identifies the client of a connected server end; false (with the reason in
// `error`) when the platform cannot say who it is. The impersonation is
// reverted before this returns; nothing runs as the client.
bool IdentifyClient(HANDLE pipe, Peer& peer, DWORD& error);

// The user this process runs as, as a SID text.
std::wstring ProcessUserSid();

}  // namespace KoraService
