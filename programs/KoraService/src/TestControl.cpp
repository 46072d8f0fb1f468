/*
 * Lets a test, running as the service's own user, arm one fault at a time, which TakeFault then
 * spends on the requests that follow, or make the service forget every client. Handle stores the
 * fault under m_lock. TakeFault, called before each other request, lowers the fault's count and
 * then acts on a copy after releasing the lock.
 */
#include "TestControl.h"

#include "Handlers.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"
#include "ServiceLog.h"
#include "Sessions.h"

namespace KoraService {

using namespace KoraProtocol;
using namespace Kora;

TestControl::TestControl(Sessions& sessions, HANDLE stopEvent)
    : m_sessions(sessions), m_stopEvent(stopEvent), m_serviceUser(ProcessUserSid()) {}

int32_t TestControl::Handle(Caller& caller, KORA_DATA_HANDLE request, KORA_DATA_HANDLE) {
  // When the service's own SID could not be read, every caller is refused.
  if (m_serviceUser.empty() || caller.peer.userSid != m_serviceUser) {
    Log(L"control request of process %u (user %ls) refused: not the service's user", caller.peer.processId,
        caller.peer.userSid.c_str());
    return kBadArgument;
  }
  const uint32_t kind = UIntAt(request, Name::kControlKind);
  std::lock_guard<std::mutex> guard(m_lock);
  switch (kind) {
    case kControlBusy:
    case kControlNotRegistered:
    case kControlDrop:
    case kControlDelay:
      // A new fault replaces any earlier one along with its count; for example, count 3 with
      // operation 0 makes the next three requests of any operation meet it.
      m_fault = Fault{kind, UIntAt(request, Name::kControlOperation), UIntAt(request, Name::kControlCount),
                      UIntAt(request, Name::kControlMilliseconds)};
      return kSuccess;
    case kControlReset:
      m_sessions.Reset();
      m_fault = Fault();
      Log(L"control: every client forgotten");
      return kSuccess;
    default:
      return kBadArgument;
  }
}

int32_t TestControl::TakeFault(uint32_t operation, bool& drop) {
  Fault hit;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fault.remaining == 0 || (m_fault.operation != 0 && m_fault.operation != operation)) return kSuccess;
    --m_fault.remaining;
    // The copy lets the lock go before a delay, so a waiting request blocks neither other requests
    // nor a new control request.
    hit = m_fault;
  }
  switch (hit.kind) {
    case kControlBusy: return kBusy;
    case kControlNotRegistered: return kNotRegistered;
    case kControlDrop: drop = true; return kFail;
    // The wait ends early when the stop event is set, and the request then goes on normally.
    case kControlDelay: ::WaitForSingleObject(m_stopEvent, hit.milliseconds); return kSuccess;
    default: return kSuccess;
  }
}

}  // namespace KoraService
