// The mail format: a request to a product plug-in as the service carries it.
//
//   mail handle (0x10014): 0xE001D the payload's name ID, then the payload
//   payload (0x10014):     0xE000E process ID, 0xE0020 thread ID, 0xE0001
//                          target ID, 0xE000F mail code, 0xE001F request JSON
//                          (UTF-16, when there is one), 0xE001E mode (1 one-way)
//   reply:                 0xE001A mail result, 0xE001D the payload's name
//                          ID, and the payload with the reply JSON under 0xE001F
#pragma once

#include <cstdint>
#include <string>

#include "KoraCodec/KoraTypes.h"

namespace Kora {

namespace MailNames {
constexpr uint32_t kMail = 0x10014;
constexpr uint32_t kPayloadName = 0xE001D;
constexpr uint32_t kProcessId = 0xE000E;
constexpr uint32_t kThreadId = 0xE0020;
constexpr uint32_t kTarget = 0xE0001;
constexpr uint32_t kMailCode = 0xE000F;
constexpr uint32_t kJson = 0xE001F;
constexpr uint32_t kMode = 0xE001E;
constexpr uint32_t kMailResult = 0xE001A;
}  // namespace MailNames

// The command that carries mails, and the service's own plug-in, which
// answers every mail with its request and the sender's ids (diagnostics and
// load tests). The toolbar's plug-in and its mails: KoraCodec/ToolbarMails.h.
constexpr uint32_t kMailCommand = 0x2051;
constexpr uint32_t kDiagnosticsTarget = 0x06A4FFFF;

// Frames `payload` (request text and mode already in it) as a mail: the
// sender's ids, target and code go into the payload, then the payload into
// a new mail handle that records the payload's name ID.
int32_t FrameMail(uint32_t target, uint32_t code, const KORA_DataHandleWrapper& payload,
                  KORA_DataHandleWrapper& mail);

// Builds the mail handle around `payload` (whose name ID it records): the
// sender's ids, target and code go into the payload, then the payload into
// the mail. `json` null: no request text.
int32_t BuildMail(uint32_t target, uint32_t code, const std::wstring* json, int32_t mode,
                  KORA_DataHandleWrapper& payload, KORA_DataHandleWrapper& mail);

// Reads a mail's reply: the mail result (0xE0FF0007 when missing) and the
// reply text (empty when missing).
int32_t ReadMailReply(KORA_DATA_HANDLE reply, std::wstring& json);

}  // namespace Kora
