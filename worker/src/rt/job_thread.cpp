/*
 * Runs posted jobs one at a time, in order, on a detached thread that shares its queue with the
 * JobThread through a shared_ptr; destroying the JobThread closes the queue, drops queued jobs and
 * lets the thread end after its current job.
 */
#include "rt/job_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "rt/thread.h"

namespace nesko::rt {

struct JobThread::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool closed = false;

  void serve() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !jobs.empty(); });
        // Closed wins over queued jobs, so nothing runs after the destructor's close.
        if (closed) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Run outside the lock, so post() and the destructor never wait on a job.
      job();
    }
  }
};

std::unique_ptr<JobThread> JobThread::start(std::string name) {
  auto shared = std::make_shared<Shared>();
  // The thread's own copy of shared keeps the state alive after the JobThread is gone.
  if (!spawn_detached(std::move(name), [shared] { shared->serve(); })) return nullptr;
  return std::unique_ptr<JobThread>(new JobThread(std::move(shared)));
}

JobThread::~JobThread() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    dropped.swap(shared_->jobs);
  }
  shared_->cv.notify_all();
}

void JobThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    // After close, the job is destroyed unrun.
    if (shared_->closed) return;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->cv.notify_one();
}

}  // namespace nesko::rt
