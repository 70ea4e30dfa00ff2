// UDPListeners: the intake side of the measurement pipeline: one UDP
// listener per measurement connection, each read by a receiving task of its
// own (udp_listener::Receiver) that hands every datagram straight to a
// FrameSink with its connection id. Decoding happens on that task: a frame
// crosses no queue and wakes no other thread. The sink is called from the
// connections' tasks concurrently.
//
// NewUDPListeners binds port udpPortBase + i for every connection id i;
// Start runs the receiving tasks in the UDP stop scope. The caller keeps the
// returned object and the sink alive until that scope has been waited for.
// Shutdown stops the UDP scope first: once it has been waited for, no frame
// reaches the sink any more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/udp_listener/receiver.h"
#include "libs/udp_listener/udp_listener.h"

namespace measurements {

// How long a listener may stay without a datagram before a "timeout" read
// outcome is counted. Shutdown does not wait for it.
inline constexpr base::Duration kUDPReceiveTimeout = std::chrono::seconds(5);

// The receive queue asked for per connection: about 800 frames of 1,200
// bytes, 0.2 s of a connection sending 4,000 frames/s.
inline constexpr int kUDPReceiveQueueBytes = 1 << 20;

// Where the intake hands each received frame, on its connection's receiving
// task (so concurrently for different connections). The bytes are valid for
// the call only. False: the frame could not be decoded (counted per
// connection as udp_receive_count{result="decode_error"}).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool handleFrame(int64_t connectionId, std::span<const uint8_t> frame) = 0;
};

class UDPListeners {
 public:
  UDPListeners(const UDPListeners&) = delete;
  UDPListeners& operator=(const UDPListeners&) = delete;

  // Starts the receiving tasks in the UDP scope. Called once.
  void Start(base::StopScope& udp);

  size_t size() const { return receiver_->size(); }
  const udp_listener::UDPListener& listener(size_t i) const { return receiver_->listener(i); }

 private:
  friend base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(FrameSink&, int64_t, int64_t,
                                                                     base::Duration,
                                                                     std::string_view);
  explicit UDPListeners(int64_t udpPortBase) : udpPortBase_(udpPortBase) {}

  const int64_t udpPortBase_;
  std::unique_ptr<udp_listener::Receiver> receiver_;
};

// Binds the listeners of connection ids 0 to connections - 1 (none when
// connections is 0 or negative) on ports udpPortBase + i, without starting
// anything. The first port that cannot be bound fails the call; the sockets
// bound before it are closed again. `host` is the address to bind (an IPv4
// or IPv6 address); empty binds every interface.
base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(
    FrameSink& sink, int64_t connections, int64_t udpPortBase,
    base::Duration receiveTimeout = kUDPReceiveTimeout, std::string_view host = "");

// NewUDPListeners, then Start.
base::Result<std::unique_ptr<UDPListeners>> SetupUDPListeners(
    base::StopScope& udp, FrameSink& sink, int64_t connections, int64_t udpPortBase,
    base::Duration receiveTimeout = kUDPReceiveTimeout);

}  // namespace measurements
