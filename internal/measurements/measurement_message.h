// MeasurementMessage: one received measurement datagram on its way from a
// connection's forwarder to the measurement handler, and the bounded queue
// that carries it.
//
// A message owns its bytes; it is moved through the queue, never shared.
// The queue is thread-safe (base::BoundedQueue).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/base/queue.h"
#include "libs/udp_listener/udp_listener.h"

namespace measurements {

struct MeasurementMessage {
  int64_t ConnectionId = 0;
  udp_listener::Datagram Msg;
  int64_t Length = 0;  // the byte count of Msg
};

using MeasurementQueue = base::BoundedQueue<MeasurementMessage>;

// The capacity the service gives the measurement queue.
inline constexpr size_t kMeasurementQueueCapacity = 10;

}  // namespace measurements
