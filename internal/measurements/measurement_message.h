// MeasurementMessage: one measurement datagram with the id of the connection
// it came in on, in a form that owns its bytes (for callers that keep or
// build frames; the intake itself hands the handler a view of its buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace measurements {

struct MeasurementMessage {
  int64_t ConnectionId = 0;
  std::vector<uint8_t> Msg;
  int64_t Length = 0;  // the byte count of Msg
};

}  // namespace measurements
