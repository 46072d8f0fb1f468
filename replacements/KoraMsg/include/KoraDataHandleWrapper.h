// The one owner of a message-buffer data handle, for C++ callers of
// KoraMsg.dll (the client library, the service, the service-platform client).
#pragma once

#include "KoraMsg.h"

namespace Kora {

// Owns one reference to a data handle; releases it when it goes.
class KORA_DataHandleWrapper {
 public:
  KORA_DataHandleWrapper() = default;
  // A new, empty handle named `nameId` (empty when creation fails).
  explicit KORA_DataHandleWrapper(uint32_t nameId) { KORA_Msg_CreateDataHandle(nameId, &m_handle); }
  ~KORA_DataHandleWrapper() { KORA_Msg_DestroyDataHandle(&m_handle); }
  KORA_DataHandleWrapper(const KORA_DataHandleWrapper&) = delete;
  KORA_DataHandleWrapper& operator=(const KORA_DataHandleWrapper&) = delete;

  // Takes over a reference the caller holds.
  void Attach(const KORA_DATA_HANDLE& handle) {
    KORA_Msg_DestroyDataHandle(&m_handle);
    m_handle = handle;
  }
  // Gives the reference to the caller; the wrapper is empty afterwards.
  KORA_DATA_HANDLE Detach() {
    const KORA_DATA_HANDLE handle = m_handle;
    m_handle = KORA_DATA_HANDLE();
    return handle;
  }
  // A second reference to `handle`'s node.
  int32_t Share(const KORA_DATA_HANDLE& handle) {
    KORA_DATA_HANDLE shared = {};
    const int32_t status = KORA_Msg_ShareDataHandle(handle, &shared);
    if (status >= 0) Attach(shared);
    return status;
  }
  void Reset() { KORA_Msg_DestroyDataHandle(&m_handle); }
  bool IsEmpty() const { return m_handle.pData == nullptr; }
  KORA_DATA_HANDLE Get() const { return m_handle; }
  // Releases what is held and returns the slot for a call's out-parameter.
  KORA_DATA_HANDLE* Put() {
    Reset();
    return &m_handle;
  }

 private:
  KORA_DATA_HANDLE m_handle = {};
};

}  // namespace Kora
