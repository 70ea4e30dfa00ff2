// Receiver: the intake of a set of UDP listeners in one task or a few. Each
// task waits on its share of the listeners' sockets at once (epoll; listener
// i belongs to task i % tasks) and on a wake-up descriptor signalled by the
// stop token, so a stop ends it at once. A ready socket is read in batches
// (recvmmsg) and every accepted datagram is handed to the handler on the
// receiving task itself: no queue and no other thread sits between the
// socket and the handler. While the handler runs, new datagrams
// wait in the socket's receive buffer; what overflows it the kernel drops
// and counts, and the receiver adds that count to the listener's "dropped"
// metric and logs a warning per listener at most once per dropWarningPeriod.
//
// A listener without a datagram for receiveTimeout records one "timeout"
// read outcome, as a blocking read with that time-out would. Accepted and
// dropped datagrams are added to the "success" and "dropped" counts in sums,
// within 100 ms and when the task ends.
//
// Start once. The handler runs on the receiving tasks, concurrently when
// there are several; it must not block for long (its sockets are not read
// meanwhile). Each listener's state belongs to its task. The owner keeps the
// receiver (and what the handler uses) alive until the task group given to
// Start has been waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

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
  // Receiving tasks (at most one per listener). One task wakes least often
  // when datagrams come on several sockets at once; one per listener gets
  // each socket its own share of a busy machine's CPU.
  size_t tasks = 1;
};

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Starts the receiving tasks in `group`; they end as soon as `stop` is
  // requested. The sockets close with the receiver.
  void Start(std::stop_token stop, base::TaskGroup& group);

  size_t size() const { return listeners_.size(); }
  const UDPListener& listener(size_t i) const { return *listeners_[i]; }

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(std::vector<std::unique_ptr<UDPListener>>,
                                                            DatagramHandler, ReceiverOptions);
  Receiver(std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
           ReceiverOptions options);
  struct Batch;
  struct Watch;

  void run(std::stop_token stop, size_t task);
  // Reads what listener i holds (a bounded number of batches, so that one
  // busy socket cannot starve the others).
  void drain(size_t i, Batch& batch, std::chrono::steady_clock::time_point now);
  void noteDrops(size_t i, uint32_t reported);
  // Timeouts and pending drop warnings due at `now`; the wait until the next.
  int dueWork(std::chrono::steady_clock::time_point now, size_t task);

  std::vector<std::unique_ptr<UDPListener>> listeners_;
  DatagramHandler handler_;
  const ReceiverOptions options_;
  std::vector<Watch> watches_;  // one per listener; its task's own
  std::vector<int> epolls_;     // one per task
  int wake_ = -1;  // eventfd written by the stop callback
};

// Takes the listeners over; fails when the descriptors for waiting cannot
// be made.
base::Result<std::unique_ptr<Receiver>> NewReceiver(std::vector<std::unique_ptr<UDPListener>> listeners,
                                                    DatagramHandler handler, ReceiverOptions options = {});

}  // namespace udp_listener
