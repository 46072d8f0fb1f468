// Helpers shared by the portable message-buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MsgApi.h"

namespace KoraMsgTest {

// Owns one reference; releases it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(uint32_t nameId) { EXPECT_EQ(KORA_MSG_S_SUCCESS, KoraMsg::Api::CreateDataHandle(nameId, &h_)); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { KoraMsg::Api::DestroyDataHandle(&h_); }

  KORA_DATA_HANDLE get() const { return h_; }
  KORA_DATA_HANDLE* out() { return &h_; }  // for functions that fill it (must be empty)

 private:
  KORA_DATA_HANDLE h_{};
};

inline std::vector<uint8_t> SerializeAll(KORA_DATA_HANDLE h) {
  uint32_t length = 0;
  EXPECT_EQ(KORA_MSG_S_SUCCESS, KoraMsg::Api::Serialize(h, nullptr, 0, &length));
  std::vector<uint8_t> bytes(length);
  EXPECT_EQ(KORA_MSG_S_SUCCESS, KoraMsg::Api::Serialize(h, bytes.data(), length, &length));
  EXPECT_EQ(bytes.size(), length);
  return bytes;
}

inline std::u16string WStringAt(KORA_DATA_HANDLE h, uint32_t name, uint32_t index) {
  uint32_t length = 0;
  if (KoraMsg::Api::GetWStringAt(h, name, index, nullptr, 0, &length) != KORA_MSG_S_SUCCESS) return u"<none>";
  std::u16string text(length, u'\0');
  EXPECT_EQ(KORA_MSG_S_SUCCESS, KoraMsg::Api::GetWStringAt(h, name, index, &text[0], length, &length));
  text.resize(length - 1);
  return text;
}

inline std::string StringAt(KORA_DATA_HANDLE h, uint32_t name, uint32_t index) {
  uint32_t length = 0;
  if (KoraMsg::Api::GetStringAt(h, name, index, nullptr, 0, &length) != KORA_MSG_S_SUCCESS) return "<none>";
  std::string text(length, '\0');
  EXPECT_EQ(KORA_MSG_S_SUCCESS, KoraMsg::Api::GetStringAt(h, name, index, &text[0], length, &length));
  text.resize(length - 1);
  return text;
}

inline uint32_t UIntAt(KORA_DATA_HANDLE h, uint32_t name, uint32_t index) {
  uint32_t value = 0xDEADBEEF;
  KoraMsg::Api::GetUInt32At(h, name, index, &value);
  return value;
}

// A tree with every type, several values per name and two levels of nesting.
inline void FillSample(KORA_DATA_HANDLE root) {
  using namespace KoraMsg::Api;
  PutUInt32(root, 0xE001D, 0x10014);
  PutInt32(root, 0xE001A, -5);
  PutInt32(root, 0xE001A, 2147483647);
  PutString(root, 0x207D3, "00000003-0002-0001-0000-000000000001", KORA_MSG_NUL_TERMINATED);
  PutWString(root, 0xE001F, u"{\"MSG_TYPE\":258} \u00e9\u4e2d\U0001F600", KORA_MSG_NUL_TERMINATED);
  const uint8_t raw[] = {0, 1, 0xFF, 0, 7};
  PutBinary(root, 0x70005, raw, sizeof(raw));
  PutBinary(root, 0x70005, nullptr, 0);
  Handle payload(0x10014);
  PutUInt32(payload.get(), 0xE000E, 1234);
  PutWString(payload.get(), 0xE001F, u"", 0);
  Handle inner(0x70001);
  PutString(inner.get(), 0x2076D, "product", KORA_MSG_NUL_TERMINATED);
  PutData(payload.get(), inner.get());
  PutData(payload.get(), inner.get());
  PutData(root, payload.get());
}

}  // namespace KoraMsgTest
