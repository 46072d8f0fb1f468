#include "kora/Commands.h"

#include <cstring>

#include "KoraCodec/MailFormat.h"

namespace Kora {

int32_t ExecuteCommand(const KORA_Context& context, uint32_t code, const char* trackingId,
                       const KORA_DataHandleWrapper& payload, KORA_DataHandleWrapper& reply) {
  reply.Reset();
  KORA_COMMAND command = {};
  command.context = context;
  command.uiCommand = code;
  command.uiValue = 1;
  if (trackingId != nullptr) std::strncpy(command.szTrackingId, trackingId, sizeof(command.szTrackingId) - 1);
  // Lent, not handed over: the library copies the payload into its request.
  command.hData = payload.Get();
  KORA_COMMAND_RESULT result = {};
  const int32_t status = KORA_CLI_ExecuteCommand(&command, 0, &result);
  reply.Attach(result.hData);
  if (status < 0) reply.Reset();
  return status;
}

int32_t ExecuteMail(const KORA_Context& context, const KORA_DataHandleWrapper& mail, int32_t* mailResult,
                    std::wstring* replyJson) {
  char trackingId[kTrackingIdSize] = {};
  KORA_CLI_GenerateTrackingID(trackingId, sizeof(trackingId));
  KORA_DataHandleWrapper reply;
  const int32_t status = ExecuteCommand(context, kMailCommand, trackingId, mail, reply);
  if (status >= 0) {
    std::wstring text;
    const int32_t answer = ReadMailReply(reply.Get(), text);
    if (mailResult) *mailResult = answer;
    if (replyJson) replyJson->swap(text);
  }
  return status;
}

}  // namespace Kora
