// Mails to the product plug-in: the direct form through the process's one
// product client helper, and the form that goes through the broker.
//
// Locks, in this order: the mail lock (one direct mail in flight per
// process, retry included; granted in fair order by the process a mail is
// sent for, which in the broker is its caller) before the client helper
// lock (the helper pointer), both before the product client helper's own
// mutex; the client library's locks (replacements/KoraCli) come after all
// three.
#pragma once

#include <cstdint>

#include "KoraCodec/ToolbarMails.h"

class CJsonValue;

namespace Tessaly {

// The mail IDs, their target and their JSON names: KoraCodec/ToolbarMails.h.

// Sends the mail with the product client helper of this process (made on
// demand); a failed mail is sent once more with a fresh helper, except a
// certificate check the plug-in answered "not reached", busy or malformed.
// `reply` receives the plug-in's reply object unless `oneWay`.
int32_t SendMailToToolbarDirectly(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay);

// The same mail through the broker; 0xE0FF0001 when the broker cannot be
// reached. A one-way mail returns 0x20FF0000 without waiting for the plug-in.
int32_t SendMailToToolbarThroughBroker(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay);

// The form the broker-mode test of this process picks.
int32_t SendMailToToolbar(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay);

// Makes the process's product client helper now if there is none, sending
// nothing: the URL security adapter's own helpers then join its
// registration (one handshake and one registration for the process) instead
// of registering and logging off for every rating.
void EnsureToolbarClientHelper();

// Releases the product client helper (if any) once no mail is using it.
void ReleaseToolbarClientHelper();
// Releases it only when no mail holds the mail lock (a mail that does is
// using the helper), without waiting: for the module's unload, under the
// loader lock, and for a broker caller's request.
void ReleaseToolbarClientHelperUnlessMailing();

}  // namespace Tessaly
