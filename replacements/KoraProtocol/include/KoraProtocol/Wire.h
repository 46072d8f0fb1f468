// The request/reply protocol between KoraCli.dll and the Kora service: the
// wire constants, in one place. Portable.
//
// Framing. Each message on the pipe is a 32-bit little-endian length and
// that many bytes of a serialised data handle (KORA_Msg_Serialize), at most
// kMaxFrameBytes. A request's root name is the operation; the reply's root
// carries the status under Name::kStatus and the operation's outputs. One
// connection carries one request at a time: the client writes a request and
// reads its reply before it writes the next.
//
// Handshake. On one connection the client asks for a challenge
// (kOpChallenge: the reply carries a fresh random server nonce) and answers
// it with kOpInit: its own nonce and a MAC over both nonces, keyed by what
// the platform's data protection makes of them (see Handshake.h). A
// challenge is good for one Init on that connection only. The reply to a
// good Init carries the client ID, which later requests carry under
// Name::kClientId; the service binds it to the process and the user that
// shook hands.
#pragma once

#include <cstddef>
#include <cstdint>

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
  kOpChallenge = 11,
  // Fault control: served only by a service started with --test-control,
  // and only to a client of the service's own user; refused like an
  // unknown operation otherwise.
  kOpControl = 100,
};

namespace Name {
constexpr uint32_t kStatus = 1;         // int32, replies
constexpr uint32_t kClientId = 2;       // string
constexpr uint32_t kClientNonce = 3;    // binary, Init
constexpr uint32_t kMac = 4;            // binary, Init
constexpr uint32_t kServerNonce = 5;    // binary, Challenge reply
constexpr uint32_t kProduct = 10;       // binary KORA_PRODUCT_INFO
constexpr uint32_t kProductId = 11;     // string
constexpr uint32_t kContextKey = 12;    // string
constexpr uint32_t kContext = 13;       // binary KORA_Context
constexpr uint32_t kCommand = 14;       // uint32 command code
constexpr uint32_t kValue = 15;         // uint32
constexpr uint32_t kTrackingId = 16;    // string
constexpr uint32_t kPayload = 17;       // uint32: name ID of the nested payload handle
constexpr uint32_t kControlKind = 20;   // uint32, Control
constexpr uint32_t kControlCount = 21;  // uint32, Control: how many requests the fault hits
constexpr uint32_t kControlOperation = 22;     // uint32, Control: the operation it hits (0: any)
constexpr uint32_t kControlMilliseconds = 23;  // uint32, Control: kControlDelay's wait
}  // namespace Name

// What a control request asks for.
enum ControlKind : uint32_t {
  kControlBusy = 1,           // answer 0xE0FF0031
  kControlNotRegistered = 2,  // answer 0xE012003D
  kControlDrop = 3,           // close the connection without a reply
  kControlReset = 4,          // forget every client, product and context (a restart)
  kControlDelay = 6,          // hold the request for kControlMilliseconds (a stop ends the wait)
};

// The largest frame either side sends or accepts.
constexpr uint32_t kMaxFrameBytes = 8u * 1024 * 1024;
constexpr size_t kNonceBytes = 32;
constexpr size_t kMacBytes = 32;
constexpr size_t kIdLength = 36;  // client, product, context and tracking IDs

constexpr wchar_t kDefaultPipe[] = L"\\\\.\\pipe\\KoraService";

}  // namespace KoraProtocol
