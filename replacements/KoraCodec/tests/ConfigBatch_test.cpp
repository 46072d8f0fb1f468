// Typed configuration values, commands and batches. Portable: built
// natively under the sanitizers (over the message-buffer core) and for
// Windows over the real KoraMsg.dll.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "KoraCodec/ConfigBatch.h"

using namespace Kora;

namespace {

// The status that every refused get, set or execute returns in these tests.
constexpr int32_t kBad = static_cast<int32_t>(0xE0FF0007);

TEST(ConfigValue, ConversionsAreRangeChecked) {
  // The arguments are the action and the configuration ID, as the wire test reads them back.
  CConfigCommand command(4, 1);
  int32_t asInt = 0;
  EXPECT_EQ(kBad, command.GetInt(asInt));  // no value yet
  // The first Set on a command without a value gives it that type, here an unsigned char.
  ASSERT_EQ(kSuccess, command.SetUChar(200));
  EXPECT_EQ(kTypeUChar, command.ValueType());
  int8_t asChar = 7;
  // 200 does not fit a signed char, so the read is refused and the output keeps its 7.
  EXPECT_EQ(kBad, command.GetChar(asChar));
  EXPECT_EQ(7, asChar);
  ASSERT_EQ(kSuccess, command.GetInt(asInt));
  EXPECT_EQ(200, asInt);
  std::wstring text;
  ASSERT_EQ(kSuccess, command.GetWstr(text));
  EXPECT_EQ(L"200", text);
  // Later sets keep the uchar type and are checked against 0 to 255, so -1 and 256 are refused and
  // 255 is accepted.
  EXPECT_EQ(kBad, command.SetInt(-1));   // into the existing uchar
  EXPECT_EQ(kBad, command.SetInt(256));
  EXPECT_EQ(kSuccess, command.SetInt(255));
  uint64_t wide = 0;
  command.GetUInt64(wide);
  EXPECT_EQ(255u, wide);
}

TEST(ConfigValue, TextAndIntegerTable) {
  struct Row {
    int32_t type;
    const wchar_t* text;
    bool accepted;
    int64_t value;
  } rows[] = {
      {kTypeInt, L"123", true, 123},          {kTypeInt, L"-5", true, -5},
      {kTypeInt, L"12a", false, 0},           {kTypeInt, L"", false, 0},
      {kTypeInt, L"4294967296", false, 0},    {kTypeUInt, L"-1", false, 0},
      {kTypeShort, L"-32768", true, -32768},  {kTypeShort, L"32768", false, 0},
      {kTypeInt64, L"-9223372036854775807", true, -9223372036854775807LL},
      {kTypeUChar, L"255", true, 255},        {kTypeChar, L"-128", true, -128},
  };
  // Each row gets a fresh value of its type, seeded with 0. A refused text then leaves 0, while an
  // accepted one reads back as the row's number.
  for (const Row& row : rows) {
    std::unique_ptr<CConfigValue> value = CConfigValue::Create(row.type);
    ASSERT_TRUE(value);
    ASSERT_EQ(kSuccess, value->SetInt(0));
    EXPECT_EQ(row.accepted ? kSuccess : kBad, value->SetWstr(row.text)) << row.text;
    int64_t read = -1;
    ASSERT_EQ(kSuccess, value->GetInt64(read));
    EXPECT_EQ(row.accepted ? row.value : 0, read) << row.text;  // a refused text keeps the old value
  }
}

TEST(ConfigValue, BoolsTextsAndComplexValues) {
  CConfigCommand flag(4, 2);
  ASSERT_EQ(kSuccess, flag.SetBool(true));
  bool b = false;
  ASSERT_EQ(kSuccess, flag.GetBool(b));
  EXPECT_TRUE(b);
  // Once the command holds a bool, the integer 2 is refused.
  EXPECT_EQ(kBad, flag.SetInt(2));
  CConfigCommand number(4, 3);
  number.SetInt(9);
  ASSERT_EQ(kSuccess, number.SetBool(true));  // an integer from a bool: 1
  int32_t n = 0;
  number.GetInt(n);
  EXPECT_EQ(1, n);

  CConfigCommand text(4, 4);
  ASSERT_EQ(kSuccess, text.SetWstr(L"caf\u00e9"));
  std::wstring read;
  text.GetWstr(read);
  EXPECT_EQ(L"caf\u00e9", read);
  // Text that is not a number does not read as an integer.
  EXPECT_EQ(kBad, text.GetInt(n));

  KORA_DataHandleWrapper nested(0x10064);
  KORA_Msg_PutInt32(nested.Get(), 0x20708, 42);
  CConfigCommand complex(4, 5);
  // The nested handle becomes a complex value, and GetComplex hands back one whose field still
  // reads 42.
  ASSERT_EQ(kSuccess, complex.SetComplex(nested.Get()));
  KORA_DataHandleWrapper back;
  ASSERT_EQ(kSuccess, complex.GetComplex(back));
  int32_t inner = 0;
  KORA_Msg_GetInt32At(back.Get(), 0x20708, 0, &inner);
  EXPECT_EQ(42, inner);
  // A complex value has no text form.
  EXPECT_EQ(kBad, complex.GetWstr(read));

  complex.SetStatus(static_cast<int32_t>(0xE0FF0031));
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0031), complex.GetComplex(back));  // a failed command reads as its status
}

