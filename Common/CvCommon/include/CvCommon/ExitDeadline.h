// A last bound on how long a process takes to end once its work is done.
//
// A server's clean-up (COM's teardown, unloading a library) runs code it
// does not control, which can stall there for ever: a call arriving late
// from a client that was killed can leave two of COM's threads waiting for
// each other. Armed when the work is done, the deadline ends the process if
// it is still running after the given time. A process that ends sooner
// takes the deadline's thread with it.
#pragma once

#include <windows.h>

namespace CvCommon {

// Called on the deadline's thread just before the process is ended (a last
// log line); `waitedMs` is the time that passed.
using ExitDeadlineExpired = void (*)(DWORD waitedMs);

// Ends the process with `exitCode` unless it ended within `waitMs`. False
// (last error set) when the deadline's thread cannot be started; the
// process then ends only by itself.
bool ArmExitDeadline(DWORD waitMs, UINT exitCode, ExitDeadlineExpired expired);

}  // namespace CvCommon
