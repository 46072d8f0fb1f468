#include "kora/ClientCallbacks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "KoraCodec/KoraDataCrypto.h"
#include "KoraCodec/KoraTypes.h"

namespace Kora {

void FillCallback(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const unsigned long long time = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  char piece[29] = {};
  int length = snprintf(piece, sizeof(piece), "%llu%d%d", time, static_cast<int>(::GetCurrentProcessId()),
                        static_cast<int>(::GetCurrentThreadId()));
  if (length <= 0) length = 1;
  if (length > 28) length = 28;
  for (uint32_t i = 0; i + 1 < size; ++i) buffer[i] = piece[i % static_cast<uint32_t>(length)];
  buffer[size - 1] = '\0';
}

int32_t EncryptCallback(const char*, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity,
                        uint32_t* outputLength) {
  if (outputLength == nullptr) return kBadArgument;
  boost::shared_array<uint8_t> result;
  uint32_t resultLength = 0;
  if (!KoraDataCrypto::Protect(KoraDataCrypto::kEncrypt, nullptr, data, length, result, resultLength)) {
    return static_cast<int32_t>(0xE018001A);
  }
  if (output == nullptr || resultLength > capacity) return static_cast<int32_t>(0xE018000D);
  memcpy(output, result.get(), resultLength);
  *outputLength = resultLength;
  return kSuccess;
}

}  // namespace Kora
