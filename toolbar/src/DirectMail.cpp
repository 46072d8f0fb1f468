// The direct mail path to the product plug-in: the process's one product
// client helper, made on demand, and the mail lock that lets one mail at a
// time use it (the lock order is in Mail.h).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "CvCommon/DebugLog.h"
#include "CvCommon/FairTurns.h"
#include "CvCommon/Synchronize.h"
#include "Mail.h"
#include "Module.h"
#include "ReportQueue.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/ToolbarMails.h"
#include "kora/KORA_ClientHelper.h"

namespace Tessaly {

namespace {

using CvCommon::Synchronize::CriticalSection;
using CvCommon::Synchronize::SingleLock;

constexpr uint32_t kProductNumber = 1700;
constexpr wchar_t kProductName[] = L"c11t1100v1.1.0l1p1r1o1";

// The mail lock: one direct mail at a time, its retry included. It is
// granted in fair order by the process a mail is sent for
// (MailOwnerProcess): in the broker, the process served least recently goes
// next, so one caller's flood of slow mails cannot hold up another caller
// for more than a round of single mails, and the report queue's mails
// (kReportSender) alternate with the callers'; elsewhere every mail is this
// process's and waiters go in arrival order. The thread that holds it may
// take it again (the release inside a mail's retry).
class MailLock final : public CvCommon::Synchronize::Base {
 public:
  void Lock() override {
    if (TakeAgain()) return;
    const uint32_t process = MailOwnerProcess();
    m_turns.Take(process);  // no waiting limit: never refused
    Own(process);
  }
  void Unlock() override {
    if (--m_uiDepth > 0) return;
    const uint32_t process = m_uiProcess;
    m_dwOwner.store(0);
    m_turns.Release(process);
  }
  // Takes it only when nobody holds it (or this thread does).
  bool TryLock() {
    if (TakeAgain()) return true;
    const uint32_t process = MailOwnerProcess();
    if (!m_turns.TryTake(process)) return false;
    Own(process);
    return true;
  }

 private:
  bool TakeAgain() {
    if (m_dwOwner.load() != ::GetCurrentThreadId()) return false;
    ++m_uiDepth;
    return true;
  }
  void Own(uint32_t process) {
    m_uiProcess = process;
    m_uiDepth = 1;
    m_dwOwner.store(::GetCurrentThreadId());
  }

  CvCommon::FairTurns m_turns{{1, 1, 0, SIZE_MAX, SIZE_MAX}, kReportSender};
  std::atomic<DWORD> m_dwOwner{0};  // the holding thread, 0 when free
  // Written and read by the holding thread only.
  uint32_t m_uiProcess = 0;
  uint32_t m_uiDepth = 0;
};

MailLock g_mailLock;
// The client helper lock: guards g_pClientHelper only.
CriticalSection g_clientHelperLock;
Kora::KoraZKClientHelper* g_pClientHelper = nullptr;

Kora::KoraZKClientHelper* GetClientHelper() {
  SingleLock guard(&g_clientHelperLock);
  if (g_pClientHelper == nullptr) {
    CV_LOG_STREAM(kLogModule, kInfo) << L"init KoraZKClientHelper";
    g_pClientHelper = new (std::nothrow) Kora::KoraZKClientHelper(kProductNumber, kProductName, 0);
    // A helper that could not start the client library (no service, or the
    // binaries failed their check) is no helper.
    if (g_pClientHelper != nullptr && g_pClientHelper->State() < 0) {
      delete g_pClientHelper;
      g_pClientHelper = nullptr;
    }
  }
  return g_pClientHelper;
}

// Takes the helper out under the client helper lock; the caller holds the
// mail lock.
void DeleteClientHelperUnderMailLock() {
  Kora::KoraZKClientHelper* helper = nullptr;
  {
    SingleLock guard(&g_clientHelperLock);
    helper = g_pClientHelper;
    g_pClientHelper = nullptr;
  }
  delete helper;
}

// A certificate check that the plug-in answered without a verdict (the site
// not reached, its time-out included; busy; malformed) is not sent again: the
// answer came from the plug-in, so the registration is sound, and a second
// check would only wait for the same site once more.
bool IsFinalAnswer(uint32_t mailId, int32_t status) {
  return mailId == ToolbarMail::kCertCheck &&
         (status == Kora::kFail || status == Kora::kBusy || status == Kora::kBadArgument);
}

}  // namespace

void EnsureToolbarClientHelper() { GetClientHelper(); }

void ReleaseToolbarClientHelper() {
  CV_LOG_STREAM(kLogModule, kInfo) << L"delete KoraZKClientHelper";
  // The mail lock first: a mail on another thread may be using the helper.
  SingleLock mailGuard(&g_mailLock);
  DeleteClientHelperUnderMailLock();
}

int32_t SendMailToToolbarDirectly(uint32_t mailId, CJsonValue& payload, CJsonValue& reply, bool oneWay) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"SendMailToToolbarDirectly", __LINE__);
  int32_t status = Kora::kNotRunning;
  {
    SingleLock mailGuard(&g_mailLock);
    Kora::KoraZKClientHelper* helper = GetClientHelper();
    if (helper != nullptr) {
      status = helper->SendMail2ProductPlugin(ToolbarMail::kTarget, mailId, payload, reply, oneWay);
      if (status < 0 && !IsFinalAnswer(mailId, status)) {
        ReleaseToolbarClientHelper();
        helper = GetClientHelper();
        if (helper != nullptr) {
          status = helper->SendMail2ProductPlugin(ToolbarMail::kTarget, mailId, payload, reply, oneWay);
        }
      }
    }
  }
  if (status == Kora::kNotRunning) {
    CV_LOG_STREAM(kLogModule, kWarn) << L"KORA is not started";
  } else if (status < 0) {
    CV_LOG_STREAM(kLogModule, kError) << L"Error code in SendMailToToolbar,error=" << status;
  }
  return status;
}

void ReleaseToolbarClientHelperUnlessMailing() {
  if (!g_mailLock.TryLock()) return;
  CV_LOG_STREAM(kLogModule, kInfo) << L"delete KoraZKClientHelper";
  DeleteClientHelperUnderMailLock();
  g_mailLock.Unlock();
}

}  // namespace Tessaly
