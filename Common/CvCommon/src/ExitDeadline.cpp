#include "CvCommon/ExitDeadline.h"

#include <new>

namespace CvCommon {

namespace {

struct Deadline {
  DWORD waitMs;
  UINT exitCode;
  ExitDeadlineExpired expired;
};

DWORD WINAPI WaitThenEnd(void* context) {
  const Deadline deadline = *static_cast<Deadline*>(context);
  delete static_cast<Deadline*>(context);
  ::Sleep(deadline.waitMs);
  if (deadline.expired) deadline.expired(deadline.waitMs);
  // Not ExitProcess: that would run the same clean-up that stalled.
  ::TerminateProcess(::GetCurrentProcess(), deadline.exitCode);
  return 0;
}

}  // namespace

bool ArmExitDeadline(DWORD waitMs, UINT exitCode, ExitDeadlineExpired expired) {
  auto* deadline = new (std::nothrow) Deadline{waitMs, exitCode, expired};
  if (!deadline) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE thread = ::CreateThread(nullptr, 0, WaitThenEnd, deadline, 0, nullptr);
  if (!thread) {
    delete deadline;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

}  // namespace CvCommon
