// MeasurementsHandler: the measurement handler as the specification updater
// sees it: a decoder can be installed or removed while frames are decoded.
//
// Implementations are thread-safe: UpdateSignalDecoder and IsDecoderReady
// may be called from any task while the handler's own tasks run.
#pragma once

#include <memory>
#include <stop_token>

#include "internal/vendor/signal_decoder.h"
#include "libs/base/stop_scope.h"

namespace measurements {

class MeasurementsHandler {
 public:
  virtual ~MeasurementsHandler() = default;

  // True while a decoder is installed.
  virtual bool IsDecoderReady() = 0;
  // Starts the handler's tasks in `group`; they end when `stop` is requested.
  virtual void Start(std::stop_token stop, base::TaskGroup& group) = 0;
  // Installs `decoder`; null removes the current one (the handler is then
  // not ready and drops every frame).
  virtual void UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) = 0;
};

}  // namespace measurements
