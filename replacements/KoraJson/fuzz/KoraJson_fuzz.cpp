// Fuzzes the reader and the writers: any text reads or fails cleanly (and a
// failure leaves null); what reads writes in both forms, and that text reads
// back to an equal value whose compact text is the same.
//
// The first byte chooses how the rest becomes UTF-16: odd, as little-endian
// units (any unit, lone surrogates too); even, as UTF-8, where a byte outside
// a well-formed sequence becomes the unit 0xDC00 + byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "JsonApi.h"
#include "JsonTree.h"

namespace {

std::u16string Decode(const uint8_t* data, size_t size) {
  std::u16string out;
  if (size == 0) return out;
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2) out.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    return out;
  }
  size_t i = 1;
  while (i < size) {
    const uint8_t b = data[i];
    uint32_t cp = 0;
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool ok = n > 0 && i + n <= size;
    if (ok) cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (data[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (data[i + k] & 0x3F);
    }
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
    } else {
      if (cp >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
      i += n;
    }
  }
  return out;
}

KORA_JSON_HANDLE NewHandle() {
  KORA_JSON_HANDLE h{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
  if (KoraJson::Api::CreateJsonHandle(&h) != KORA_JSON_S_OK) __builtin_trap();
  return h;
}

std::u16string Text(KORA_JSON_HANDLE h, bool styled) {
  auto write = styled ? KoraJson::Api::StyleWriter : KoraJson::Api::FastWriter;
  uint32_t length = 0;
  if (write(h, nullptr, &length) != KORA_JSON_S_OK) __builtin_trap();
  std::u16string text(length + 1, u'\0');
  uint32_t capacity = length + 1;
  if (write(h, &text[0], &capacity) != KORA_JSON_S_OK || capacity != length) __builtin_trap();
  text.resize(length);
  return text;
}

const KoraJson::Node& NodeOf(KORA_JSON_HANDLE h) { return *static_cast<const KoraJson::Node*>(h.pValue); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string input = Decode(data, size);
  KORA_JSON_HANDLE json = NewHandle();
  if (KoraJson::Api::ReadText(json, input.data(), input.size()) != KORA_JSON_S_OK) {
    if (NodeOf(json).kind != KoraJson::Kind::Null) __builtin_trap();
  } else {
    const std::u16string compact = Text(json, false);
    for (bool styled : {false, true}) {
      KORA_JSON_HANDLE again = NewHandle();
      const std::u16string text = styled ? Text(json, true) : compact;
      if (KoraJson::Api::ReadText(again, text.data(), text.size()) != KORA_JSON_S_OK) __builtin_trap();
      if (!KoraJson::DeepEqual(NodeOf(json), NodeOf(again))) __builtin_trap();
      if (Text(again, false) != compact) __builtin_trap();
      KoraJson::Api::DestroyJsonHandle(&again);
    }
  }
  KoraJson::Api::DestroyJsonHandle(&json);
  return 0;
}
