// Mutex, SharedMutex, their scoped locks and CondVar: std::mutex,
// std::shared_mutex and std::condition_variable with the lock annotations of
// libs/base/thread_annotations.h, so that clang checks GUARDED_BY members and
// REQUIRES functions. They cost nothing over the standard types.
//
// Thread-safety: as the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "libs/base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a while (Unlock) and takes it back (Lock).
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  friend class StopCondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on under a MutexLock. A wait releases the
// mutex and takes it back before it returns, so to the analysis the mutex
// stays held.
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when `deadline` passed first.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // Waits until `pred` holds, `stop` is requested or `deadline` (if any)
  // passes, and returns the last value of `pred`. `waiters` counts this
  // thread while it waits, so that a notifier can skip a notify nobody waits
  // for; the caller's stop callback notifies this variable. `pred` runs with
  // the mutex held: declare it `[&]() REQUIRES(mu) {...}`. The analysis
  // cannot tie `lock` to that mutex, hence it is off in here alone.
  template <typename Pred>
  bool WaitCounted(MutexLock& lock, size_t& waiters, const std::stop_token& stop,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    ++waiters;
    while (!pred() && !stop.stop_requested()) {
      if (!deadline) {
        Wait(lock);
      } else if (!WaitUntil(lock, *deadline)) {
        break;
      }
    }
    --waiters;
    return pred();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A condition variable whose waits also end when a stop token is stopped.
// `pred` runs with the mutex held: declare it `[&]() REQUIRES(mu) {...}`.
class StopCondVar {
 public:
  // Waits until `pred` holds or `stop` is requested; the last value of
  // `pred` (so false only when the stop ended the wait).
  template <typename Pred>
  bool Wait(MutexLock& lock, const std::stop_token& stop, Pred pred) {
    return cv_.wait(lock.lock_, stop, std::move(pred));
  }
  // The same, also ending at `deadline`.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lock, const std::stop_token& stop,
                 std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    return cv_.wait_until(lock.lock_, stop, deadline, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// A wake-up decided under a lock and given after it is released, so that the
// woken thread does not at once block on the lock.
struct PendingWake {
  CondVar* cv = nullptr;
  bool all = false;
  void Notify() {
    if (cv == nullptr) return;
    if (all) {
      cv->NotifyAll();
    } else {
      cv->NotifyOne();
    }
  }
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