TEST(ConfigBatch, WireRoundTripKeepsContextCommandsAndValues) {
  KORA_Context context = {};
  // The three IDs fill exactly 36 bytes each; the zeroed struct supplies the terminators, and the
  // memcmp below compares all of it.
  memcpy(context.szContextKey, "00000003-0002-0001-0000-000000000001", 36);
  memcpy(context.szProductId, "11111111-2222-3333-4444-555555555555", 36);
  memcpy(context.szTrackingId, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 36);
  CConfigBatchCommands batch(context);
  batch.SetBatchValue(7);
  KORA_DataHandleWrapper request(0x10065);
  KORA_Msg_PutUInt32(request.Get(), 0x207D0, 1);
  ASSERT_EQ(kSuccess, batch.AddCommand(4, 0x10A8090B, request));
  ASSERT_EQ(kSuccess, batch.AddCommand(4, 0x10A80903, request));

  KORA_DataHandleWrapper wire;
  ASSERT_EQ(kSuccess, batch.ToDataHandleWrapper(wire));
  uint32_t name = 0;
  KORA_Msg_GetNameID(wire.Get(), &name);
  EXPECT_EQ(0x70001u, name);
  // Through bytes, as the service gets it.
  uint32_t size = 0;
  // The size is asked for first with no buffer, then the bytes are written.
  KORA_Msg_Serialize(wire.Get(), nullptr, 0, &size);
  std::vector<uint8_t> bytes(size);
  ASSERT_GE(KORA_Msg_Serialize(wire.Get(), bytes.data(), size, &size), 0);
  KORA_DataHandleWrapper received;
  ASSERT_GE(KORA_Msg_Deserialize(bytes.data(), size, received.Put()), 0);

  CConfigBatchCommands back(received.Get());
  EXPECT_EQ(7u, back.BatchValue());
  EXPECT_EQ(0, memcmp(&context, &back.Context(), sizeof(context)));
  CConfigCommand* command = back.FindCommand(0x10A8090B);
  ASSERT_NE(nullptr, command);
  EXPECT_EQ(4u, command->Action());
  // A command added with a handle holds that handle as a complex value.
  EXPECT_EQ(kTypeComplex, command->ValueType());
  KORA_DataHandleWrapper value;
  ASSERT_EQ(kSuccess, command->GetComplex(value));
  uint32_t listType = 9;
  KORA_Msg_GetUInt32At(value.Get(), 0x207D0, 0, &listType);
  EXPECT_EQ(1u, listType);
  EXPECT_NE(nullptr, back.FindCommand(0x10A80903));
  EXPECT_EQ(nullptr, back.FindCommand(0x12345678));
}

