// KoraAttacker's attacks through the toolbar plug-in's mails (MailAttacks.cpp).
#pragma once

#include <windows.h>

namespace KoraAttacker {

// `checks` certificate checks (mail 686) at once of a host of its own that
// accepts and never answers; prints "hanging <n>" once n of them reached it
// (all, or after `settleMs`), then "answered <checks> in <ms> ms at most:"
// and each answer with its count.
int CertificateChecks(int checks, DWORD settleMs);

// `count` notices of about `bytes` bytes each, then mails that would break
// or forge journal lines, one without a handler and a malformed one; prints
// each one's answer.
int JournalMails(int count, int bytes);

}  // namespace KoraAttacker
