/*
 * Builds and reads the message-buffer envelopes called mail. BuildMail puts optional JSON text and
 * a mode into a payload. FrameMail then stamps that payload with the caller's process and thread
 * IDs, the target and the code, and nests it in a new mail handle that records the payload's name
 * ID. ReadMailReply goes the other way: it reads the result, then the JSON from the payload nested
 * under the recorded name.
 */
#include "KoraCodec/MailFormat.h"

#include <windows.h>

namespace Kora {

int32_t FrameMail(uint32_t target, uint32_t code, const KORA_DataHandleWrapper& payload,
                  KORA_DataHandleWrapper& mail) {
  using namespace MailNames;
  const KORA_DATA_HANDLE p = payload.Get();
  uint32_t payloadName = 0;
  if (KORA_Msg_GetNameID(p, &payloadName) < 0) return kBadArgument;
  if (KORA_Msg_CreateDataHandle(kMail, mail.Put()) < 0) return kOutOfMemory;
  const KORA_DATA_HANDLE m = mail.Get();
  // The payload is stamped before PutData adds it to the mail.
  if (KORA_Msg_PutUInt32(m, kPayloadName, payloadName) < 0 ||
      KORA_Msg_PutUInt32(p, kProcessId, ::GetCurrentProcessId()) < 0 ||
      KORA_Msg_PutUInt32(p, kThreadId, ::GetCurrentThreadId()) < 0 || KORA_Msg_PutUInt32(p, kTarget, target) < 0 ||
      KORA_Msg_PutUInt32(p, kMailCode, code) < 0 || KORA_Msg_PutData(m, p) < 0) {
    return kBadArgument;
  }
  return kSuccess;
}

int32_t BuildMail(uint32_t target, uint32_t code, const std::wstring* json, int32_t mode,
                  KORA_DataHandleWrapper& payload, KORA_DataHandleWrapper& mail) {
  using namespace MailNames;
  // A payload passed in by the caller is reused; a new one is created only when it is empty.
  if (payload.IsEmpty() && KORA_Msg_CreateDataHandle(kMail, payload.Put()) < 0) return kOutOfMemory;
  const KORA_DATA_HANDLE p = payload.Get();
  if (json != nullptr &&
      KORA_Msg_PutWString(p, kJson, json->c_str(), static_cast<uint32_t>(json->size())) < 0) {
    return kBadArgument;
  }
  if (KORA_Msg_PutInt32(p, kMode, mode) < 0) return kBadArgument;
  return FrameMail(target, code, payload, mail);
}

int32_t ReadMailReply(KORA_DATA_HANDLE reply, std::wstring& json) {
  using namespace MailNames;
  json.clear();
  int32_t result = kBadArgument;
  // Without a result the reply is refused. Once a result is read it is returned even when no JSON
  // text is found.
  if (KORA_Msg_GetInt32At(reply, kMailResult, 0, &result) < 0) return kBadArgument;
  uint32_t payloadName = 0;
  KORA_Msg_GetUInt32At(reply, kPayloadName, 0, &payloadName);
  KORA_DataHandleWrapper payload;
  uint32_t length = 0;
  if (KORA_Msg_GetDataAt(reply, payloadName, 0, payload.Put()) >= 0 &&
      KORA_Msg_GetWStringAt(payload.Get(), kJson, 0, nullptr, 0, &length) >= 0 && length > 0) {
    std::wstring text(length, L'\0');
    if (KORA_Msg_GetWStringAt(payload.Get(), kJson, 0, &text[0], length, &length) >= 0) {
      // The reported length counts a terminating null, which this drops: a reported 3 for "{}"
      // leaves 2 units.
      text.resize(length - 1);
      json.swap(text);
    }
  }
  return result;
}

}  // namespace Kora
