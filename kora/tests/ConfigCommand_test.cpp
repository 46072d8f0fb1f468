// Typed configuration values, commands and batches over the real KoraMsg.dll.
#include <gtest/gtest.h>

#include <vector>

#include "kora/ConfigCommand.h"

using namespace Kora;

namespace {

constexpr int32_t kBad = static_cast<int32_t>(0xE0FF0007);

TEST(ConfigValue, ConversionsAreRangeChecked) {
  CConfigCommand command(4, 1);
  int32_t asInt = 0;
  EXPECT_EQ(kBad, command.GetInt(asInt));  // no value yet
  ASSERT_EQ(kSuccess, command.SetUChar(200));
  EXPECT_EQ(kTypeUChar, command.ValueType());
  int8_t asChar = 7;
  EXPECT_EQ(kBad, command.GetChar(asChar));
  EXPECT_EQ(7, asChar);
  ASSERT_EQ(kSuccess, command.GetInt(asInt));
  EXPECT_EQ(200, asInt);
  std::wstring text;
  ASSERT_EQ(kSuccess, command.GetWstr(text));
  EXPECT_EQ(L"200", text);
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
  EXPECT_EQ(kBad, text.GetInt(n));

  KORA_DataHandleWrapper nested(0x10064);
  KORA_Msg_PutInt32(nested.Get(), 0x20708, 42);
  CConfigCommand complex(4, 5);
  ASSERT_EQ(kSuccess, complex.SetComplex(nested.Get()));
  KORA_DataHandleWrapper back;
  ASSERT_EQ(kSuccess, complex.GetComplex(back));
  int32_t inner = 0;
  KORA_Msg_GetInt32At(back.Get(), 0x20708, 0, &inner);
  EXPECT_EQ(42, inner);
  EXPECT_EQ(kBad, complex.GetWstr(read));

  complex.SetStatus(static_cast<int32_t>(0xE0FF0031));
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0031), complex.GetComplex(back));  // a failed command reads as its status
}

TEST(ConfigBatch, WireRoundTripKeepsContextCommandsAndValues) {
  KORA_Context context = {};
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
  EXPECT_EQ(kTypeComplex, command->ValueType());
  KORA_DataHandleWrapper value;
  ASSERT_EQ(kSuccess, command->GetComplex(value));
  uint32_t listType = 9;
  KORA_Msg_GetUInt32At(value.Get(), 0x207D0, 0, &listType);
  EXPECT_EQ(1u, listType);
  EXPECT_NE(nullptr, back.FindCommand(0x10A80903));
  EXPECT_EQ(nullptr, back.FindCommand(0x12345678));
}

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
    const int32_t expected = action <= 6 ? static_cast<int32_t>(10 + action) : kFail;
    EXPECT_EQ(expected, command.Execute(&handler));
    EXPECT_EQ(expected, command.GetStatus());
    EXPECT_EQ(kBad, command.Execute(nullptr));
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), handler.calls);
}

// A read function standing where the client library's GetConfig would: it
// answers the batch with a complex value whose 0x20708 is 0x20FF0001.
int32_t AnswerConfig(const KORA_Context* context, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  CConfigBatchCommands in(request);
  CConfigCommand* asked = in.FindCommand(0x10A8090C);
  if (asked == nullptr) return kBad;
  CConfigBatchCommands out(*context);
  KORA_DataHandleWrapper result(0x10064);
  KORA_Msg_PutInt32(result.Get(), 0x20708, 0x20FF0001);
  KORA_Msg_PutUInt32(result.Get(), 0x208FC, 2);
  out.AddCommand(4, 0x10A8090C, result);
  KORA_DataHandleWrapper wire;
  out.ToDataHandleWrapper(wire);
  KORA_DataHandleWrapper holder(0);
  KORA_Msg_PutData(holder.Get(), wire.Get());
  return KORA_Msg_ReadDataAt(holder.Get(), 0x70001, 0, &reply);
}

struct ModeReader : KoraPxHelperConfigCallback {
  uint32_t mode = 0;
  void Parse(KORA_DATA_HANDLE result) override { KORA_Msg_GetUInt32At(result, 0x208FC, 0, &mode); }
};

TEST(KoraPxHelperConfigTest, OneQueryThroughTheReadFunction) {
  KORA_Context context = {};
  KORA_DataHandleWrapper request(0x10014);
  ModeReader reader;
  KoraPxHelperConfig query(&context, 4, 0x10A8090C, request, &AnswerConfig, reader);
  EXPECT_EQ(0x20FF0001, query.Status());
  EXPECT_EQ(2u, reader.mode);
  int32_t configId = 0;
  KORA_Msg_GetInt32At(request.Get(), 0x20A86, 0, &configId);
  EXPECT_EQ(0x10A8090C, configId);

  KoraPxHelperConfig noContext(nullptr, 4, 1, request, &AnswerConfig, reader);
  EXPECT_EQ(static_cast<int32_t>(0xE00A0001), noContext.Status());
  KoraPxHelperConfig failing(&context, 4, 0x999, request, &AnswerConfig, reader);
  EXPECT_EQ(kBad, failing.Status());
}

}  // namespace
