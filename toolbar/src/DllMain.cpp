// The module entry point of Tessaly.dll.
#include <windows.h>

#include "Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return Tessaly::OnProcessAttach(instance) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // A non-null `reserved` means the process is ending (not FreeLibrary).
      Tessaly::OnProcessDetach(reserved != nullptr);
      return TRUE;
    default:
      return TRUE;
  }
}
