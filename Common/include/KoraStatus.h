// The service platform's status values as our C++ code names them: one
// vocabulary for the client library, the service and the service-platform
// client. (The replacement libraries' C headers keep their own macros for
// the same values.) A status is 32-bit signed; negative means failure.
#pragma once

#include <cstdint>

namespace Kora {

constexpr int32_t kSuccess = static_cast<int32_t>(0x20FF0000);
constexpr int32_t kFail = static_cast<int32_t>(0xE0FF0001);
// No product client helper, or the client library is not initialised (the
// service does not know the client).
constexpr int32_t kNoHelper = static_cast<int32_t>(0xE0FF0005);
constexpr int32_t kBadArgument = static_cast<int32_t>(0xE0FF0007);
// The Kora service is not running, or the connection to it broke.
constexpr int32_t kNotRunning = static_cast<int32_t>(0xE0FF0021);
// The service refused the client's handshake.
constexpr int32_t kRefused = static_cast<int32_t>(0xE0FF0022);
constexpr int32_t kBusy = static_cast<int32_t>(0xE0FF0031);
constexpr int32_t kNotRegistered = static_cast<int32_t>(0xE012003D);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0xE0190016);

inline bool IsKoraSuccess(int32_t status) { return status >= 0; }

}  // namespace Kora