// Each operation returns 10 plus its number, so the result shows which one ran.
struct RecordingHandler : IConfigCommandHandler {
  std::vector<int> calls;
  int32_t Operation1(IConfigCommand&) override { calls.push_back(1); return 11; }
  int32_t Operation2(IConfigCommand&) override { calls.push_back(2); return 12; }
  int32_t Operation3(IConfigCommand&) override { calls.push_back(3); return 13; }
  int32_t Operation4(IConfigCommand&) override { calls.push_back(4); return 14; }
  int32_t Operation5(IConfigCommand&) override { calls.push_back(5); return 15; }
  int32_t Operation6(IConfigCommand&) override { calls.push_back(6); return 16; }
};

TEST(ConfigCommandExecute, ActionsRouteToTheHandler) {
  RecordingHandler handler;
  for (uint32_t action = 1; action <= 7; ++action) {
    CConfigCommand command(action, 1);
    EXPECT_EQ(kBad, command.Execute(&handler));  // no value yet
    command.SetInt(1);
    // Action 7 has no operation and returns kFail.
    const int32_t expected = action <= 6 ? static_cast<int32_t>(10 + action) : kFail;
    EXPECT_EQ(expected, command.Execute(&handler));
    EXPECT_EQ(expected, command.GetStatus());
    // Without a handler the call is refused, and no operation is recorded.
    EXPECT_EQ(kBad, command.Execute(nullptr));
  }
  // Each of actions 1 to 6 reached its own operation exactly once and in order.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), handler.calls);
}


