// FrameEncoder: builds binary measurement frames for a measurement
// specification, the inverse of the signal decoder, for load generation and
// tests.
//
// Each connection's frame has exactly the length the decoder expects; every
// Frame_Version_Header_<i> signal carries the specification's version (read
// as a decimal number), every other signal a value derived from a running
// counter. Immutable after construction; Encode is safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/vendor/documents.h"
#include "internal/vendor/signal_decoder.h"

namespace framegen {

class FrameEncoder {
 public:
  FrameEncoder(const vendor::Config& config, int64_t connections);

  int64_t connections() const { return static_cast<int64_t>(layouts_.size()); }
  size_t frameLength(int64_t connectionId) const { return layouts_[static_cast<size_t>(connectionId)].length; }

  // The frame of `connectionId` for the running number `n` (written into
  // `out`, resized to the frame length).
  void Encode(int64_t connectionId, uint64_t n, std::vector<uint8_t>& out) const;

 private:
  struct Layout {
    size_t length = 0;
    std::vector<vendor::Signal> signals;
  };
  std::vector<Layout> layouts_;
  uint64_t version_ = 0;
};

// A synthetic specification of `signalsPerConnection` signals on each of
// `connections` connections (a version signal first, then a mix of types in
// 4-byte slots), as XML text.
std::string SyntheticSpecification(int signalsPerConnection, int connections, const std::string& version);

}  // namespace framegen
