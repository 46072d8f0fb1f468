// Fault control for tests: exists only when the service was started with
// --test-control, and then answers only a client of the service's own user
// (anyone else is refused like an unknown request, 0xE0FF0007). It can make
// the next N requests (of one operation, or any) answer busy or "not
// registered", drop their connection, or wait a while first (until the
// service stops), and it can make the service forget every client (a
// restart).
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "Handler.h"

namespace KoraService {

class Sessions;

class TestControl final : public IHandler {
 public:
  // `stopEvent`: set when the service stops; ends a delay at once.
  TestControl(Sessions& sessions, HANDLE stopEvent);
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) override;
  // Before any other request: the fault it meets, if any (0x20FF0000: none;
  // `drop` set: close the connection). A delay waits here.
  int32_t TakeFault(uint32_t operation, bool& drop);

 private:
  struct Fault {
    uint32_t kind = 0;
    uint32_t operation = 0;  // 0: any
    uint32_t remaining = 0;
    uint32_t milliseconds = 0;
  };

  Sessions& m_sessions;
  HANDLE m_stopEvent;
  std::wstring m_serviceUser;
  std::mutex m_lock;  // guards m_fault
  Fault m_fault;
};

}  // namespace KoraService
