#include "ReportQueue.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "Module.h"

namespace Tessaly {

namespace {

// A URL in a log line: at most 300 characters.
std::wstring Clipped(const std::wstring& url) {
  return url.size() <= 300 ? url : url.substr(0, 300) + L"...";
}

class ReportQueue {
 public:
  bool Queue(RatingReport report);
  bool Shutdown(uint32_t waitMs);
  // The thread's work: sends until stopped with nothing left.
  void Drain();

 private:
  struct Pending {
    RatingReport report;
    uint64_t sequence;
  };
  struct ProcessReports {
    std::deque<Pending> pending;
    uint64_t lastSent = 0;  // 0: none sent since its reports started queueing
  };

  bool StartThread();
  Pending TakeNext();

  // Guards everything below; never held while a report is sent.
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::unordered_map<uint32_t, ProcessReports> m_byProcess;  // only callers with reports waiting
  size_t m_count = 0;
  size_t m_chars = 0;
  uint64_t m_sequence = 0;
  uint64_t m_sent = 0;
  bool m_running = false;   // the thread has not decided to end
  bool m_stopping = false;  // ShutdownRatingReports under way
  CvCommon::unique_handle m_thread;
};

ReportQueue& TheQueue() {
  static ReportQueue s_queue;
  return s_queue;
}

DWORD WINAPI ReportThread(void* module) {
  try {
    TheQueue().Drain();
  } catch (...) {
  }
  ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
  return 0;
}

// With m_lock held.
bool ReportQueue::StartThread() {
  // The thread's own reference to this module: it is released by the
  // thread's last act, so the module cannot go before the thread.
  CvCommon::unique_hmodule module;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const wchar_t*>(reinterpret_cast<void*>(&ReportThread)), module.put())) {
    return false;
  }
  CvCommon::unique_handle thread(::CreateThread(nullptr, 0, &ReportThread, module.get(), 0, nullptr));
  if (!thread) return false;
  module.release();  // now the thread's
  m_thread = std::move(thread);
  m_running = true;
  return true;
}

bool ReportQueue::Queue(RatingReport report) {
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ProcessReports* reports = nullptr;
    auto found = m_byProcess.find(report.callerProcess);
    if (found != m_byProcess.end()) reports = &found->second;
    if (reports != nullptr && reports->pending.size() >= kMaxReportsPerProcess) {
      refused = "its caller has too many reports waiting";
    } else if (m_count >= kMaxReports || m_chars + report.url.size() > kMaxReportChars) {
      refused = "too many reports are waiting";
    } else if (!m_running && (m_stopping || !StartThread())) {
      refused = m_stopping ? "the library is stopping" : "the report thread could not start";
    } else {
      if (reports == nullptr) reports = &m_byProcess[report.callerProcess];
      m_count += 1;
      m_chars += report.url.size();
      reports->pending.push_back(Pending{std::move(report), ++m_sequence});
      m_changed.notify_all();
      return true;
    }
  }
  CV_LOG_STREAM(kLogModule, kError) << L"report of " << Clipped(report.url) << L" for process " << report.callerProcess
                                    << L" dropped: " << refused;
  return false;
}

// With m_lock held and a report waiting: the first report of the caller
// whose report went least recently (callers with none sent first, in the
// order their reports came).
ReportQueue::Pending ReportQueue::TakeNext() {
  auto next = m_byProcess.end();
  for (auto it = m_byProcess.begin(); it != m_byProcess.end(); ++it) {
    if (next == m_byProcess.end() || it->second.lastSent < next->second.lastSent ||
        (it->second.lastSent == next->second.lastSent &&
         it->second.pending.front().sequence < next->second.pending.front().sequence)) {
      next = it;
    }
  }
  Pending pending = std::move(next->second.pending.front());
  next->second.pending.pop_front();
  next->second.lastSent = ++m_sent;
  if (next->second.pending.empty()) m_byProcess.erase(next);
  m_count -= 1;
  m_chars -= pending.report.url.size();
  return pending;
}

void ReportQueue::Drain() {
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait(lock, [this] { return m_count > 0 || m_stopping; });
      if (m_count == 0) {
        m_running = false;
        return;
      }
      next = TakeNext();
    }
    SetBrokerCallerProcess(kReportSender);
    try {
      SendRatingReport(next.report);
    } catch (...) {
      // Out of memory in the mail path: this report is lost, the next goes.
    }
    SetBrokerCallerProcess(0);
  }
}

bool ReportQueue::Shutdown(uint32_t waitMs) {
  HANDLE thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_thread) return true;
    m_stopping = true;
    m_changed.notify_all();
    // No thread starts while stopping, so the handle stays this one.
    thread = m_thread.get();
  }
  if (::WaitForSingleObject(thread, waitMs) != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> lock(m_lock);
    CV_LOG_STREAM(kLogModule, kWarn) << L"stopping with " << m_count << L" rating reports not sent yet";
    return false;  // it ends by itself once the queue is empty
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_thread.reset();
  m_stopping = false;
  return true;
}

}  // namespace

bool QueueRatingReport(RatingReport report) { return TheQueue().Queue(std::move(report)); }

bool ShutdownRatingReports(uint32_t waitMs) { return TheQueue().Shutdown(waitMs); }

}  // namespace Tessaly