// The batch's wire form read with the message-buffer calls alone, at the
// name IDs written out here (not the codec's own constants), so a name that
// is wrong on both the writing and the reading side cannot pass.
TEST(ConfigBatchWire, WrittenFormReadRaw) {
  KORA_Context context = {};
  memcpy(context.szContextKey, "00000003-0002-0001-0000-000000000001", 36);
  memcpy(context.szProductId, "11111111-2222-3333-4444-555555555555", 36);
  memcpy(context.szTrackingId, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 36);
  CConfigBatchCommands batch(context);
  batch.SetBatchValue(9);
  KORA_DataHandleWrapper query(0x10014);
  KORA_Msg_PutInt32(query.Get(), 0x20A38, 10);
  ASSERT_EQ(kSuccess, batch.AddCommand(4, 0x10A80907, query));
  CConfigCommand* second = nullptr;
  {
    std::unique_ptr<CConfigCommand> command(new CConfigCommand(4, 0x10A80903));
    ASSERT_EQ(kSuccess, command->SetUShort(513));
    command->SetStatus(static_cast<int32_t>(0xE0FF0031));
    // The raw pointer is kept so the command can still be named after the batch takes ownership of
    // it.
    second = command.get();
    batch.PutCommand(std::move(command));
  }
  ASSERT_NE(nullptr, second);
  KORA_DataHandleWrapper wire;
  ASSERT_EQ(kSuccess, batch.ToDataHandleWrapper(wire));
  const KORA_DATA_HANDLE w = wire.Get();

  uint32_t name = 0, value = 0, length = 0;
  KORA_Msg_GetNameID(w, &name);
  EXPECT_EQ(0x70001u, name);
  ASSERT_GE(KORA_Msg_GetUInt32At(w, 0x70003, 0, &value), 0);
  EXPECT_EQ(9u, value);
  KORA_DataHandleWrapper contextHandle, registration;
  ASSERT_GE(KORA_Msg_GetDataAt(w, 0x20515, 0, contextHandle.Put()), 0);
  char text[40] = {};
  ASSERT_GE(KORA_Msg_GetStringAt(contextHandle.Get(), 0x207D3, 0, text, sizeof(text), &length), 0);
  EXPECT_STREQ("00000003-0002-0001-0000-000000000001", text);
  ASSERT_GE(KORA_Msg_GetDataAt(contextHandle.Get(), 0x10001, 0, registration.Put()), 0);
  ASSERT_GE(KORA_Msg_GetStringAt(registration.Get(), 0x2076D, 0, text, sizeof(text), &length), 0);
  EXPECT_STREQ("11111111-2222-3333-4444-555555555555", text);
  ASSERT_GE(KORA_Msg_GetStringAt(registration.Get(), 0x2076E, 0, text, sizeof(text), &length), 0);
  EXPECT_STREQ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", text);

  // Commands in configuration-ID order, each with action, ID, status, type
  // and the 0x70005 value handle.
  ASSERT_GE(KORA_Msg_GetSizeOf(w, 0x70002, &value), 0);
  ASSERT_EQ(2u, value);
  struct Expected {
    uint32_t configId;
    int32_t status;
    int32_t type;
  } expected[] = {{0x10A80903, static_cast<int32_t>(0xE0FF0031), 8}, {0x10A80907, kSuccess, 1}};
  for (uint32_t i = 0; i < 2; ++i) {
    KORA_DataHandleWrapper command, valueHandle;
    ASSERT_GE(KORA_Msg_GetDataAt(w, 0x70002, i, command.Put()), 0);
    int32_t action = 0, status = 0, type = 0;
    uint32_t configId = 0;
    KORA_Msg_GetInt32At(command.Get(), 0x70006, 0, &action);
    KORA_Msg_GetUInt32At(command.Get(), 0x70004, 0, &configId);
    KORA_Msg_GetInt32At(command.Get(), 0x70008, 0, &status);
    KORA_Msg_GetInt32At(command.Get(), 0x70007, 0, &type);
    EXPECT_EQ(4, action);
    EXPECT_EQ(expected[i].configId, configId);
    EXPECT_EQ(expected[i].status, status);
    EXPECT_EQ(expected[i].type, type);
    ASSERT_GE(KORA_Msg_GetDataAt(command.Get(), 0x70005, 0, valueHandle.Put()), 0);
    if (type == 8) {  // unsigned short: 2 raw little-endian bytes
      uint8_t raw[4] = {};
      ASSERT_GE(KORA_Msg_GetBinaryAt(valueHandle.Get(), 0x70005, 0, raw, sizeof(raw), &length), 0);
      EXPECT_EQ(2u, length);
      // 513 is 0x0201, so the two bytes are 1 and then 2.
      EXPECT_EQ(513, raw[0] | raw[1] << 8);
    } else {  // complex: the nested handle's name ID, then the handle under that name
      uint32_t nestedName = 0;
      // A complex value stores the nested handle's name ID first, then the handle under that name.
      ASSERT_GE(KORA_Msg_GetUInt32At(valueHandle.Get(), 0x70005, 0, &nestedName), 0);
      EXPECT_EQ(0x10014u, nestedName);
      KORA_DataHandleWrapper nested;
      ASSERT_GE(KORA_Msg_GetDataAt(valueHandle.Get(), 0x10014, 0, nested.Put()), 0);
      int32_t count = 0;
      KORA_Msg_GetInt32At(nested.Get(), 0x20A38, 0, &count);
      EXPECT_EQ(10, count);
    }
  }
}

