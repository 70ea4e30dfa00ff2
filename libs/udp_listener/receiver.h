// Receiver: the intake of a set of UDP listeners, one receiving task per
// listener. Each task blocks in a batched read of its own socket
// (recvmmsg: it waits for the first datagram, then takes what else is
// queued, up to a batch) and hands every accepted datagram to the handler on
// that task itself: no queue, no poll and no other thread sits between the
// socket and the handler. A quiet socket costs one wake-up and one system
// call per datagram, as a plain blocking recv() would; on a busy one the
// task pauses briefly between reads (at most 20 ms) so that each wake-up
// takes several datagrams. A stop shuts the sockets' receiving side down,
// which ends a blocked read at once, and ends a pause.
//
// The pauses, the hold-down, the recording period and the drop warnings
// are measured and waited for on the options' clock; only the read's own
// wait for a first datagram (receiveTimeout, or the recording period while
// counts are pending) is the kernel's socket time-out in real time.
//
// While the handler runs, new datagrams wait in the socket's receive buffer;
// what overflows it the kernel drops and counts, and the receiver adds that
// count to the listener's "dropped" metric and logs a warning per listener
// at most once per dropWarningPeriod.
//
// A listener without a datagram for receiveTimeout records one "timeout"
// read outcome, as a blocking read with that time-out would. Accepted and
// dropped datagrams are added to the "success" and "dropped" counts in sums,
// within about 100 ms and when the task ends.
//
// Start once. The handler runs on the receiving tasks, concurrently for
// different listeners; it must not block for long (its socket is not read
// meanwhile). Each listener's state belongs to its task. The owner keeps the
// receiver (and what the handler uses) alive until the scope given to Start
// has been waited for; the sockets close with the receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/udp_listener/udp_listener.h"

namespace udp_listener {

// Called for every accepted datagram with the index of its listener.
using DatagramHandler = std::function<void(size_t listener, std::span<const uint8_t> datagram)>;

struct ReceiverOptions {
  base::Duration receiveTimeout = std::chrono::seconds(5);
  // Datagrams taken from one socket per system call.
  unsigned batch = 32;
  base::Duration dropWarningPeriod = std::chrono::minutes(1);
  // Where pauses and periods are measured and waited for; RealClock() when
  // null.
  base::Clock* clock = nullptr;
};

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts a receiving task per listener in `scope`; they end as soon as
  // its stop is requested.
  void Start(base::StopScope& scope);

  size_t size() const { return listeners_.size(); }
  const UDPListener& listener(size_t i) const { return *listeners_[i]; }

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(
      std::vector<std::unique_ptr<UDPListener>>, DatagramHandler, ReceiverOptions);
  Receiver(std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
           ReceiverOptions options);
  struct Batch;
  struct Watch;

  void run(const std::stop_token& stop, size_t i);
  // Hands on the `count` datagrams of a batch read from listener i.
  void handOn(size_t i, Batch& batch, unsigned count, std::chrono::steady_clock::time_point now);
  void noteDrops(size_t i, uint32_t reported);
  // Records the timeouts, counts and drop warnings due at `now`; true while
  // counts or a warning are still pending (the read then waits less).
  bool dueWork(size_t i, std::chrono::steady_clock::time_point now);

  std::vector<std::unique_ptr<UDPListener>> listeners_;
  DatagramHandler handler_;
  const ReceiverOptions options_;
  base::Clock& clock_;
  std::vector<Watch> watches_;  // one per listener; its task's own
};

// The pause of a receiving task before its next read, after a read of
// `batch` datagrams at most returned `got` (at least 1) that came within
// `since` of the read before.
std::chrono::steady_clock::duration PauseBeforeNextRead(unsigned got, unsigned batch,
                                                        std::chrono::steady_clock::duration since);

// Takes the listeners over; fails when a socket cannot be set up for
// waiting reads.
base::Result<std::unique_ptr<Receiver>> NewReceiver(
    std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
    ReceiverOptions options = {});

}  // namespace udp_listener
