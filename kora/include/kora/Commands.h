// Commands of the client library (KORA_CLI_ExecuteCommand) run the one way
// this client runs them: the command record is built here, the payload stays
// owned by the caller's KORA_DataHandleWrapper and the reply is owned by
// another, so no path leaks a handle or frees one twice.
//
// Any thread; nothing is kept between calls. The platform's libraries must
// be usable (KoraCodec/PlatformLibraries.h) before a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KoraCodec/KoraTypes.h"

namespace Kora {

// Room for a tracking ID as KORA_CLI_GenerateTrackingID writes it (36
// characters and a NUL).
constexpr size_t kTrackingIdSize = sizeof(KORA_COMMAND::szTrackingId);

// Executes command `code` under `context` with `payload` as its data (the
// client library only reads it) and `trackingId` (null: none). Returns the
// command's status; `reply` then holds the reply's handle, or is empty when
// the command failed.
int32_t ExecuteCommand(const KORA_Context& context, uint32_t code, const char* trackingId,
                       const KORA_DataHandleWrapper& payload, KORA_DataHandleWrapper& reply);

// Sends `mail` (KoraCodec/MailFormat.h) for `context` as command 0x2051 with a
// fresh tracking ID and reads the reply. Returns the command's status; on
// success *mailResult and *replyJson (when given) get the reply.
int32_t ExecuteMail(const KORA_Context& context, const KORA_DataHandleWrapper& mail, int32_t* mailResult,
                    std::wstring* replyJson);

}  // namespace Kora
