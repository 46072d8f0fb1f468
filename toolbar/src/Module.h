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
void OnProcessDetach();

// Counts tb_newHelper calls not yet balanced by tb_deleteHelper, plus the
// dispatcher's own short-lived objects. Changed only atomically.
LONG IncrementInstanceCount();
LONG DecrementInstanceCount();
LONG InstanceCount();

// Releases the product client helper shared by the toolbar's mails, if one
// exists. Called when the instance count falls to zero or below.
void ReleaseToolbarClientHelper();

}  // namespace Tessaly
