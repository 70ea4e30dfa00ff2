// UDPListener: one bound UDP socket (unicast, or a joined multicast group)
// and the per-socket rules of the intake: datagrams longer than the buffer
// (2048 bytes unless SetBufferSize) are cut to it, an optional hold-down
// drops datagrams that follow the last handed-on one too closely, and every
// read outcome is recorded when a metric is configured. The socket reports
// the kernel's drop count with every datagram (SO_RXQ_OVFL); a Receiver
// (receiver.h) reads it, blocking.
//
// Configure before the Receiver starts; after that only the receiving task
// touches the listener. The owner keeps it alive until that task has ended.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/chainmonitoring/prefix.h"
#include "libs/logging/logging.h"

namespace udp_listener {

class UDPListener {
 public:
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  void SetBufferSize(int size);
  // Asks the kernel for a receive queue of `bytes` (it grants at most
  // net.core.rmem_max); the granted size, or the error.
  base::Result<int> SetReceiveQueueSize(int bytes);
  // Hold-down time in milliseconds; 0 switches it off.
  void SetHoldDownTime(int64_t milliseconds);
  void ConfigureMetric(chainmonitoring::Prefix prefix, std::string device, std::string frameName);
  // The connection id the listener's per-datagram log lines carry as the
  // field "connid" (without one they carry "address").
  void SetConnectionId(int64_t id) { connectionId_ = id; }

  // The address as given at creation ("host:port", host may be empty).
  const std::string& address() const { return address_; }
  // The port actually bound (useful when created with port 0).
  uint16_t boundPort() const;
  int fd() const { return sock_; }
  size_t bufferSize() const { return bufferSize_; }

  // The rules applied to one datagram of `length` bytes received at the
  // steady time `now`, in the receiving task: false (logged and counted
  // "error") for an empty datagram or one within the hold-down time of the
  // last accepted one; true otherwise (the caller hands it on and counts it
  // "success").
  bool accept(size_t length, std::chrono::steady_clock::time_point now);
  // A read that failed with errno `err` (not EAGAIN): logged and counted.
  base::Error readFailed(int err);
  // `count` read outcomes of one kind ("success", "timeout", "error").
  void recordMetric(const char* result, uint64_t count = 1);
  // The kernel's drop count of the socket as a datagram reported it: adds
  // what is new to kernelDrops and returns how many that is (the caller
  // records them as "dropped").
  uint64_t noteDropCount(uint32_t reported);
  // Frames the kernel reported dropped so far; readable from any thread.
  uint64_t kernelDrops() const { return kernelDrops_.load(std::memory_order_relaxed); }

  // A log entry with this listener's field (see SetConnectionId).
  logging::Entry logEntry() const;

 private:
  friend base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string&);
  UDPListener(std::string address, int fd);
  void stop();

  struct MetricConfig {
    chainmonitoring::Prefix prefix;
    std::string device;
    std::string frameName;
  };

  const std::string address_;
  int sock_;
  std::optional<std::chrono::steady_clock::time_point> lastAccepted_;  // under a hold-down
  size_t bufferSize_ = 2048;
  base::Duration holdDown_{0};
  std::optional<MetricConfig> metricConfig_;
  std::optional<int64_t> connectionId_;
  uint32_t lastDropCount_ = 0;            // as last reported by the kernel
  std::atomic<uint64_t> kernelDrops_{0};  // the sum of what it reported
};

// Resolves "host:port" (an empty host binds all interfaces) and binds it, or
// joins the group on the default interface for a multicast address.
base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string& address);

}  // namespace udp_listener
