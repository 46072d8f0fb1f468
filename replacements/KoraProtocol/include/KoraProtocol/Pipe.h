// The request/reply protocol between KoraCli.dll and the Kora service.
//
// Each message on the pipe is a 32-bit little-endian length and that many
// bytes of a serialised data handle (KORA_Msg_Serialize). A request's root
// name is the operation; the reply's root carries the status under kStatus
// and the operation's outputs. One connection serves one request at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KoraMsg.h"

namespace KoraProtocol {

enum Operation : uint32_t {
  kOpInit = 1,
  kOpGenerateTrackingId = 2,
  kOpRegisterProduct = 3,
  kOpCreateContext = 4,
  kOpExecuteCommand = 5,
  kOpGetConfig = 6,
  kOpDestroyContext = 7,
  kOpProductLogOff = 8,
  kOpDestroyTrackingId = 9,
  kOpUnInit = 10,
  kOpControl = 100,  // fault injection and reset, for tests and diagnostics
};

namespace Name {
constexpr uint32_t kStatus = 1;        // int32, replies
constexpr uint32_t kClientId = 2;      // string
constexpr uint32_t kNonce = 3;         // binary, Init
constexpr uint32_t kProof = 4;         // binary, Init: the nonce protected with the platform password
constexpr uint32_t kProduct = 10;      // binary KORA_PRODUCT_INFO
constexpr uint32_t kProductId = 11;    // string
constexpr uint32_t kContextKey = 12;   // string
constexpr uint32_t kContext = 13;      // binary KORA_Context
constexpr uint32_t kCommand = 14;      // uint32 command code
constexpr uint32_t kValue = 15;        // uint32
constexpr uint32_t kTrackingId = 16;   // string
constexpr uint32_t kPayload = 17;      // uint32: name ID of the nested payload handle
constexpr uint32_t kFaultKind = 20;    // uint32
constexpr uint32_t kFaultCount = 21;   // uint32
constexpr uint32_t kFaultOperation = 22;  // uint32, 0: any
}  // namespace Name

enum FaultKind : uint32_t {
  kFaultBusy = 1,           // answer 0xE0FF0031
  kFaultNotRegistered = 2,  // answer 0xE012003D
  kFaultDrop = 3,           // close the connection without a reply
  kFaultReset = 4,          // forget every client, product and context (a restart)
  kFaultShutdown = 5,       // stop the service
};

constexpr uint32_t kMaxMessageBytes = 64u * 1024 * 1024;
constexpr wchar_t kDefaultPipe[] = L"\\\\.\\pipe\\KoraService";

// Writes one message; false when the pipe broke.
bool WriteMessage(HANDLE pipe, KORA_DATA_HANDLE message);
// Reads one message into a new handle; false when the pipe broke or the
// bytes are not a valid message.
bool ReadMessage(HANDLE pipe, KORA_DATA_HANDLE* message);

}  // namespace KoraProtocol
