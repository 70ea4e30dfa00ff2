// The envelope every outgoing tmx message shares: to and subject (both the
// address), creation time, ttl, priority and the application properties
// "x-generated-by", "sequence" and "designation". Callers add what differs
// (durability, "tmx-message-type", the payload) and Build.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "libs/kxamqp/message_builder.h"

namespace builders {

kxamqp::MessageBuilder NewEnvelope(const std::string& address,
                                   std::chrono::system_clock::time_point created,
                                   std::chrono::milliseconds ttl, int64_t sequence,
                                   const std::string& rollingStockNumber);

}  // namespace builders
