// Helpers shared by the portable JSON handle tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "JsonApi.h"
#include "JsonTree.h"

namespace KoraJsonTest {

// An owned handle on a new tree, destroyed when it goes.
class Json {
 public:
  Json() {
    h_.uiVersion = KORA_JSON_HANDLE_VERSION;
    EXPECT_EQ(KORA_JSON_S_OK, KoraJson::Api::CreateJsonHandle(&h_));
  }
  explicit Json(const char16_t* text) : Json() { EXPECT_EQ(KORA_JSON_S_OK, KoraJson::Api::Reader(h_, text)); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  ~Json() {
    if (h_.ullTree != 0) KoraJson::Api::DestroyJsonHandle(&h_);
  }
  KORA_JSON_HANDLE get() const { return h_; }
  KORA_JSON_HANDLE* address() { return &h_; }

 private:
  KORA_JSON_HANDLE h_{};
};

inline const KoraJson::Node& NodeOf(KORA_JSON_HANDLE h) { return *static_cast<const KoraJson::Node*>(h.pValue); }

// The two-call fetch as callers do it; "<failed>" when a call fails.
template <typename Fetch>
std::u16string FetchText(Fetch fetch) {
  uint32_t length = 0;
  if (fetch(nullptr, &length) != KORA_JSON_S_OK) return u"<failed>";
  std::u16string text(length + 1, u'\0');
  uint32_t capacity = length + 1;
  if (fetch(&text[0], &capacity) != KORA_JSON_S_OK) return u"<failed>";
  text.resize(length);
  return text;
}

inline std::u16string Fast(KORA_JSON_HANDLE h) {
  return FetchText([h](char16_t* b, uint32_t* l) { return KoraJson::Api::FastWriter(h, b, l); });
}
inline std::u16string Styled(KORA_JSON_HANDLE h) {
  return FetchText([h](char16_t* b, uint32_t* l) { return KoraJson::Api::StyleWriter(h, b, l); });
}
inline std::u16string StringOf(KORA_JSON_HANDLE h) {
  return FetchText([h](char16_t* b, uint32_t* l) { return KoraJson::Api::GetString(h, b, l); });
}

inline KORA_JSON_HANDLE Key(KORA_JSON_HANDLE h, const char16_t* key) {
  KORA_JSON_HANDLE out{};
  EXPECT_EQ(KORA_JSON_S_OK, KoraJson::Api::GetAtKey(h, &out, key));
  return out;
}
inline KORA_JSON_HANDLE At(KORA_JSON_HANDLE h, uint32_t index) {
  KORA_JSON_HANDLE out{};
  EXPECT_EQ(KORA_JSON_S_OK, KoraJson::Api::GetAtIndex(h, &out, index));
  return out;
}

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence becomes
// the lone surrogate 0xDC00 + byte, which no JSON reader may accept.
inline std::u16string DecodeUtf8(const std::string& bytes) {
  std::u16string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, n = 4;
    }
    bool ok = n > 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const uint8_t c = static_cast<uint8_t>(bytes[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // No overlong forms, surrogates or code points past U+10FFFF.
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace KoraJsonTest
