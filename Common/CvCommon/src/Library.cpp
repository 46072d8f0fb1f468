#include "CvCommon/Library.h"

#include "CvCommon/OwnLibraries.h"

namespace CvCommon {
namespace Library {

bool Base::Load(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  m_hModule.reset(OwnLibraries::LoadFullPath(path));
  return static_cast<bool>(m_hModule);
}

bool Base::Free() {
  if (!m_hModule) return false;
  return ::FreeLibrary(m_hModule.release()) != FALSE;
}

namespace {
template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return out != nullptr;
}
}  // namespace

bool CvDbg::Bind(bool bind, uint32_t* error) {
  if (!bind) {
    pfnInitialize = nullptr;
    pfnUninitialize = nullptr;
    pfnTrace = nullptr;
    m_bBound = false;
    return true;
  }
  HMODULE module = Module();
  if (module == nullptr) {
    if (error) *error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!Resolve(module, "CvDbgInitialize", pfnInitialize) ||
      !Resolve(module, "CvDbgUninitialize", pfnUninitialize) ||
      !Resolve(module, "CvDbgTrace", pfnTrace)) {
    if (error) *error = ::GetLastError();
    return false;
  }
  m_bBound = true;
  return true;
}

}  // namespace Library
}  // namespace CvCommon
