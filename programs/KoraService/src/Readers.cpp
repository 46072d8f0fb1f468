/*
 * Getters that read one field of a data handle into a C++ value, giving an empty string or the
 * caller's fallback when the field is absent or cannot be read.
 */
#include "Handlers.h"

namespace KoraService {

// Uses two calls: the first asks only for the length, which counts the terminator. For "abc" it
// gives 4; the 4-character buffer is filled, and resize drops the terminator to leave 3.
std::string TextAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index) {
  uint32_t length = 0;
  if (KORA_Msg_GetStringAt(handle, name, index, nullptr, 0, &length) < 0 || length == 0) return std::string();
  std::string text(length, '\0');
  if (KORA_Msg_GetStringAt(handle, name, index, &text[0], length, &length) < 0) return std::string();
  text.resize(length - 1);
  return text;
}

std::wstring WideTextAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index) {
  uint32_t length = 0;
  if (KORA_Msg_GetWStringAt(handle, name, index, nullptr, 0, &length) < 0 || length == 0) return std::wstring();
  std::wstring text(length, L'\0');
  if (KORA_Msg_GetWStringAt(handle, name, index, &text[0], length, &length) < 0) return std::wstring();
  text.resize(length - 1);
  return text;
}

uint32_t UIntAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t fallback) {
  uint32_t value = fallback;
  if (KORA_Msg_GetUInt32At(handle, name, 0, &value) < 0) return fallback;
  return value;
}

bool RecordAt(KORA_DATA_HANDLE handle, uint32_t name, void* record, uint32_t size) {
  uint32_t length = 0;
  return KORA_Msg_GetBinaryAt(handle, name, 0, record, size, &length) >= 0 && length == size;
}

}  // namespace KoraService
