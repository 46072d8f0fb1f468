// Process-wide state of Tessaly.dll: its folders (fixed at process attach)
// and the helper instance counter.
#pragma once

#include <windows.h>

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

// Counts tb_newHelper calls not yet balanced by tb_deleteHelper, plus the
// dispatcher's own short-lived objects. Changed only atomically.
LONG IncrementInstanceCount();
LONG DecrementInstanceCount();
LONG InstanceCount();

}  // namespace Tessaly
