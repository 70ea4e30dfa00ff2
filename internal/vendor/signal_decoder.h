// SignalDecoder: turns one binary measurement frame of one connection into
// its named, typed values, following a measurement specification.
//
// Built once per specification by NewSignalDecoder and never changed: the
// owner replaces the whole decoder when the specification changes. Each
// connection's signals live in an immutable SignalTable that decoded frames
// share, so decoding allocates one value block per frame and copies no
// names. Decode never reads outside the given frame; a signal that cannot be
// read (unknown type, negative offsets, too few bytes for its type, a range
// past the frame end) fails the frame.
//
// Thread-safe: Decode may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/vendor/documents.h"
#include "internal/vendor/measure_value.h"
#include "internal/vendor/signal_table.h"
#include "libs/base/error.h"

namespace vendor {

class SignalDecoder {
 public:
  // One table per connection id 0 to n - 1.
  const std::vector<std::shared_ptr<const SignalTable>>& Signals() const { return signals_; }
  const std::string& SpecVersion() const { return spec_version_; }
  size_t ConnectionCount() const { return signals_.size(); }

  // The frame length that connection `connectionId` must deliver: the end
  // of the byte range of its last signal in document order; 0 when it has
  // none or the id is out of range.
  int64_t calculatePacketSize(int64_t connectionId) const;

  // Decodes a frame of `length` bytes received on `connectionId`. Reads at
  // most rawData.size() bytes. An id outside 0 to n - 1 has no signals.
  base::Result<MeasureValues> Decode(int64_t connectionId, std::span<const uint8_t> rawData,
                                     size_t length) const;

 private:
  friend std::shared_ptr<const SignalDecoder> NewSignalDecoder(const std::vector<Signal>&, int64_t,
                                                               std::string);
  SignalDecoder() = default;
  std::vector<std::shared_ptr<const SignalTable>> signals_;
  std::string spec_version_;
};

// Builds a decoder for `signals` (a specification's list, in document order)
// with maxConnID connections (5 when 0 or negative); signals on other
// connections are left out with a warning. Never fails.
std::shared_ptr<const SignalDecoder> NewSignalDecoder(const std::vector<Signal>& signals,
                                                      int64_t maxConnID, std::string specVersion);

// Decodes one signal from its byte range `data` (the range starts at the
// signal's byte offset). Little-endian; BOOL takes the bit BitOffset of the
// first byte (8 or more gives false).
base::Result<base::Value> parseBytes(const Signal& signal, std::span<const uint8_t> data);

}  // namespace vendor
