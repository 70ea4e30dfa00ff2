// Message: one outgoing AMQP 1.0 message as MessageBuilder makes it.
//
// Wraps a proton::message and records which sections a setter touched, so
// that Build can refuse a message without properties and the wire carries
// only the sections that were set; it may carry its encoded bytes. A
// Message belongs to one task at a time;
// it is moved into SendWithOpts and not shared.
#pragma once

#include <span>
#include <vector>

#include <proton/message.hpp>

#include "libs/base/error.h"

namespace kxamqp {

struct Message {
  proton::message amqp;
  // The message as encoded, when whoever made it has the bytes already (a
  // message read back from a store): they are sent as they are, and `amqp`
  // may be left empty (DecodeEncoded fills it for whoever reads it). Empty:
  // `amqp` is the message and is encoded at the send. Whoever changes the
  // message decodes it first and then clears this.
  std::vector<char> encoded;
  bool hasHeader = false;
  bool hasProperties = false;
  bool hasSubject = false;
  bool hasCreationTime = false;
  bool hasBody = false;
};

// A message of `message`'s encoded bytes and section flags only, its
// proton::message left empty: what a send of bytes that are also kept
// needs, without a copy of a message of a thousand fields.
Message BytesOf(const Message& message);

// Whether `bytes` parse as AMQP data from end to end (the sections of an
// encoded message), without building a proton::message: a fraction of the
// cost of a decode, for a message that is sent as it is.
base::Status CheckEncoded(std::span<const char> bytes);
// Fills `message.amqp` from `message.encoded`, when that is set; fails for
// bytes that CheckEncoded refuses.
base::Status DecodeEncoded(Message& message);

}  // namespace kxamqp
