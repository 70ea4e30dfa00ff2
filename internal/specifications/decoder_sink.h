// DecoderSink: where the specification updater installs the measurement
// decoder it builds. The updater owns this view; whoever decodes frames
// implements it.
//
// Implementations are thread-safe: UpdateSignalDecoder may be called from
// any task while frames are being decoded.
#pragma once

#include <memory>

#include "internal/vendor/signal_decoder.h"

namespace specifications {

class DecoderSink {
 public:
  virtual ~DecoderSink() = default;

  // Installs `decoder`; null removes the current one (the sink then drops
  // every frame until another decoder comes).
  virtual void UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) = 0;
};

}  // namespace specifications
