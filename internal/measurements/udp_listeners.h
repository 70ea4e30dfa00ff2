// UDPListeners: the intake side of the measurement pipeline: one UDP
// listener per measurement connection and one forwarder per connection that
// moves each datagram onto the shared measurement queue.
//
// SetupUDPListeners binds port udpPortBase + i for every connection id i,
// then starts the listeners in the UDP stop scope's group and the
// forwarders in the main stop scope's group. The returned object owns the listeners and
// the connection queues: the caller keeps it (and the measurement queue)
// alive until both groups have been waited for. Shutdown drains the UDP
// scope first, then stops the main scope; a forwarder that still holds a
// datagram when the main scope stops drops it instead of waiting on a full
// queue that nobody empties any more.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "internal/measurements/measurement_message.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/udp_listener/udp_listener.h"

namespace measurements {

// How long one read of a listener waits, and so how soon it sees its stop.
inline constexpr base::Duration kUDPReceiveTimeout = std::chrono::seconds(5);

class UDPListeners {
 public:
  UDPListeners(const UDPListeners&) = delete;
  UDPListeners& operator=(const UDPListeners&) = delete;

  // Starts every forwarder in the main group, then its listener in the UDP
  // group. Called once.
  void Start(std::stop_token mainStop, base::TaskGroup& mainGroup, std::stop_token udpStop,
             base::TaskGroup& udpGroup);

  size_t size() const { return listeners_.size(); }
  const udp_listener::UDPListener& listener(size_t i) const { return *listeners_[i]; }

 private:
  friend base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(MeasurementQueue&, int64_t,
                                                                     int64_t, base::Duration);
  UDPListeners(MeasurementQueue& measurementQueue, int64_t udpPortBase)
      : measurementQueue_(measurementQueue), udpPortBase_(udpPortBase) {}

  MeasurementQueue& measurementQueue_;
  const int64_t udpPortBase_;
  // Queues first: the listeners hand over into them.
  std::vector<std::unique_ptr<udp_listener::DatagramQueue>> queues_;
  std::vector<std::unique_ptr<udp_listener::UDPListener>> listeners_;
};

// Binds the listeners of connection ids 0 to connections - 1 (none when
// connections is 0 or negative) on ports udpPortBase + i, without starting
// anything. The first port that cannot be bound fails the call; the sockets
// bound before it are closed again.
base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(
    MeasurementQueue& measurementQueue, int64_t connections, int64_t udpPortBase,
    base::Duration receiveTimeout = kUDPReceiveTimeout);

// NewUDPListeners, then Start.
base::Result<std::unique_ptr<UDPListeners>> SetupUDPListeners(
    std::stop_token mainStop, base::TaskGroup& mainGroup, std::stop_token udpStop,
    base::TaskGroup& udpGroup, MeasurementQueue& measurementQueue, int64_t connections,
    int64_t udpPortBase, base::Duration receiveTimeout = kUDPReceiveTimeout);

// The task that moves the datagrams of connection `connectionId` from its
// connection queue onto the measurement queue until `stop`.
void forwarder(std::stop_token stop, int64_t connectionId, udp_listener::DatagramQueue& connectionQueue,
               MeasurementQueue& measurementQueue);

}  // namespace measurements
