// ReportOutcome: how a diagnostic-events post learns what became of its
// report, so that it is answered only once each message of the report was
// accepted by the broker or stored in the outbox.
//
// The poster makes a ReportOutcome, puts the report on the event queue with
// a ReportReply to it and waits. The event handler replies once it handled
// the report. A report dropped unhandled (the handler stopped first) takes
// its ReportReply with it, and that abandons the outcome, so a waiter never
// waits for a reply that cannot come.
//
// Thread-safe: the poster waits on one thread while the handler replies on
// another; mu_ guards the outcome.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace events {

class ReportOutcome {
 public:
  // The handler's result for the report (the first call counts).
  void Set(base::Status status) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (finished_) return;
      finished_ = true;
      status_ = std::move(status);
    }
    done_.NotifyAll();
  }
  // The report was dropped unhandled.
  void Abandon() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    done_.NotifyAll();
  }
  // The handler's result; none when the report was dropped or `stop` was
  // requested first.
  std::optional<base::Status> Wait(const std::stop_token& stop) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!done_.Wait(lock, stop, [&]() REQUIRES(mu_) { return finished_; })) return std::nullopt;
    return status_;
  }

 private:
  base::Mutex mu_;
  base::StopCondVar done_;
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<base::Status> status_ GUARDED_BY(mu_);
};

// The handler's side of a ReportOutcome: one reply, and the outcome
// abandoned when the last holder goes without replying.
class ReportReply {
 public:
  explicit ReportReply(std::shared_ptr<ReportOutcome> outcome) : outcome_(std::move(outcome)) {}
  ~ReportReply() { outcome_->Abandon(); }
  ReportReply(const ReportReply&) = delete;
  ReportReply& operator=(const ReportReply&) = delete;

  void Send(base::Status status) { outcome_->Set(std::move(status)); }

 private:
  const std::shared_ptr<ReportOutcome> outcome_;
};

}  // namespace events
