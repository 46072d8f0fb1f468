// The slow-work pool: requests whose handler waits on something outside the
// service (a certificate check's TLS handshake with a remote host, up to
// 10 s) run here, each on a thread of its own, so that the pipe workers only
// ever do quick work.
//
// Bounds: at most kMaxJobs jobs run at once, and at most kMaxJobsPerProcess
// for one client process. When every place is taken, a process that holds
// fewer jobs than the largest holder still gets one: the largest holder's
// oldest job is stopped (its stop event is set, and it answers at once) to
// make room; a process that holds as many as anyone is refused. Stopped jobs
// wind down in a moment; they still count towards kMaxThreads, the hard
// bound on this pool's threads.
//
// A job must end soon after its stop event is set. Stop sets every job's
// event and joins every thread.
//
// Threads: Run from the pipe workers, Stop from the controlling thread.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "CvCommon/UniqueHandle.h"

namespace KoraService {

class SlowWork {
 public:
  static constexpr size_t kMaxJobs = 32;
  static constexpr size_t kMaxJobsPerProcess = 8;
  static constexpr size_t kMaxThreads = 2 * kMaxJobs;

  SlowWork() = default;
  ~SlowWork();  // Stop()
  SlowWork(const SlowWork&) = delete;
  SlowWork& operator=(const SlowWork&) = delete;

  // Runs `job(stop)` on a thread of its own on behalf of client process
  // `processId`; false (and `job` is not run) when there is no room for
  // that process, or the pool is stopping.
  bool Run(uint32_t processId, std::function<void(HANDLE stop)> job);
  // Stops every job, waits for their threads, and runs nothing more.
  // Idempotent.
  void Stop();

 private:
  struct Job {
    uint32_t processId = 0;
    CvCommon::unique_handle stop;  // manual-reset
    bool stopped = false;          // asked to end (counts no more as running)
    bool done = false;             // the job returned; the thread is ending
    std::thread thread;
  };

  // Joins the threads of jobs that are done; m_lock held.
  void ReapLocked(std::list<std::unique_ptr<Job>>& finished);

  std::mutex m_lock;  // guards m_jobs, m_stopping and every Job's flags
  std::list<std::unique_ptr<Job>> m_jobs;  // oldest first
  bool m_stopping = false;
};

}  // namespace KoraService
