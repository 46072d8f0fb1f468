// Process-wide state of Tessaly.dll: its folders (fixed at process attach)
// and the helper instance counter.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "Tessaly/Folders.h"

namespace Tessaly {

// The module name written into every debug log line of this library.
constexpr const wchar_t kLogModule[] = L"VEDevozur";

// Valid from process attach on; never changes afterwards.
const Folders& ModuleFolders();

// Process attach work; false refuses the load.
bool OnProcessAttach(HMODULE module);
// Process detach work. On FreeLibrary (`processTerminating` false) the
// rating's report object is freed (and the product client helper released
// when nothing else counts), the debug log is shut down (its session ended,
// the trace library freed) and the delay-loaded platform libraries are
// freed. At process termination other DLLs may be
// detached already and other threads are gone: nothing calls into another
// DLL, the report object only gives its count back and the debug log is
// only switched off.
void OnProcessDetach(bool processTerminating);

// The process whose request the broker runs on this thread, as the broker
// names it (CvBrowserProxy_SetCallerProcess) for the length of one
// dispatch; 0 outside the broker's requests. While it is set, the rating's
// reports are queued (ReportQueue.h) and the mail lock is granted in that
// process's turn.
uint32_t BrokerCallerProcess();
void SetBrokerCallerProcess(uint32_t processId);
// The process a mail on this thread is sent for: the broker's caller, or
// this process outside the broker's requests.
uint32_t MailOwnerProcess();

// Counts tb_newHelper calls not yet balanced by tb_deleteHelper, plus the
// dispatcher's own short-lived objects. Changed only atomically.
LONG IncrementInstanceCount();
LONG DecrementInstanceCount();
LONG InstanceCount();

}  // namespace Tessaly
