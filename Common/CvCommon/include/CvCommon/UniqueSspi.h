// Owners of SSPI's objects (the Schannel handshake): buffers SSPI allocates
// for its caller, credentials handles and security contexts.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>

#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace handle_traits {
struct sspi_buffer {
  using pointer = void*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::FreeContextBuffer(h); }
};
}  // namespace handle_traits

using unique_sspi_buffer = unique_any<handle_traits::sspi_buffer>;

// A credentials handle or a security context. These are two-word structures
// with no invalid value: one is valid only once the call that makes it has
// succeeded, which its maker marks with set_valid().
template <auto Close>
class unique_sec_handle {
 public:
  unique_sec_handle() = default;
  unique_sec_handle(const unique_sec_handle&) = delete;
  unique_sec_handle& operator=(const unique_sec_handle&) = delete;
  ~unique_sec_handle() {
    if (m_valid) {
      const DWORD lastError = ::GetLastError();
      Close(&m_handle);
      ::SetLastError(lastError);
    }
  }

  SecHandle* get() noexcept { return &m_handle; }
  // Null until the handle is valid: the handshake's first call passes none.
  SecHandle* existing() noexcept { return m_valid ? &m_handle : nullptr; }
  // The slot the making call writes to. What is held is not released: a
  // handshake call writes the context it was given back to the same slot.
  SecHandle* out() noexcept { return &m_handle; }
  void set_valid() noexcept { m_valid = true; }

 private:
  SecHandle m_handle = {};
  bool m_valid = false;
};

using unique_credentials = unique_sec_handle<::FreeCredentialsHandle>;
using unique_security_context = unique_sec_handle<::DeleteSecurityContext>;

}  // namespace CvCommon
