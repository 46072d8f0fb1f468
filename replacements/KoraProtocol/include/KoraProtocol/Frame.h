// Frames on the pipe: writing one, and reading one as its bytes arrive.
// Portable: both ends read frames the other end sent, so this code is built
// natively too, under the sanitizers and a fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KoraMsg.h"
#include "KoraProtocol/Wire.h"

namespace KoraProtocol {

// `message` serialised, behind its length. False when it cannot be
// serialised or is longer than kMaxFrameBytes.
bool EncodeFrame(KORA_DATA_HANDLE message, std::vector<uint8_t>& frame);

// Assembles one frame from bytes as they come. The buffer grows with the
// bytes that have arrived (never to the size the header claims before they
// are there), so a peer that announces a large frame and stalls holds only
// what it sent.
//
//   FrameReader reader(kMaxFrameBytes);
//   while (reader.State() == FrameReader::kIncomplete) { ...read some bytes...; reader.Feed(bytes, n); }
//   if (reader.State() == FrameReader::kComplete) reader.TakeMessage(&handle);
//
// Not thread-safe; one reader per connection.
class FrameReader {
 public:
  enum State {
    kIncomplete,  // more bytes needed (no byte of a frame yet, or part of one)
    kComplete,    // a whole frame is there
    kRefused,     // the header claims 0 bytes or more than the limit
  };

  explicit FrameReader(uint32_t maxFrameBytes = kMaxFrameBytes, uint32_t maxValues = KORA_MSG_MAX_VALUES)
      : m_maxFrameBytes(maxFrameBytes), m_maxValues(maxValues) {}

  // The limits for the next frame: its length (a longer one is refused at
  // its header) and the values its message may hold (more: TakeMessage
  // answers KORA_MSG_E_LIMIT). Only between frames (before its first byte).
  void SetLimits(uint32_t maxFrameBytes, uint32_t maxValues) {
    m_maxFrameBytes = maxFrameBytes;
    m_maxValues = maxValues;
  }

  // Takes up to `size` bytes and returns how many it used: it stops at the
  // end of the frame (the rest belongs to the next one) and takes nothing
  // once the frame is complete or refused.
  size_t Feed(const uint8_t* data, size_t size);
  State GetState() const { return m_state; }
  // Whether any byte of the current frame has arrived.
  bool Started() const { return m_headerBytes > 0; }
  // The frame's length as its header gives it (0 until the header is in).
  uint32_t DeclaredBytes() const { return m_headerBytes == 4 ? m_declared : 0; }
  // Bytes of memory the reader holds now.
  size_t HeldBytes() const { return m_body.capacity(); }

  // Reads the complete frame into a new handle (the caller owns it) and
  // makes the reader ready for the next frame. KORA_MSG_E_INVALID_ARG
  // when no frame is complete; the byte form's own status when the bytes
  // are not a valid message or hold more values than allowed.
  KORA_STATUS TakeMessage(KORA_DATA_HANDLE* message);
  // Drops what was read and releases the memory.
  void Reset();

 private:
  uint32_t m_maxFrameBytes;
  uint32_t m_maxValues;
  State m_state = kIncomplete;
  uint8_t m_header[4] = {};
  size_t m_headerBytes = 0;
  uint32_t m_declared = 0;
  std::vector<uint8_t> m_body;
};

}  // namespace KoraProtocol
