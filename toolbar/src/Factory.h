// The helper factory's side of module unload.
#pragma once

#include <cstdint>

namespace Tessaly {

// Frees `helper` (made by tb_newHelper for `type`) and gives its count back,
// as tb_deleteHelper does, from the module's unload. At a count of zero the
// product client helper is released only while the process is not ending
// and no mail holds the mail lock: under the loader lock the library waits
// for no other thread.
void DeleteHelperAtUnload(uint32_t type, void* helper, bool processEnding);

// The same with the process not ending, for the dispatcher's own objects in
// a broker caller's request: the request never waits for the mail lock,
// which another caller's mail may hold for a long time (and that mail is
// using the helper anyway).
void DeleteHelperWithoutWaiting(uint32_t type, void* helper);

}  // namespace Tessaly
