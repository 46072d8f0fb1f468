// Run-time loaded libraries: an owned module handle and bound entry points.
#pragma once

#include <windows.h>

#include <cstdint>

#include "CvDbgTrace.h"
#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace Library {

// Owns one module handle (none when nothing is loaded).
class Base {
 public:
  Base() = default;
  virtual ~Base() = default;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  // Loads the module at the fully qualified `path` (OwnLibraries::LoadFullPath:
  // its dependencies come from its own folder and the system folder only).
  // False (last error set) on failure, and for a path that is not fully
  // qualified (ERROR_INVALID_PARAMETER): "\UIFramework\..." would name a
  // folder on whatever the current drive is.
  bool Load(const wchar_t* path);
  // Frees the module; true when FreeLibrary succeeded.
  bool Free();
  // Lets go of the module without freeing it: at process termination, when
  // the module may already be detached and the process ends anyway.
  void Abandon() { m_hModule.release(); }
  HMODULE Module() const { return m_hModule.get(); }

 private:
  unique_hmodule m_hModule;
};

class Wrapper : public Base {
 public:
  bool IsBound() const { return m_bBound; }

 protected:
  bool m_bBound = false;
};

// The debug trace library and its three entry points.
class CvDbg final : public Wrapper {
 public:
  ~CvDbg() override = default;
  // With `bind` set: looks up the entry points; false (and *error = the system
  // error, 6 when no module is loaded) when one is missing. With `bind`
  // clear: forgets them and returns true.
  virtual bool Bind(bool bind, uint32_t* error = nullptr);

  PFN_CvDbgInitialize pfnInitialize = nullptr;
  PFN_CvDbgUninitialize pfnUninitialize = nullptr;
  PFN_CvDbgTrace pfnTrace = nullptr;
};

}  // namespace Library
}  // namespace CvCommon
