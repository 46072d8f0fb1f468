/*
 * Reads mails out of a command's data handle, routes each to a plug-in by its target ID, and
 * writes the reply in the mail format. MailRouter reads the mail only to pick the plug-in and then
 * passes the raw handle on, so each plug-in reads the mail again through ReadMail and answers
 * through WriteMailReply, reusing the payload's name ID. ToolbarPlugin maps a mail ID to a slot of
 * its handler table and may answer from the fixture file first. It journals the mails it served
 * before the reply is written. Waits tells, without reading any text, whether a mail should go to
 * the slow-work pool.
 */
#include "ProductPlugins.h"

#include <windows.h>

#include "CvCommon/String.h"
#include "Handlers.h"
#include "KoraDataHandleWrapper.h"
#include "MailRequest.h"
#include "KoraCodec/MailFormat.h"

namespace KoraService {

using namespace Kora;

// The sender's process ID comes from the pipe peer and is set before anything can fail, while
// processId and threadId are only what the payload claims. The payload is the nested data stored
// under the name ID that the top-level kPayloadName field gives; without it the mail cannot be
// read.
bool ReadMail(const Caller& caller, KORA_DATA_HANDLE mail, Mail& read, uint32_t& payloadName) {
  using namespace MailNames;
  read.senderProcessId = caller.peer.processId;
  payloadName = UIntAt(mail, kPayloadName);
  KORA_DataHandleWrapper payload;
  if (KORA_Msg_GetDataAt(mail, payloadName, 0, payload.Put()) < 0) return false;
  const KORA_DATA_HANDLE p = payload.Get();
  read.processId = UIntAt(p, kProcessId);
  read.threadId = UIntAt(p, kThreadId);
  read.target = UIntAt(p, kTarget);
  read.code = UIntAt(p, kMailCode);
  read.json = WideTextAt(p, kJson);
  KORA_Msg_GetInt32At(p, kMode, 0, &read.mode);
  return true;
}

// Does the same payload lookup as ReadMail but reads no JSON text, for routing and Waits
// decisions.
bool ReadMailTarget(KORA_DATA_HANDLE mail, uint32_t& target, uint32_t& code) {
  using namespace MailNames;
  KORA_DataHandleWrapper payload;
  if (KORA_Msg_GetDataAt(mail, UIntAt(mail, kPayloadName), 0, payload.Put()) < 0) return false;
  target = UIntAt(payload.Get(), kTarget);
  code = UIntAt(payload.Get(), kMailCode);
  return true;
}

// The envelope takes the request's payload name ID so the client finds the reply under the name it
// used. It is put into the reply even when withText is false, so a one-way mail still gets its
// result, its name and an empty payload.
void WriteMailReply(KORA_DATA_HANDLE reply, uint32_t payloadName, const MailAnswer& answer, bool withText) {
  using namespace MailNames;
  KORA_DataHandleWrapper payload(payloadName);
  if (withText) {
    KORA_Msg_PutWString(payload.Get(), kJson, answer.json.c_str(), static_cast<uint32_t>(answer.json.size()));
  }
  KORA_Msg_PutInt32(reply, kMailResult, answer.result);
  KORA_Msg_PutUInt32(reply, kPayloadName, payloadName);
  KORA_Msg_PutData(reply, payload.Get());
}

// Registering a target a second time keeps the later plug-in.
void MailRouter::Register(uint32_t target, std::shared_ptr<IHandler> plugin) { m_plugins[target] = std::move(plugin); }

int32_t MailRouter::Handle(Caller& caller, KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply) {
  Mail read;
  uint32_t payloadName = 0;
  if (!ReadMail(caller, mail, read, payloadName)) return kBadArgument;
  const auto found = m_plugins.find(read.target);
  // An unknown target is answered inside the mail (mail result kBadArgument, text "{}") while the
  // command itself succeeds; only an unreadable mail fails the command.
  if (found == m_plugins.end()) {
    MailAnswer refused;
    refused.result = kBadArgument;
    WriteMailReply(reply, payloadName, refused, true);
    return kSuccess;
  }
  return found->second->Handle(caller, mail, reply);
}

bool MailRouter::Waits(KORA_DATA_HANDLE mail) const {
  uint32_t target = 0, code = 0;
  if (!ReadMailTarget(mail, target, code)) return false;
  const auto found = m_plugins.find(target);
  return found != m_plugins.end() && found->second->Waits(mail);
}

ToolbarPlugin::ToolbarPlugin(const std::wstring& dataFolder, bool fixtureReplies)
    : m_fixtureReplies(fixtureReplies),
      m_replies(dataFolder + L"\\mailreplies.ini"),
      m_journal(dataFolder + L"\\mails.log", dataFolder + L"\\mails.old.log", kMaxJournalBytes) {}

// The slot index is the code's offset from kFirstId, so kFirstId + 2 lands in slot 2; a later call
// for the same code replaces the earlier handler.
bool ToolbarPlugin::SetHandler(uint32_t code, std::shared_ptr<IMailHandler> handler) {
  if (code < ToolbarMail::kFirstId || code > ToolbarMail::kLastId) return false;
  m_handlers[code - ToolbarMail::kFirstId] = std::move(handler);
  return true;
}

// Only a handler can make a mail wait: fixture replies are not consulted here, and unreadable,
// out-of-range or unserved codes answer at once.
bool ToolbarPlugin::Waits(KORA_DATA_HANDLE mail) const {
  uint32_t target = 0, code = 0;
  if (!ReadMailTarget(mail, target, code) || code < ToolbarMail::kFirstId || code > ToolbarMail::kLastId) return false;
  const std::shared_ptr<IMailHandler>& handler = m_handlers[code - ToolbarMail::kFirstId];
  return handler && handler->Waits();
}

int32_t ToolbarPlugin::Handle(Caller& caller, KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply) {
  Mail read;
  uint32_t payloadName = 0;
  if (!ReadMail(caller, mail, read, payloadName)) return kBadArgument;
  MailAnswer answer;
  // A code outside the table has no slot, so it gets neither a handler nor a fixture reply.
  const bool inTable = read.code >= ToolbarMail::kFirstId && read.code <= ToolbarMail::kLastId;
  const std::shared_ptr<IMailHandler> handler = inTable ? m_handlers[read.code - ToolbarMail::kFirstId] : nullptr;
  // The test fixture's entries come first, so a test keeps its chosen
  // answer for a mail that also has a handler.
  const bool fromFixture = inTable && m_fixtureReplies && FixtureReply(read.code, answer);
  // Three cases follow: a fixture answer is kept as it is; otherwise the handler answers;
  // otherwise the mail gets kNoMailHandler and "{}".
  if (!fromFixture && handler) {
    answer = handler->OnMail(caller, read);
  } else if (!fromFixture) {
    answer.result = kNoMailHandler;
    answer.json = L"{}";
  }
  // Before the reply: a client that has its answer finds the line there.
  if (fromFixture || (handler && !answer.malformed)) Journal(read);
  // Mode 1 is one-way, so its reply carries the result and the envelope but no text.
  WriteMailReply(reply, payloadName, answer, read.mode != 1);
  return kSuccess;
}

// Looks up the decimal mail ID under [Replies] and [Results]. Either entry alone is enough:
// missing text becomes "{}" and a missing result becomes kSuccess. With neither entry, false
// leaves the mail to its handler.
bool ToolbarPlugin::FixtureReply(uint32_t code, MailAnswer& answer) const {
  const std::wstring id = std::to_wstring(code);
  // GetPrivateProfileStringW returns the count of characters copied, without the terminator, so
  // substr keeps just the value: {"ok":1} gives 8. An empty value also gives 0 and so reads as
  // "{}".
  std::wstring text(65536, L'\0');
  const DWORD length = ::GetPrivateProfileStringW(L"Replies", id.c_str(), L"", &text[0],
                                                  static_cast<DWORD>(text.size()), m_replies.c_str());
  // Passed as the default so that an absent [Results] key can be told apart from a written status.
  const DWORD unset = 0xFFFFFFFF;
  const DWORD result = ::GetPrivateProfileIntW(L"Results", id.c_str(), static_cast<INT>(unset), m_replies.c_str());
  if (length == 0 && result == unset) return false;
  answer.json = length ? text.substr(0, length) : L"{}";
  answer.result = result == unset ? kSuccess : static_cast<int32_t>(result);
  return true;
}

void ToolbarPlugin::Journal(const Mail& mail) {
  // An unpaired surrogate converts to U+FFFD; the field escapes what must be.
  std::string json;
  CvCommon::String::WideToMultiByte(mail.json, CP_UTF8, json);
  // One line per mail: the decimal code, a tab, the mode, a tab, the JSON as JournalField writes
  // it, then CRLF. Code 650 in mode 0 gives a line starting "650\t0\t".
  m_journal.Append(std::to_string(mail.code) + "\t" + std::to_string(mail.mode) + "\t" + JournalField(json) + "\r\n");
}

namespace {

// Echoes the mail back as JSON: the mail ID, the mode, the process and thread IDs the payload
// claims, and the request text inserted as it stands, or null when it is empty. Code 5, mode 0,
// pid 100, tid 200 and no text give {"code":5,"mode":0,"pid":100,"tid":200,"request":null}.
class DiagnosticsPlugin final : public IHandler {
 public:
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply) override {
    Mail read;
    uint32_t payloadName = 0;
    if (!ReadMail(caller, mail, read, payloadName)) return kBadArgument;
    MailAnswer answer;
    answer.json = L"{\"code\":" + std::to_wstring(read.code) + L",\"mode\":" + std::to_wstring(read.mode) +
                  L",\"pid\":" + std::to_wstring(read.processId) + L",\"tid\":" + std::to_wstring(read.threadId) +
                  L",\"request\":" + (read.json.empty() ? std::wstring(L"null") : read.json) + L"}";
    WriteMailReply(reply, payloadName, answer, true);
    return kSuccess;
  }
};

}  // namespace

std::shared_ptr<IHandler> MakeDiagnosticsPlugin() { return std::make_shared<DiagnosticsPlugin>(); }

}  // namespace KoraService
