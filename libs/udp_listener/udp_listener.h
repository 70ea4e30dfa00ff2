// UDPListener: receives datagrams on one UDP address (unicast, or a joined
// multicast group) in a task of its own and hands a copy of each to a queue.
//
// Every read waits at most `receiveTimeout`, so the task sees its stop
// signal within one time-out. Datagrams longer than the buffer (2048 bytes
// unless SetBufferSize) are cut to it. An optional hold-down drops datagrams
// that follow the last handed-on one too closely. Each read outcome
// ("success", "timeout", "error") is recorded when a metric is configured.
// Configure before Start; after Start only the receive task touches the
// listener. The owner keeps the listener alive until the task group that
// runs it has been waited for.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/queue.h"
#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/prefix.h"

namespace udp_listener {

using Datagram = std::vector<uint8_t>;
using DatagramQueue = base::BoundedQueue<Datagram>;

extern const base::Error errTimeout;  // "timeout"
extern const base::Error errHeld;     // "message held"
extern const base::Error errNoData;   // "no data"

class UDPListener {
 public:
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  void SetBufferSize(int size);
  // Hold-down time in milliseconds; 0 switches it off.
  void SetHoldDownTime(int64_t milliseconds);
  void ConfigureMetric(chainmonitoring::Prefix prefix, std::string device, std::string frameName);

  // Starts the receive task in `group`; it ends when `stop` is requested.
  void Start(std::stop_token stop, base::TaskGroup& group);

  // The address as given at creation ("host:port", host may be empty).
  const std::string& address() const { return address_; }
  // The port actually bound (useful when created with port 0).
  uint16_t boundPort() const;

  // One read into `buffer`: the byte count, or errTimeout, errHeld, errNoData
  // or the socket's error. Used by the receive task.
  base::Result<size_t> readOnce(std::vector<uint8_t>& buffer);

 private:
  friend base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string&,
                                                                    DatagramQueue&, base::Duration);
  UDPListener(std::string address, int fd, DatagramQueue& queue, base::Duration receiveTimeout);
  void receive(std::stop_token token);
  void recordMetric(const char* result);
  void stop();

  struct MetricConfig {
    chainmonitoring::Prefix prefix;
    std::string device;
    std::string frameName;
  };

  const std::string address_;
  int sock_;
  DatagramQueue& queue_;
  std::chrono::system_clock::time_point lastMessageTimestamp_{};
  size_t bufferSize_ = 2048;
  const base::Duration receiveTimeout_;
  base::Duration holdDown_{0};
  std::optional<MetricConfig> metricConfig_;
  // Set by the receive task's stop, which then shuts the socket's read side
  // down so that a read in progress ends at once (as a time-out would).
  std::atomic<bool> stopping_{false};
};

// Resolves "host:port" (an empty host binds all interfaces) and binds it, or
// joins the group on the default interface for a multicast address.
base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string& address,
                                                          DatagramQueue& queue,
                                                          base::Duration receiveTimeout);

}  // namespace udp_listener
