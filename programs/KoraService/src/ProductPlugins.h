// Mails (command 0x2051) and the product plug-ins that answer them.
//
// A mail reaches the plug-in its target ID names; each plug-in is an
// IHandler that gets the mail handle and writes the reply in the mail format
// (KoraCodec/MailFormat.h). The mail family itself answers a target nobody serves
// with the mail result 0xE0FF0007 and "{}".
//
// The toolbar's plug-in (target 0x06A40017) keeps a table of handlers, one
// per mail ID 641-689 (IMailHandler, JSON in and out); the features of the
// toolbar's mails are added as handlers in that table. A mail ID without a
// handler is answered with the mail result kNoMailHandler (0xE06A0001) and
// "{}"; a one-way mail (mode 1) is answered with its result and the payload
// envelope but no reply text. With the test fixture switched on (the
// service's --test-control), mail IDs listed in "<data>\mailreplies.ini" are
// answered from there, before any handler: [Replies] <id>=<json>,
// [Results] <id>=<status> (defaults "{}" and 0x20FF0000).
//
// The journal, "<data>\mails.log": one line "<id>\t<mode>\t<json>" per mail
// that a handler (or the fixture) answered and did not refuse as malformed;
// mails without a handler and malformed ones are not journaled. The JSON is
// written again compactly (JournalField, MailRequest.h), so a line is one
// line whatever the request holds; the file rolls over to "mails.old.log"
// at kMaxJournalBytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Handler.h"
#include "KoraCodec/MailFormat.h"
#include "KoraCodec/ToolbarMails.h"
#include "KoraStatus.h"
#include "RollingLog.h"

namespace KoraService {

struct Mail {
  uint32_t target = 0;
  uint32_t code = 0;
  std::wstring json;  // the request text ("" when there is none)
  int32_t mode = 0;   // 1: one-way
  uint32_t processId = 0;  // as the mail claims it: for the reply only, never trusted
  uint32_t threadId = 0;
  uint32_t senderProcessId = 0;  // the connection's client process, as the pipe names it
};

struct MailAnswer {
  int32_t result = Kora::kSuccess;
  std::wstring json = L"{}";
  // Set by a handler that refused the request as not what its mail takes:
  // such a mail is not journaled.
  bool malformed = false;
};

// Reads a mail handle that `caller` sent; false when it holds no payload.
// `payloadName` gets the payload's name ID, which the reply uses again.
bool ReadMail(const Caller& caller, KORA_DATA_HANDLE mail, Mail& read, uint32_t& payloadName);
// Reads only a mail's target and mail ID (no text); false without a payload.
bool ReadMailTarget(KORA_DATA_HANDLE mail, uint32_t& target, uint32_t& code);
// Writes a mail's reply: the result, the payload's name ID, and the payload
// with the reply text (none when `withText` is false).
void WriteMailReply(KORA_DATA_HANDLE reply, uint32_t payloadName, const MailAnswer& answer, bool withText);

// The mail family: routes each mail to the plug-in of its target.
// Plug-ins are registered before the service serves.
class MailRouter final : public IHandler {
 public:
  void Register(uint32_t target, std::shared_ptr<IHandler> plugin);
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply) override;
  bool Waits(KORA_DATA_HANDLE mail) const override;

 private:
  std::map<uint32_t, std::shared_ptr<IHandler>> m_plugins;
};

// The mail command and targets: KoraCodec/MailFormat.h; the toolbar's mail
// IDs: KoraCodec/ToolbarMails.h.
// The toolbar plug-in's answer to a mail ID it has no handler for.
constexpr int32_t kNoMailHandler = static_cast<int32_t>(0xE06A0001);
// The journal's bound: a line that would take it past this first renames it
// to "mails.old.log" (replacing the older one).
constexpr uint64_t kMaxJournalBytes = 1024 * 1024;

// One toolbar mail's feature.
class IMailHandler {
 public:
  virtual ~IMailHandler() = default;
  virtual MailAnswer OnMail(const Caller& caller, const Mail& mail) = 0;
  // Whether OnMail may wait on a remote host (see IHandler::Waits): it then
  // runs on the slow-work pool, with caller.stop set.
  virtual bool Waits() const { return false; }
};

class ToolbarPlugin final : public IHandler {
 public:
  ToolbarPlugin(const std::wstring& dataFolder, bool fixtureReplies);
  // Serves mail `code` with `handler`; false for a code outside 641-689.
  // Called before the service serves.
  bool SetHandler(uint32_t code, std::shared_ptr<IMailHandler> handler);
  int32_t Handle(Caller& caller, KORA_DATA_HANDLE mail, KORA_DATA_HANDLE reply) override;
  bool Waits(KORA_DATA_HANDLE mail) const override;

 private:
  bool FixtureReply(uint32_t code, MailAnswer& answer) const;
  void Journal(const Mail& mail);

  std::array<std::shared_ptr<IMailHandler>, ToolbarMail::kLastId - ToolbarMail::kFirstId + 1> m_handlers;
  bool m_fixtureReplies;
  std::wstring m_replies;
  RollingLog m_journal;
};

// ToolbarMail::kCertCheck: checks a site's TLS certificate for real
// (CertCheckHandler.cpp).
std::shared_ptr<IMailHandler> MakeCertCheckHandler();

// Target 0x06A4FFFF: answers every mail with its own request text and the
// sender's ids, for diagnostics and load tests.
std::shared_ptr<IHandler> MakeDiagnosticsPlugin();

}  // namespace KoraService
