// The mail format as the client builds and reads it, checked with the
// message-buffer calls alone at the name IDs written out here, so a name
// that is wrong on both the writing and the reading side cannot pass.
#include <gtest/gtest.h>

#include <windows.h>

#include "KoraCodec/MailFormat.h"

using namespace Kora;

namespace {

TEST(MailFormatWire, BuiltMailAtItsNameIds) {
  const std::wstring json = L"{\"a\":[1,2]}";
  for (int32_t mode : {0, 1}) {
    KORA_DataHandleWrapper payload, mail;
    ASSERT_EQ(kSuccess, BuildMail(0x06A40017, 655, &json, mode, payload, mail));
    uint32_t name = 0, payloadName = 0, value = 0;
    KORA_Msg_GetNameID(mail.Get(), &name);
    EXPECT_EQ(0x10014u, name);
    ASSERT_GE(KORA_Msg_GetUInt32At(mail.Get(), 0xE001D, 0, &payloadName), 0);
    EXPECT_EQ(0x10014u, payloadName);
    KORA_DataHandleWrapper nested;
    ASSERT_GE(KORA_Msg_GetDataAt(mail.Get(), 0x10014, 0, nested.Put()), 0);
    const KORA_DATA_HANDLE p = nested.Get();
    struct Row {
      uint32_t name;
      uint32_t expected;
    } rows[] = {{0xE000E, ::GetCurrentProcessId()}, {0xE0020, ::GetCurrentThreadId()}, {0xE0001, 0x06A40017},
                {0xE000F, 655}};
    for (const Row& row : rows) {
      ASSERT_GE(KORA_Msg_GetUInt32At(p, row.name, 0, &value), 0) << std::hex << row.name;
      EXPECT_EQ(row.expected, value) << std::hex << row.name;
    }
    int32_t readMode = -1;
    ASSERT_GE(KORA_Msg_GetInt32At(p, 0xE001E, 0, &readMode), 0);
    EXPECT_EQ(mode, readMode);
    wchar_t text[64] = {};
    uint32_t length = 0;
    ASSERT_GE(KORA_Msg_GetWStringAt(p, 0xE001F, 0, text, 64, &length), 0);
    EXPECT_EQ(json, text);
  }
  // Without a request text there is no 0xE001F.
  KORA_DataHandleWrapper payload, mail, nested;
  ASSERT_EQ(kSuccess, BuildMail(0x06A40017, 656, nullptr, 1, payload, mail));
  ASSERT_GE(KORA_Msg_GetDataAt(mail.Get(), 0x10014, 0, nested.Put()), 0);
  uint32_t count = 7;
  KORA_Msg_GetSizeOf(nested.Get(), 0xE001F, &count);
  EXPECT_EQ(0u, count);
}

TEST(MailFormatWire, ReplyReadFromItsNameIds) {
  KORA_DataHandleWrapper reply(0x10014), payload(0x20000);
  KORA_Msg_PutWString(payload.Get(), 0xE001F, L"{\"ok\":true}", KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutInt32(reply.Get(), 0xE001A, static_cast<int32_t>(0xE06A0001));
  KORA_Msg_PutUInt32(reply.Get(), 0xE001D, 0x20000);
  KORA_Msg_PutData(reply.Get(), payload.Get());
  std::wstring json;
  EXPECT_EQ(static_cast<int32_t>(0xE06A0001), ReadMailReply(reply.Get(), json));
  EXPECT_EQ(L"{\"ok\":true}", json);
  KORA_DataHandleWrapper noResult(0x10014);
  EXPECT_EQ(kBadArgument, ReadMailReply(noResult.Get(), json));
}

}  // namespace
