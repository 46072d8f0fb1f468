// The one-query helper of the URL-filter reads over the real KoraMsg.dll.
#include <gtest/gtest.h>

#include <vector>

#include "kora/ConfigCommand.h"

using namespace Kora;

namespace {

constexpr int32_t kBad = static_cast<int32_t>(0xE0FF0007);

// A read function standing where the client library's GetConfig would: it
// answers the batch with a complex value whose 0x20708 is 0x20FF0001.
int32_t AnswerConfig(const KORA_Context* context, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  // The request is parsed as a configuration batch, and only the command ID 0x10A8090C is
  // answered. Any other ID returns kBad before a reply is built.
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
  // The answer batch is stored in a holder and read back out into `reply`, so `reply` receives the
  // batch through the message library itself.
  KORA_DataHandleWrapper holder(0);
  KORA_Msg_PutData(holder.Get(), wire.Get());
  return KORA_Msg_ReadDataAt(holder.Get(), 0x70001, 0, &reply);
}

struct ModeReader : KoraPxHelperConfigCallback {
  uint32_t mode = 0;
  // The status and this mode come from the same result record, so the test can check both the
  // return path and the parse path.
  void Parse(KORA_DATA_HANDLE result) override { KORA_Msg_GetUInt32At(result, 0x208FC, 0, &mode); }
};

TEST(KoraPxHelperConfigTest, OneQueryThroughTheReadFunction) {
  KORA_Context context = {};
  KORA_DataHandleWrapper request(0x10014);
  ModeReader reader;
  KoraPxHelperConfig query(&context, 4, 0x10A8090C, request, &AnswerConfig, reader);
  // The query's status is the 0x20708 value from the answer's result, not the read function's
  // return value.
  EXPECT_EQ(0x20FF0001, query.Status());
  EXPECT_EQ(2u, reader.mode);
  int32_t configId = 0;
  // The helper wrote the configuration ID into the caller's request before it sent the request.
  KORA_Msg_GetInt32At(request.Get(), 0x20A86, 0, &configId);
  EXPECT_EQ(0x10A8090C, configId);

  // A null context gives status 0xE00A0001.
  KoraPxHelperConfig noContext(nullptr, 4, 1, request, &AnswerConfig, reader);
  EXPECT_EQ(static_cast<int32_t>(0xE00A0001), noContext.Status());
  // An ID the read function does not answer returns the read function's own failure, kBad,
  // unchanged.
  KoraPxHelperConfig failing(&context, 4, 0x999, request, &AnswerConfig, reader);
  EXPECT_EQ(kBad, failing.Status());
}

}  // namespace
