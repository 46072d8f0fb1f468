// The broker's direct line: how a client process's proxy of a broker object
// talks to the broker over a named pipe of the broker's, instead of through
// two COM calls per request (DispatchMsg and the ReleaseMem hand-back). The
// broker object marshals itself so (IMarshal, custom marshalling) where the
// proxy is installed; the client's code sees an ordinary ITessalyBroker.
// One definition for both ends: the marshal data, the pipe's name, the
// messages and their bounds. Portable (no windows.h), so the native
// sanitizer build tests and fuzzes the parsers.
//
// Marshal data (what CoMarshalInterface writes after COM's own header):
//   u32 kMarshalMagic, u32 broker process ID, 16 bytes pipe nonce,
//   16 bytes object token
// The pipe: "\\.\pipe\TessalyBroker.<process ID>.<nonce in hex>", message
// mode. Every message a client writes is a request, answered by one reply;
// one request at a time per connection.
//   request: u32 kRequestMagic, u32 method, 16 bytes object token,
//            u32 path units, u32 request units, the path's UTF-16 units,
//            the request's UTF-16 units (no terminators)
//   reply:   u32 kReplyMagic, i32 HRESULT, u32 flags (kHasReply or
//            kNotRun), u32 reply units, the reply's UTF-16 units
// A kNotRun reply (no text) may come before any request: the broker closes
// the connection (at its connection cap) and runs nothing more on it, so
// the request it answers, if one was written, may be made again on another.
// Methods: kDispatch runs DispatchMsg; kClaim (no path, no text) says the
// marshal was unmarshalled: the object is held for as long as connections
// that named it are open (a proxy keeps one open while it lives).
// Integers are little-endian. The object token is a capability: only a
// process the broker marshalled the object to (through COM's activation)
// learns it, and a connection serves the one object whose token its first
// request carried.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BrokerPipe {

constexpr uint32_t kMarshalMagic = 0x4D504254;  // "TBPM"
constexpr uint32_t kRequestMagic = 0x51504254;  // "TBPQ"
constexpr uint32_t kReplyMagic = 0x52504254;    // "TBPR"
constexpr uint32_t kDispatch = 1;               // DispatchMsg
constexpr uint32_t kClaim = 2;                  // the marshal was taken (or let go)
constexpr uint32_t kHasReply = 1;               // reply flag: the dispatcher gave a reply
constexpr uint32_t kNotRun = 2;                 // reply flag: closing, nothing run

// The access a client opens the pipe with and the only access the pipe
// grants app containers (Internet Explorer's enhanced protected mode):
// FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, so no
// FILE_CREATE_PIPE_INSTANCE: such a client cannot stand in for the broker.
constexpr uint32_t kClientAccess = 0x0012018B;

constexpr size_t kNonceBytes = 16;
constexpr size_t kTokenBytes = 16;
using Nonce = std::array<uint8_t, kNonceBytes>;
using Token = std::array<uint8_t, kTokenBytes>;

// The longest library path and request text a request may carry, and the
// longest reply, in UTF-16 units. Requests are JSON messages of a few
// hundred units; the bounds keep a low-rights client from making the broker
// read, parse and copy gigabytes, and the broker from doing so to a client.
constexpr uint32_t kMaxPathUnits = 32767;
constexpr uint32_t kMaxRequestUnits = 1u << 20;
constexpr uint32_t kMaxReplyUnits = 1u << 22;

constexpr size_t kMarshalDataBytes = 8 + kNonceBytes + kTokenBytes;
constexpr size_t kRequestHeaderBytes = 16 + kTokenBytes;
constexpr size_t kReplyHeaderBytes = 16;
constexpr size_t kMaxRequestBytes = kRequestHeaderBytes + 2 * (size_t{kMaxPathUnits} + kMaxRequestUnits);
constexpr size_t kMaxReplyBytes = kReplyHeaderBytes + 2 * size_t{kMaxReplyUnits};

struct MarshalData {
  uint32_t processId = 0;
  Nonce nonce = {};
  Token token = {};
};

struct Request {
  uint32_t method = kDispatch;
  Token token = {};
  std::u16string path;
  std::u16string text;
};

struct Reply {
  int32_t result = 0;
  bool hasReply = false;
  std::u16string text;  // empty without a reply
  bool notRun = false;  // kNotRun: never with a reply
};

enum class ParseError {
  kNone,
  kTruncated,     // shorter than its header says
  kBadMagic,      // not this protocol's message
  kBadMethod,     // a method this side does not know, or a claim with text
  kTooLong,       // a length over its bound
  kSizeMismatch,  // longer than its header says
  kBadFlags,      // unknown flags, text without kHasReply, kNotRun with it
};

// The pipe's name (ASCII) for a broker process and its nonce.
std::string PipeName(uint32_t processId, const Nonce& nonce);

std::vector<uint8_t> EncodeMarshalData(const MarshalData& data);
ParseError ParseMarshalData(const uint8_t* bytes, size_t size, MarshalData* data);

// False when a length is over its bound, or a claim carries text (nothing
// is encoded then).
bool EncodeRequest(const Request& request, std::vector<uint8_t>* message);
ParseError ParseRequest(const uint8_t* bytes, size_t size, Request* request);

bool EncodeReply(const Reply& reply, std::vector<uint8_t>* message);
ParseError ParseReply(const uint8_t* bytes, size_t size, Reply* reply);

// For the logs.
const char* ParseErrorText(ParseError error);

}  // namespace BrokerPipe
