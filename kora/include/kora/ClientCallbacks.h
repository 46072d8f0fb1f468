// The two callbacks the product client helper gives the client library at
// initialisation (KORA_CLI_InitWithPrepare).
#pragma once

#include <cstdint>

namespace Kora {

// Fills `buffer` with the current system time (64-bit FILETIME), the process
// ID and the thread ID ("%I64u%d%d", at most 28 characters) repeated as often
// as it fits, the last copy cut short; the last byte is always NUL.
void FillCallback(char* buffer, uint32_t size);

// Protects `data` with the platform's default password (data protection)
// into `output`: 0x20FF0000; 0xE018000D when `output` is too small;
// 0xE018001A when protection fails; 0xE0FF0007 without a length pointer.
int32_t EncryptCallback(const char* password, const uint8_t* data, uint32_t length, uint8_t* output,
                        uint32_t capacity, uint32_t* outputLength);

}  // namespace Kora
