// Message: one outgoing AMQP 1.0 message as MessageBuilder makes it.
//
// Wraps a proton::message and records which sections a setter touched, so
// that Build can refuse a message without properties and the wire carries
// only the sections that were set. A Message belongs to one task at a time;
// it is moved into SendWithOpts and not shared.
#pragma once

#include <proton/message.hpp>

namespace kxamqp {

struct Message {
  proton::message amqp;
  bool hasHeader = false;
  bool hasProperties = false;
  bool hasSubject = false;
  bool hasCreationTime = false;
  bool hasBody = false;
};

}  // namespace kxamqp
