// Records the service-platform client passes to and from the client library.
#pragma once

#include <cstdint>
#include <cstring>

#include "KoraCli.h"
#include "KoraMsg.h"

namespace Kora {

constexpr int32_t kSuccess = static_cast<int32_t>(0x20FF0000);
constexpr int32_t kFail = static_cast<int32_t>(0xE0FF0001);
constexpr int32_t kNoHelper = static_cast<int32_t>(0xE0FF0005);
constexpr int32_t kBadArgument = static_cast<int32_t>(0xE0FF0007);
constexpr int32_t kNotRunning = static_cast<int32_t>(0xE0FF0021);
constexpr int32_t kBusy = static_cast<int32_t>(0xE0FF0031);
constexpr int32_t kNotRegistered = static_cast<int32_t>(0xE012003D);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0190016);

inline bool IsKoraSuccess(int32_t status) { return status >= 0; }

// The context record of the client library (916 bytes).
using ::KORA_Context;

// Owns one data handle; destroys it when it goes.
class KORA_DataHandleWrapper {
 public:
  KORA_DataHandleWrapper() = default;
  explicit KORA_DataHandleWrapper(uint32_t nameId) { KORA_Msg_CreateDataHandle(nameId, &m_handle); }
  ~KORA_DataHandleWrapper() { KORA_Msg_DestroyDataHandle(&m_handle); }
  KORA_DataHandleWrapper(const KORA_DataHandleWrapper&) = delete;
  KORA_DataHandleWrapper& operator=(const KORA_DataHandleWrapper&) = delete;

  // Takes over a reference the caller holds.
  void Attach(const KORA_DATA_HANDLE& handle) {
    KORA_Msg_DestroyDataHandle(&m_handle);
    m_handle = handle;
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
  KORA_DATA_HANDLE* Put() {
    Reset();
    return &m_handle;
  }

 private:
  KORA_DATA_HANDLE m_handle = {};
};

}  // namespace Kora
