// KoraMsg.dll through its exports, as the client library and the product
// client helper call it (wide text as wchar_t). The behaviour behind each
// export is tested in depth by the portable tests; these check the exports
// and their argument order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KoraMsg.h"

namespace {

// The mail handle the product client helper builds: four values, then the
// payload handle nested under its own name.
void BuildMail(KORA_DATA_HANDLE* mail, const wchar_t* json) {
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_CreateDataHandle(0x10014, mail));
  KORA_DATA_HANDLE payload{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_CreateDataHandle(0x10014, &payload));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutUInt32(*mail, 0xE001D, 0x10014));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutUInt32(payload, 0xE000E, 1234));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutUInt32(payload, 0xE000F, 641));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutWString(payload, 0xE001F, json, KORA_MSG_NUL_TERMINATED));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutInt32(payload, 0xE001E, 1));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutString(payload, 0x207D3, "key", 3));
  const unsigned char raw[] = {0, 1, 2};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutBinary(payload, 0x70005, raw, sizeof(raw)));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutData(*mail, payload));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_DestroyDataHandle(&payload));
}

std::wstring WideAt(KORA_DATA_HANDLE h, uint32_t name) {
  uint32_t length = 0;
  if (KORA_Msg_GetWStringAt(h, name, 0, nullptr, 0, &length) != KORA_MSG_S_SUCCESS) return L"<none>";
  std::wstring text(length, L'\0');
  if (KORA_Msg_GetWStringAt(h, name, 0, &text[0], length, &length) != KORA_MSG_S_SUCCESS) return L"<failed>";
  text.resize(length - 1);
  return text;
}

}  // namespace

TEST(KoraMsgDll, MailThroughBytesAndBack) {
  const wchar_t* json = L"{\"MSG_TYPE\":256,\"TEXT\":\"\u00e9\U0001F600\"}";
  KORA_DATA_HANDLE mail{};
  BuildMail(&mail, json);

  uint32_t length = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_Serialize(mail, nullptr, 0, &length));
  std::vector<unsigned char> bytes(length);
  ASSERT_EQ(KORA_MSG_E_BUFFER_TOO_SMALL, KORA_Msg_Serialize(mail, bytes.data(), length - 1, &length));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_Serialize(mail, bytes.data(), length, &length));
  KORA_DATA_HANDLE received{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_Deserialize(bytes.data(), length, &received));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_DestroyDataHandle(&mail));

  uint32_t id = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetUInt32At(received, 0xE001D, 0, &id));
  ASSERT_EQ(0x10014u, id);
  KORA_DATA_HANDLE payload{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_ReadDataAt(received, id, 0, &payload));
  uint32_t nameId = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetNameID(payload, &nameId));
  EXPECT_EQ(0x10014u, nameId);
  EXPECT_EQ(std::wstring(json), WideAt(payload, 0xE001F));
  int32_t mode = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetInt32At(payload, 0xE001E, 0, &mode));
  EXPECT_EQ(1, mode);
  char key[4];
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetStringAt(payload, 0x207D3, 0, key, sizeof(key), &length));
  EXPECT_STREQ("key", key);
  unsigned char raw[3];
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetBinaryAt(payload, 0x70005, 0, raw, sizeof(raw), &length));
  EXPECT_EQ(2, raw[2]);

  KORA_DATA_HANDLE shared{}, copy{}, nested{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_ShareDataHandle(received, &shared));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_DuplicateDataHandle(received, &copy));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetDataAt(shared, 0x10014, 0, &nested));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutUInt32(nested, 0xE000E, 5678));
  uint32_t count = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetSizeOf(payload, 0xE000E, &count));
  EXPECT_EQ(1u, count) << "ReadDataAt gave a copy";
  KORA_DATA_HANDLE again{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetDataAt(received, 0x10014, 0, &again));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetSizeOf(again, 0xE000E, &count));
  EXPECT_EQ(2u, count) << "GetDataAt gave the stored node";
  KORA_DATA_HANDLE copyNested{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetDataAt(copy, 0x10014, 0, &copyNested));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetSizeOf(copyNested, 0xE000E, &count));
  EXPECT_EQ(1u, count) << "the duplicate is independent";

  for (KORA_DATA_HANDLE* h : {&received, &payload, &shared, &copy, &nested, &again, &copyNested}) {
    EXPECT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_DestroyDataHandle(h));
    EXPECT_EQ(nullptr, h->pData);
  }
}

TEST(KoraMsgDll, WideReadOneUnitShort) {
  KORA_DATA_HANDLE h{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_CreateDataHandle(1, &h));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_PutWString(h, 2, L"abc", 3));
  wchar_t buffer[5] = {L'x', L'x', L'x', L'x', L'x'};
  uint32_t length = 0;
  EXPECT_EQ(KORA_MSG_E_BUFFER_TOO_SMALL, KORA_Msg_GetWStringAt(h, 2, 0, buffer, 3, &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(L'\0', buffer[0]);
  EXPECT_EQ(L'x', buffer[3]);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_GetWStringAt(h, 2, 0, buffer, 4, &length));
  EXPECT_STREQ(L"abc", buffer);
  EXPECT_EQ(L'x', buffer[4]);
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, KORA_Msg_GetWStringAt(KORA_DATA_HANDLE{}, 2, 0, buffer, 4, &length));
  EXPECT_EQ(KORA_MSG_E_NOT_FOUND, KORA_Msg_GetWStringAt(h, 2, 1, buffer, 4, &length));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, KORA_Msg_DestroyDataHandle(&h));
}
