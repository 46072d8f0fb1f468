#include "SlowWork.h"

#include <map>
#include <system_error>

#include "ServiceLog.h"

namespace KoraService {

SlowWork::~SlowWork() { Stop(); }

void SlowWork::ReapLocked(std::list<std::unique_ptr<Job>>& finished) {
  for (auto job = m_jobs.begin(); job != m_jobs.end();) {
    if ((*job)->done) {
      finished.push_back(std::move(*job));
      job = m_jobs.erase(job);
    } else {
      ++job;
    }
  }
}

bool SlowWork::Run(uint32_t processId, std::function<void(HANDLE stop)> work) {
  std::list<std::unique_ptr<Job>> finished;  // joined outside the lock
  auto joinFinished = CvCommon::make_scope_exit([&finished] {
    for (auto& job : finished) job->thread.join();
  });
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stopping) return false;
  ReapLocked(finished);
  std::map<uint32_t, size_t> running;  // jobs not asked to stop, per process
  size_t all = 0;
  for (const auto& job : m_jobs) {
    if (job->stopped) continue;
    ++running[job->processId];
    ++all;
  }
  const size_t mine = running[processId];
  // A refusal is logged by the caller, which says what was refused.
  if (mine >= kMaxJobsPerProcess || m_jobs.size() >= kMaxThreads) return false;
  if (all >= kMaxJobs) {
    size_t most = 0;
    for (const auto& holder : running) most = holder.second > most ? holder.second : most;
    if (most <= mine) return false;
    // The oldest job of a process that holds the most gives way.
    for (const auto& job : m_jobs) {
      if (job->stopped || running[job->processId] != most) continue;
      job->stopped = true;
      ::SetEvent(job->stop.get());
      Log(L"slow work: a job of process %u stopped to make room for process %u", job->processId, processId);
      break;
    }
  }
  std::unique_ptr<Job> job(new Job);
  job->processId = processId;
  job->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!job->stop) return false;
  Job* raw = job.get();
  try {
    raw->thread = std::thread([this, raw, work = std::move(work)]() mutable {
      work(raw->stop.get());
      work = nullptr;  // what the job holds goes before it counts as done
      std::lock_guard<std::mutex> guard(m_lock);
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return false;
  }
  m_jobs.push_back(std::move(job));
  return true;
}

void SlowWork::Stop() {
  std::list<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    for (auto& job : m_jobs) {
      job->stopped = true;
      ::SetEvent(job->stop.get());
    }
    jobs.swap(m_jobs);
  }
  for (auto& job : jobs) job->thread.join();
}

}  // namespace KoraService
