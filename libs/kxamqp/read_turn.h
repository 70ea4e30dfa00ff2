// ReadTurn: the rule of who reads the socket of one AMQP connection, and
// when.
//
// Why callers read the socket themselves: the broker's answer to a send (its
// disposition) arrives on the socket, and whoever reads it settles the send.
// With a thread of the connection's own doing all reading (as Proton's
// container does), each send crosses threads twice: the caller hands the
// message over and sleeps, the reader wakes to read the answer and wakes the
// caller again. Two wake-ups per message halved the throughput measured by
// bench/amqp_send_bench. So a caller that waits for an answer takes the turn
// to read, if no one has it, and reads until its own answer arrives; other
// waiting callers queue for the turn and are settled by whoever reads. Do not
// "simplify" this into a hand-off to one reader thread.
//
// The connection's background reader takes the turn only when no caller has
// read for kQuietBeforeBackgroundRead and none waits for it, so that broker
// frames (heart-beats, a close) are handled while the connection is idle.
//
// Thread-safe: `mu_` guards every member but the clock.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include "libs/base/clock.h"
#include "libs/base/mutex.h"
#include "libs/kxamqp/completion.h"

namespace kxamqp {

class ReadTurn {
 public:
  using TimePoint = base::Clock::SteadyTime;
  // When no caller has read for this long, the background reader may.
  static constexpr auto kQuietBeforeBackgroundRead = std::chrono::milliseconds(20);

  // The quiet spell is measured on `clock`, which must outlive the turn.
  explicit ReadTurn(const base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // Takes the turn for a caller waiting for `c`, or queues `c` for it; true
  // when the turn was taken.
  bool TakeOrQueue(const std::shared_ptr<Completion>& c) EXCLUDES(mu_);
  // Removes `c` from the queue (it stopped waiting).
  void Leave(const std::shared_ptr<Completion>& c) EXCLUDES(mu_);
  // Takes the turn for the background reader when the connection has been
  // quiet; otherwise `quietUntil` says when to look again.
  bool TakeForBackground(TimePoint& quietUntil) EXCLUDES(mu_);
  // Gives the turn up (or, with wasReading false, passes on a turn offered
  // to a caller that left): to the longest-waiting caller not yet settled.
  // `callerActivity` restarts the quiet spell.
  void Release(bool wasReading, bool callerActivity) EXCLUDES(mu_);

 private:
  const base::Clock& clock_;
  base::Mutex mu_;
  bool reading_ GUARDED_BY(mu_) = false;
  TimePoint lastRead_ GUARDED_BY(mu_){};
  std::deque<std::shared_ptr<Completion>> waiting_ GUARDED_BY(mu_);
};

}  // namespace kxamqp
