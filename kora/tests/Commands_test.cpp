// The command helper's promises about its handles, over the real client
// library without a service: whatever a failed command leaves, the reply
// owner ends up empty, and the caller's payload is only lent. (A command
// that succeeds is run by every mail of the client and service tests.)
#include <gtest/gtest.h>

#include "kora/Commands.h"

using namespace Kora;

namespace {

TEST(ExecuteCommand, FailureLeavesReplyEmptyAndPayloadWithTheCaller) {
  const KORA_Context context = {};
  const struct {
    const char* what;
    bool withPayload;
  } cases[] = {{"no payload", false}, {"no client library session", true}};
  for (const auto& row : cases) {
    KORA_DataHandleWrapper payload;
    if (row.withPayload) {
      ASSERT_GE(KORA_Msg_CreateDataHandle(0x10014, payload.Put()), 0);
      ASSERT_GE(KORA_Msg_PutUInt32(payload.Get(), 0x20A38, 7), 0);
    }
    KORA_DataHandleWrapper reply(0x10014);  // held before: must not survive a failure
    ASSERT_FALSE(reply.IsEmpty());
    EXPECT_GT(0, ExecuteCommand(context, 0x2051, "tracking", payload, reply)) << row.what;
    EXPECT_TRUE(reply.IsEmpty()) << row.what;
    if (row.withPayload) {
      uint32_t value = 0;
      EXPECT_GE(KORA_Msg_GetUInt32At(payload.Get(), 0x20A38, 0, &value), 0) << row.what;
      EXPECT_EQ(7u, value) << row.what;
    }
  }
}

}  // namespace
