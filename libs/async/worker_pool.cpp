/*
 * Hands jobs from submitters to worker threads through one queue, with a single mutex and
 * condition variable for both sides. A worker loops between waiting, running a job unlocked and
 * waiting again, then marks its list entry finished. The thread itself is joined later by a
 * submitter or by Close, outside the lock. Close must not be called from a job, as it would wait
 * for its own worker.
 */
#include "libs/async/worker_pool.h"

#include <algorithm>

namespace async {

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : options_(options), clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {}

bool WorkerPool::TrySubmit(std::function<void()>& job) {
  std::vector<std::thread> done;
  bool accepted = false;
  {
    base::MutexLock lock(mu_);
    done = takeFinished();
    if (!closed_ && running_ + static_cast<int>(queue_.size()) < std::max(1, options_.maxPending)) {
      accepted = true;
      queue_.push_back(std::move(job));
      // Idle workers take queued jobs first; a new worker only when none is left.
      if (idle_ >= static_cast<int>(queue_.size())) {
        cv_.NotifyOne();
      } else if (live_ < std::max(1, options_.maxThreads)) {
        auto it = workers_.emplace(workers_.end());
        ++live_;
        it->thread = std::thread([this, it] { work(it); });
      }
    }
  }
  join(done);
  return accepted;
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const auto until = clock_.SteadyNow() + options_.idleTimeout;
    (void)clock_.WaitUntil(lock, cv_, until,
                           [&]() REQUIRES(mu_) { return !queue_.empty() || closed_; });
    --idle_;
    // The queue decides, not the wait's result, so a job that arrives just at the time-out still
    // runs and a closed pool drains its queue first.
    if (queue_.empty()) break;  // closed, or idle for idleTimeout
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.Unlock();
    job();
    job = nullptr;  // the job's captures go before the count drops
    lock.Lock();
    --running_;
  }
  --live_;
  self->finished = true;
  cv_.NotifyAll();  // Close waits for the last worker
}

std::vector<std::thread> WorkerPool::takeFinished() {
  std::vector<std::thread> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      done.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void WorkerPool::join(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

void WorkerPool::Close() {
  std::vector<std::thread> done;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
    while (live_ != 0) cv_.Wait(lock);
    done = takeFinished();
  }
  join(done);
}

int WorkerPool::threads() const {
  base::MutexLock lock(mu_);
  return live_;
}

int WorkerPool::pending() const {
  base::MutexLock lock(mu_);
  return running_ + static_cast<int>(queue_.size());
}

}  // namespace async
