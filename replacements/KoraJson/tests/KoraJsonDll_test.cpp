// KoraJson.dll through its exports, as the toolbar's JSON wrapper calls them
// (text as wchar_t). The behaviour behind each export is tested in depth by
// the portable tests; these check the exports and their argument order.
#include <gtest/gtest.h>

#include <string>

#include "KoraJson.h"

namespace {

KORA_JSON_HANDLE NewHandle() {
  KORA_JSON_HANDLE h{};
  h.uiVersion = 1;
  EXPECT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_CreateJsonHandle(&h));
  return h;
}

KORA_JSON_HANDLE Member(KORA_JSON_HANDLE h, const wchar_t* key) {
  KORA_JSON_HANDLE out{};
  EXPECT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetAtKey(h, &out, key));
  return out;
}

// The two-call fetch with a buffer of count+1 characters.
template <typename Fetch>
std::wstring Fetch2(Fetch fetch, KORA_JSON_HANDLE h) {
  uint32_t length = 0;
  if (fetch(h, nullptr, &length) < 0) return L"<failed>";
  std::wstring text(length + 1, L'\0');
  uint32_t capacity = length + 1;
  if (fetch(h, &text[0], &capacity) < 0) return L"<failed>";
  text.resize(length);
  return text;
}

}  // namespace

TEST(KoraJsonDll, BrokerMessageRoundTrip) {
  KORA_JSON_HANDLE request = NewHandle();
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutInt(Member(request, L"MSG_TYPE"), 256));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutUInt(Member(request, L"SENDMAIL_IN_MAIL_ID"), 641));
  KORA_JSON_HANDLE data = NewHandle();
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_Reader(data, L"{\"url\":\"http://\u00e9.example/\U0001F600\"}"));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutJsonHandle(Member(request, L"SENDMAIL_IN_MAIL_DATA"), data));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutBool(Member(request, L"MSG_MODE"), false));
  KORA_JSON_HANDLE list = Member(request, L"LIST");
  KORA_JSON_HANDLE element{};
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetAtIndex(list, &element, 0));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutString(element, L"bit.ly"));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_PutUInt64(Member(request, L"LEN"), 1));
  EXPECT_EQ(1, KORA_PA_JsonValue_isMember(request, L"MSG_MODE"));
  EXPECT_EQ(0, KORA_PA_JsonValue_isMember(request, L"MSG_RETURN_STATUS"));

  const std::wstring fast = Fetch2(KORA_PA_JsonValue_FastWriter, request);
  EXPECT_EQ(
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":641,\"SENDMAIL_IN_MAIL_DATA\":{\"url\":\"http://\u00e9.example/"
      L"\U0001F600\"},\"MSG_MODE\":false,\"LIST\":[\"bit.ly\"],\"LEN\":1}",
      fast);
  const std::wstring styled = Fetch2(KORA_PA_JsonValue_StyleWriter, request);

  KORA_JSON_HANDLE reply = NewHandle();
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_Reader(reply, styled.c_str()));
  EXPECT_EQ(fast, Fetch2(KORA_PA_JsonValue_FastWriter, reply));
  int32_t type = 0, length = 0;
  uint32_t id = 0;
  bool mode = true;
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetInt(Member(reply, L"MSG_TYPE"), &type));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetUInt(Member(reply, L"SENDMAIL_IN_MAIL_ID"), &id));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetBool(Member(reply, L"MSG_MODE"), &mode));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_GetInt(Member(reply, L"LEN"), &length));
  EXPECT_EQ(256, type);
  EXPECT_EQ(641u, id);
  EXPECT_FALSE(mode);
  EXPECT_EQ(1, length);
  EXPECT_EQ(L"http://\u00e9.example/\U0001F600",
            Fetch2(KORA_PA_JsonValue_GetString, Member(Member(reply, L"SENDMAIL_IN_MAIL_DATA"), L"url")));

  KORA_JSON_HANDLE shared{};
  shared.uiVersion = 1;
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_ShareJsonHandle(reply, &shared));
  KORA_JSON_HANDLE borrowed = Member(reply, L"MSG_TYPE");
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, KORA_PA_JsonValue_DestroyJsonHandle(&borrowed));
  for (KORA_JSON_HANDLE* h : {&request, &data, &reply}) ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_DestroyJsonHandle(h));
  EXPECT_EQ(L"\"http://\u00e9.example/\U0001F600\"",
            Fetch2(KORA_PA_JsonValue_FastWriter, Member(Member(shared, L"SENDMAIL_IN_MAIL_DATA"), L"url")));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_DestroyJsonHandle(&shared));
}

TEST(KoraJsonDll, TwoCallFetchOneShortAndFailures) {
  KORA_JSON_HANDLE json = NewHandle();
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_Reader(json, L"[1,2]"));
  wchar_t buffer[8] = {L'#', L'#', L'#', L'#', L'#', L'#', L'#', L'#'};
  uint32_t length = 5;
  EXPECT_EQ(KORA_JSON_E_BUFFER_TOO_SMALL, KORA_PA_JsonValue_FastWriter(json, buffer, &length));
  EXPECT_EQ(5u, length);
  EXPECT_EQ(L'\0', buffer[0]);
  EXPECT_EQ(L'#', buffer[5]);
  length = 6;
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_FastWriter(json, buffer, &length));
  EXPECT_STREQ(L"[1,2]", buffer);
  EXPECT_EQ(L'#', buffer[6]);

  EXPECT_LT(KORA_PA_JsonValue_Reader(json, L"[1,2"), 0);
  int32_t preset = 0;
  EXPECT_LT(KORA_PA_JsonValue_GetInt(json, &preset), 0);
  EXPECT_EQ(0, preset);
  EXPECT_EQ(L"null", Fetch2(KORA_PA_JsonValue_FastWriter, json));
  ASSERT_EQ(KORA_JSON_S_OK, KORA_PA_JsonValue_DestroyJsonHandle(&json));
  KORA_JSON_HANDLE unset{};
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, KORA_PA_JsonValue_CreateJsonHandle(&unset));
}
