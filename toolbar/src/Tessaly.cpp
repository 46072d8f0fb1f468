// The helper factory (tb_newHelper, tb_deleteHelper) and the mail path to
// the product plug-in.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "CvCommon/DebugLog.h"
#include "CvCommon/FairTurns.h"
#include "CvCommon/Synchronize.h"
#include "Factory.h"
#include "Mail.h"
#include "KoraCodec/JsonValue.h"
#include "kora/KORA_ClientHelper.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/ToolbarMails.h"
#include "Config.h"
#include "LogManager.h"
#include "MsgComm.h"
#include "ResourceLoader.h"
#include "Module.h"
#include "Tessaly/CertCheck.h"
#include "ReportQueue.h"
#include "Tessaly/Interfaces.h"
#include "URLRating.h"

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

}  // namespace

namespace {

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

}  // namespace Tessaly

using namespace Tessaly;

namespace {

// Makes the object for `type`; null for types this build cannot make.
void* MakeHelper(uint32_t type) {
  switch (type) {
    case kMsgComm:
      return static_cast<IMsgComm*>(new (std::nothrow) CMsgComm());
    case kResourceLoader:
      return static_cast<IResourceLoader*>(new (std::nothrow) CResourceLoader());
    case kConfig:
      return static_cast<IConfig*>(new (std::nothrow) CConfig());
    case kLogManager:
      return static_cast<ILogManager*>(new (std::nothrow) CLogManager());
    case kURLRating:
      return static_cast<IURLRating*>(new (std::nothrow) CURLRatingCVufe());
    default:
      CV_TRACE(CvCommon::LogLevel::kError, L"tb_newHelper: unknown interface type %u", type);
      return nullptr;
  }
}

// Frees as the table of types says: the stateless types as their concrete
// class, the loader after its strings, the log manager through its
// destructor. Pointers of unknown types are not ours to free.
void FreeHelper(uint32_t type, void* helper) {
  switch (type) {
    case kMsgComm:
      delete static_cast<CMsgComm*>(static_cast<IMsgComm*>(helper));
      break;
    case kResourceLoader:
      if (helper != nullptr) {
        CResourceLoader* loader = static_cast<CResourceLoader*>(static_cast<IResourceLoader*>(helper));
        loader->ReleaseStrings();
        delete loader;
      }
      break;
    case kConfig:
      delete static_cast<CConfig*>(static_cast<IConfig*>(helper));
      break;
    case kLogManager:
      delete static_cast<ILogManager*>(helper);
      break;
    case kURLRating:
      delete static_cast<CURLRatingCVufe*>(static_cast<IURLRating*>(helper));
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" void* tb_newHelper(uint32_t type) {
  IncrementInstanceCount();
  try {
    return MakeHelper(type);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void tb_deleteHelper(uint32_t type, void* helper) {
  try {
    FreeHelper(type, helper);
  } catch (...) {
  }
  if (DecrementInstanceCount() <= 0) ReleaseToolbarClientHelper();
}

namespace Tessaly {

namespace {

// Releases the product client helper unless a mail holds the mail lock
// (that mail is using the helper).
void ReleaseClientHelperUnlessMailing() {
  if (!g_mailLock.TryLock()) return;
  CV_LOG_STREAM(kLogModule, kInfo) << L"delete KoraZKClientHelper";
  DeleteClientHelperUnderMailLock();
  g_mailLock.Unlock();
}

}  // namespace

void DeleteHelperAtUnload(uint32_t type, void* helper, bool processEnding) {
  FreeHelper(type, helper);
  if (DecrementInstanceCount() > 0 || processEnding) return;
  // A mail under way on another thread (the host unloads the library while
  // still calling it) may need the loader lock we hold: then the helper is
  // left as it is rather than waited for.
  ReleaseClientHelperUnlessMailing();
}

void DeleteHelperWithoutWaiting(uint32_t type, void* helper) {
  try {
    FreeHelper(type, helper);
  } catch (...) {
  }
  if (DecrementInstanceCount() <= 0) ReleaseClientHelperUnlessMailing();
}

}  // namespace Tessaly
