/*
 * Writes a message as a 4-byte little-endian length followed by its serialised bytes, and rebuilds
 * such frames from input split at any point. FrameReader::Feed first collects the four header
 * bytes, then checks the declared length against the limit, then appends body bytes, growing its
 * buffer only with what has arrived. TakeMessage reads the finished body and clears the state for
 * the next frame; Reset does the same and also frees the buffer. Once a frame is complete or
 * refused, Feed takes nothing until one of those two is called.
 */
#include "KoraProtocol/Frame.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KoraProtocol {

namespace {

// The buffer grows in steps of at least this much (and at most doubles).
constexpr size_t kMinGrowth = 64 * 1024;

}  // namespace

bool EncodeFrame(KORA_DATA_HANDLE message, std::vector<uint8_t>& frame) {
  uint32_t size = 0;
  // The first call, with no buffer, only asks for the size. A size of 0 is refused as well,
  // because the reader refuses a 0 length.
  if (KORA_Msg_Serialize(message, nullptr, 0, &size) < 0 || size == 0 || size > kMaxFrameBytes) return false;
  try {
    frame.resize(4 + static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The length is written byte by byte, lowest first, whatever the host's byte order: 300 (0x12C)
  // becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(size >> (8 * i));
  uint32_t written = 0;
  // The second call must fill exactly the size it announced, or the header would be wrong.
  if (KORA_Msg_Serialize(message, frame.data() + 4, size, &written) < 0 || written != size) return false;
  return true;
}

size_t FrameReader::Feed(const uint8_t* data, size_t size) {
  size_t used = 0;
  if (m_state != kIncomplete || data == nullptr) return 0;
  while (m_headerBytes < 4 && used < size) m_header[m_headerBytes++] = data[used++];
  if (m_headerBytes < 4) return used;
  // The length is parsed once per frame. It is 0 only until then, since a parsed 0 is refused at
  // once.
  if (m_declared == 0) {
    m_declared = static_cast<uint32_t>(m_header[0]) | static_cast<uint32_t>(m_header[1]) << 8 |
                 static_cast<uint32_t>(m_header[2]) << 16 | static_cast<uint32_t>(m_header[3]) << 24;
    if (m_declared == 0 || m_declared > m_maxFrameBytes) {
      m_state = kRefused;
      return used;
    }
  }
  // Stops at the frame's end, so any later bytes are left for the caller to feed into the next
  // frame.
  const size_t wanted = std::min<size_t>(size - used, m_declared - m_body.size());
  if (wanted > 0) {
    const size_t needed = m_body.size() + wanted;
    if (needed > m_body.capacity()) {
      // Grow with what has arrived: at most double, never past the frame.
      const size_t grown = std::max(needed, std::max(kMinGrowth, 2 * m_body.capacity()));
      try {
        m_body.reserve(std::min<size_t>(grown, m_declared));
      } catch (const std::bad_alloc&) {
        // A failed allocation refuses the frame rather than throwing out of Feed.
        m_state = kRefused;
        return used;
      }
    }
    m_body.insert(m_body.end(), data + used, data + used + wanted);
    used += wanted;
  }
  if (m_body.size() == m_declared) m_state = kComplete;
  return used;
}

KORA_STATUS FrameReader::TakeMessage(KORA_DATA_HANDLE* message) {
  if (m_state != kComplete || message == nullptr) return KORA_MSG_E_INVALID_ARG;
  const KORA_STATUS status = KORA_Msg_DeserializeLimited(m_body.data(), m_declared, m_maxValues, message);
  // Keep a modest buffer for the next frame; give large ones back.
  const bool keep = m_body.capacity() <= kMinGrowth;
  m_body.clear();
  if (!keep) std::vector<uint8_t>().swap(m_body);
  m_state = kIncomplete;
  m_headerBytes = 0;
  m_declared = 0;
  return status;
}

void FrameReader::Reset() {
  std::vector<uint8_t>().swap(m_body);
  m_state = kIncomplete;
  m_headerBytes = 0;
  m_declared = 0;
}

}  // namespace KoraProtocol
