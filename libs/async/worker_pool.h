// WorkerPool: a bounded set of threads for jobs that may block for long (a
// request that waits on a slow peer), kept apart from the threads that must
// stay responsive.
//
// TrySubmit queues a job unless `maxPending` jobs (running or queued) are
// already held; it never waits. Workers are started on demand, at most
// `maxThreads`, and a worker that found no job for `idleTimeout` ends, so an
// idle pool holds no threads. Finished workers are joined by the next
// TrySubmit and by Close. Close refuses new jobs, lets the queued and running
// ones finish and joins every worker.
//
// Thread-safe; mu_ guards every member below it. Jobs must not throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/mutex.h"

namespace async {

struct WorkerPoolOptions {
  int maxThreads = 8;
  int maxPending = 32;  // running plus queued
  std::chrono::milliseconds idleTimeout{10'000};
  // Where the idle time-out is measured; RealClock() when null.
  base::Clock* clock = nullptr;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Close(); }

  // False (and `job` untouched) when the pool is full or closed.
  bool TrySubmit(std::function<void()>& job) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

  // Live worker threads right now.
  int threads() const EXCLUDES(mu_);
  // Jobs held right now, running or queued.
  int pending() const EXCLUDES(mu_);

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void work(std::list<Worker>::iterator self) EXCLUDES(mu_);
  // Takes the threads of finished workers out, for joining without the lock
  // (a finished worker only has its return left: joining is short).
  std::vector<std::thread> takeFinished() REQUIRES(mu_);
  static void join(std::vector<std::thread>& threads);

  const WorkerPoolOptions options_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
  int live_ GUARDED_BY(mu_) = 0;     // workers not finished
  int idle_ GUARDED_BY(mu_) = 0;     // workers waiting for a job
  int running_ GUARDED_BY(mu_) = 0;  // jobs being run
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace async
