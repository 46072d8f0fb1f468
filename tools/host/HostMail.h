// A mail to the product plug-in through the loaded library's own mail path:
// its dispatcher in this process, or the broker when the library is in
// broker mode (Internet Explorer on Windows 8 or later), as the add-on's
// calls would go. The host sends mails itself where an interface slot's
// answer cannot tell success from failure (the switches' slots return 1,
// the certificate check's boolean has no "not checked").
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class CJsonValue;

namespace Host {

struct MailOutcome {
  bool throughBroker = false;
  // False when the mail could not be handed over: the library has no
  // dispatcher, or the broker could not be reached (brokerResult says why).
  bool delivered = false;
  HRESULT brokerResult = S_OK;
  bool replied = false;   // false for a one-way mail, or a mail the dispatcher dropped
  int32_t status = 0;     // the mail's status, when replied
  std::wstring replyText; // the plug-in's reply, without the status member
};

// Sends mail `id` with `data` (a JSON object) through `library`'s path;
// `throughBroker` chooses the broker (the library's own choice is
// Tessaly::IsBrokerMode()).
MailOutcome SendMail(HMODULE library, uint32_t id, CJsonValue& data, bool oneWay, bool throughBroker);

// One line on stderr naming why the mail failed, with the exit code for it
// (kExitUnreachable or kExitRefused); kExitOk when it did not fail.
// `what` names the request ("TessalyHost set: EnableSNS").
int ReportMailFailure(const wchar_t* what, const MailOutcome& outcome);

}  // namespace Host
