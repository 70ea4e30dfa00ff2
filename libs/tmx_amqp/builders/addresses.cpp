#include "libs/tmx_amqp/builders/addresses.h"

#include <fmt/format.h>

namespace builders {

std::string GetMeasurementsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/tavi/toshore/{}/tmx/measurements.v1", rollingStockNumber);
}

std::string GetCountersAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/tavi/toshore/{}/tmx/counters.v1", rollingStockNumber);
}

std::string GetEventsAddress(std::string_view rollingStockNumber) {
  return fmt::format("pubsub/tavi/toshore/{}/tmx/events.v1", rollingStockNumber);
}

uint16_t Designation(std::string_view rollingStockNumber) {
  // Whichever comes first decides: a character that is not a decimal digit
  // gives 0, a value beyond 65535 gives 65535.
  uint32_t value = 0;
  for (char c : rollingStockNumber) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return 65535;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace builders
