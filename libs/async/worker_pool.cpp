#include "libs/async/worker_pool.h"

#include <algorithm>
#include <vector>

namespace async {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

bool WorkerPool::TrySubmit(std::function<void()>& job) {
  std::unique_lock lock(mu_);
  joinFinished(lock);
  if (closed_ || running_ + static_cast<int>(queue_.size()) >= std::max(1, options_.maxPending)) {
    return false;
  }
  queue_.push_back(std::move(job));
  // Idle workers take queued jobs first; a new worker only when none is left.
  if (idle_ >= static_cast<int>(queue_.size())) {
    cv_.notify_one();
  } else if (live_ < std::max(1, options_.maxThreads)) {
    auto it = workers_.emplace(workers_.end());
    ++live_;
    it->thread = std::thread([this, it] { work(it); });
  }
  return true;
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, options_.idleTimeout,
                                   [&] { return !queue_.empty() || closed_; });
    --idle_;
    if (queue_.empty() && (closed_ || !woke)) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the count drops
    lock.lock();
    --running_;
  }
  --live_;
  self->finished = true;
  cv_.notify_all();  // Close waits for the last worker
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      done.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  // A finished worker only has its return left: joining is short.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void WorkerPool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return live_ == 0; });
  joinFinished(lock);
}

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

int WorkerPool::pending() const {
  std::lock_guard lock(mu_);
  return running_ + static_cast<int>(queue_.size());
}

}  // namespace async
