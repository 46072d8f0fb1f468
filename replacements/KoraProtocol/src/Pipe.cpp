/*
 * Writes and reads one length-prefixed message with blocking WriteFile and ReadFile, looping until
 * every byte has gone through. A call that fails or moves zero bytes counts as a broken pipe. The
 * length goes out in host byte order through memcpy, and both directions cap it at
 * kMaxMessageBytes.
 */
#include "KoraProtocol/Pipe.h"

namespace KoraProtocol {

namespace {

bool WriteAll(HANDLE pipe, const void* data, DWORD size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    DWORD written = 0;
    // Zero bytes written is treated as failure, so the loop cannot spin without making progress.
    if (!::WriteFile(pipe, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool ReadAll(HANDLE pipe, void* data, DWORD size) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    DWORD read = 0;
    if (!::ReadFile(pipe, bytes, size, &read, nullptr) || read == 0) return false;
    bytes += read;
    size -= read;
  }
  return true;
}

}  // namespace

bool WriteMessage(HANDLE pipe, KORA_DATA_HANDLE message) {
  uint32_t size = 0;
  if (KORA_Msg_Serialize(message, nullptr, 0, &size) < 0 || size > kMaxMessageBytes) return false;
  std::vector<uint8_t> frame(sizeof(uint32_t) + size);
  memcpy(frame.data(), &size, sizeof(size));
  if (KORA_Msg_Serialize(message, frame.data() + sizeof(uint32_t), size, &size) < 0) return false;
  return WriteAll(pipe, frame.data(), static_cast<DWORD>(frame.size()));
}

bool ReadMessage(HANDLE pipe, KORA_DATA_HANDLE* message) {
  uint32_t size = 0;
  // Zero and over-limit lengths are refused before any memory is allocated for the body.
  if (!ReadAll(pipe, &size, sizeof(size)) || size == 0 || size > kMaxMessageBytes) return false;
  std::vector<uint8_t> bytes;
  // Any exception from the allocation becomes a false return.
  try {
    bytes.resize(size);
  } catch (...) {
    return false;
  }
  if (!ReadAll(pipe, bytes.data(), size)) return false;
  return KORA_Msg_Deserialize(bytes.data(), size, message) >= 0;
}

}  // namespace KoraProtocol
