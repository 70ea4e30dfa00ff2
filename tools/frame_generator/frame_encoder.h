// FrameEncoder: builds binary measurement frames for a measurement
// specification, the inverse of the signal decoder, for load generation and
// tests.
//
// Each connection's frame has exactly the length the decoder expects; every
// Frame_Version_Header_<i> signal carries the specification's version (read
// as a decimal number). The other signals carry, by the ValueModel, either a
// value derived from a running counter (load generation: every byte
// changes) or a plausible value that changes slowly: waves around a centre
// chosen by the signal's unit, counters that only rise, flags that toggle,
// and for the names listed in `choices` only those values (enum states).
// Immutable after construction; Encode is safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/vendor/documents.h"
#include "internal/vendor/signal_decoder.h"

namespace framegen {

struct ValueModel {
  bool plausible = false;
  // Signal name -> the only values it may take, e.g. an enum's states.
  std::map<std::string, std::vector<int64_t>> choices{};
};

class FrameEncoder {
 public:
  FrameEncoder(const vendor::Config& config, int64_t connections, ValueModel model = {});

  int64_t connections() const { return static_cast<int64_t>(layouts_.size()); }
  size_t frameLength(int64_t connectionId) const {
    return layouts_[static_cast<size_t>(connectionId)].length;
  }

  // The frame of `connectionId` for the running number `n` (written into
  // `out`, resized to the frame length). Plausible values change over about
  // 30 to 300 rounds.
  void Encode(int64_t connectionId, uint64_t n, std::vector<uint8_t>& out) const;

 private:
  struct Layout {
    size_t length = 0;
    std::vector<vendor::Signal> signals;
  };
  // The plausible value of signal `s` (the `index`-th of its frame) at round n.
  double plausibleValue(const vendor::Signal& s, size_t index, uint64_t n) const;

  std::vector<Layout> layouts_;
  uint64_t version_ = 0;
  ValueModel model_;
};

// A synthetic specification of `signalsPerConnection` signals on each of
// `connections` connections (a version signal first, then a mix of types in
// 4-byte slots), as XML text.
std::string SyntheticSpecification(int signalsPerConnection, int connections,
                                   const std::string& version);

}  // namespace framegen
