// Fuzzes frame assembly: the input is split into reads of sizes it picks
// itself and fed to one reader, as a connection would; every complete frame
// is read as a message. The reader never holds much more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "KoraProtocol/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KoraProtocol::FrameReader reader(1u << 20);
  const size_t chunk = 1 + data[0] % 64;
  size_t fedThisFrame = 0;
  for (size_t at = 1; at < size;) {
    const size_t piece = std::min(chunk, size - at);
    size_t used = 0;
    while (used < piece) {
      const size_t taken = reader.Feed(data + at + used, piece - used);
      used += taken;
      fedThisFrame += taken;
      if (reader.HeldBytes() > std::max<size_t>(64 * 1024, 2 * fedThisFrame)) __builtin_trap();
      if (reader.GetState() == KoraProtocol::FrameReader::kRefused) return 0;
      if (reader.GetState() == KoraProtocol::FrameReader::kComplete) {
        KORA_DATA_HANDLE message = {};
        if (reader.TakeMessage(&message) >= 0) KORA_Msg_DestroyDataHandle(&message);
        if (reader.Started()) __builtin_trap();
        fedThisFrame = 0;
      } else if (taken == 0) {
        __builtin_trap();  // an incomplete frame must take bytes
      }
    }
    at += piece;
  }
  return 0;
}