// A batch built by hand at the same names reads back through the codec, with
// every value type; missing pieces read as empty.
TEST(ConfigBatchWire, RawFormReadByTheCodec) {
  // The registration handle gets no tracking string, so the codec must read that field as empty.
  KORA_DataHandleWrapper batch(0x70001), contextHandle(0x20515), registration(0x10001);
  KORA_Msg_PutUInt32(batch.Get(), 0x70003, 3);
  KORA_Msg_PutString(contextHandle.Get(), 0x207D3, "00000003-0002-0001-0000-000000000001", 36);
  KORA_Msg_PutString(registration.Get(), 0x2076D, "11111111-2222-3333-4444-555555555555", 36);
  KORA_Msg_PutData(contextHandle.Get(), registration.Get());
  KORA_Msg_PutData(batch.Get(), contextHandle.Get());
  auto add = [&](uint32_t configId, int32_t type, const std::function<void(KORA_DATA_HANDLE)>& put) {
    KORA_DataHandleWrapper command(0x70002), value(0x70005);
    KORA_Msg_PutInt32(command.Get(), 0x70006, 4);
    KORA_Msg_PutUInt32(command.Get(), 0x70004, configId);
    KORA_Msg_PutInt32(command.Get(), 0x70008, kSuccess);
    KORA_Msg_PutInt32(command.Get(), 0x70007, type);
    put(value.Get());
    KORA_Msg_PutData(command.Get(), value.Get());
    KORA_Msg_PutData(batch.Get(), command.Get());
  };
  // A type 2 value written as int32 1 must read back through GetBool as true.
  add(1, 2, [](KORA_DATA_HANDLE v) { KORA_Msg_PutInt32(v, 0x70005, 1); });
  // A single byte 0x80 stored under type 3 must read back as the signed char -128.
  add(2, 3, [](KORA_DATA_HANDLE v) { const uint8_t b = 0x80; KORA_Msg_PutBinary(v, 0x70005, &b, 1); });
  add(3, 5, [](KORA_DATA_HANDLE v) { KORA_Msg_PutInt32(v, 0x70005, -7); });
  add(4, 6, [](KORA_DATA_HANDLE v) {
    // These little-endian bytes make 0x8000000000000001, which is INT64_MIN + 1.
    const uint8_t b[8] = {1, 0, 0, 0, 0, 0, 0, 0x80};
    KORA_Msg_PutBinary(v, 0x70005, b, 8);
  });
  add(5, 9, [](KORA_DATA_HANDLE v) { KORA_Msg_PutUInt32(v, 0x70005, 4000000000u); });
  add(6, 11, [](KORA_DATA_HANDLE v) { KORA_Msg_PutWString(v, 0x70005, L"42", 2); });
  // Type 5 holds an integer elsewhere in this test, but here it carries text, which GetInt must
  // refuse.
  add(7, 5, [](KORA_DATA_HANDLE v) { KORA_Msg_PutWString(v, 0x70005, L"wrong type", 10); });

  CConfigBatchCommands read(batch.Get());
  EXPECT_EQ(3u, read.BatchValue());
  EXPECT_STREQ("00000003-0002-0001-0000-000000000001", read.Context().szContextKey);
  EXPECT_STREQ("11111111-2222-3333-4444-555555555555", read.Context().szProductId);
  EXPECT_STREQ("", read.Context().szTrackingId);
  bool flag = false;
  int8_t c = 0;
  int32_t i = 0;
  int64_t big = 0;
  uint32_t u = 0;
  ASSERT_NE(nullptr, read.FindCommand(1));
  EXPECT_EQ(kSuccess, read.FindCommand(1)->GetBool(flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(kSuccess, read.FindCommand(2)->GetChar(c));
  EXPECT_EQ(-128, c);
  EXPECT_EQ(kSuccess, read.FindCommand(3)->GetInt(i));
  EXPECT_EQ(-7, i);
  EXPECT_EQ(kSuccess, read.FindCommand(4)->GetInt64(big));
  EXPECT_EQ(INT64_MIN + 1, big);
  EXPECT_EQ(kSuccess, read.FindCommand(5)->GetUInt(u));
  EXPECT_EQ(4000000000u, u);
  // 4000000000 is beyond int32_t, so reading it as an int is refused.
  EXPECT_EQ(kBad, read.FindCommand(5)->GetInt(i));
  EXPECT_EQ(kSuccess, read.FindCommand(6)->GetInt(i));
  // Text "42" stored under type 11 still reads as an integer.
  EXPECT_EQ(42, i);
  EXPECT_EQ(kBad, read.FindCommand(7)->GetInt(i));  // an int that holds text
}

}  // namespace
