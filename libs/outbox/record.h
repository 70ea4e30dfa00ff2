// Record: an Outgoing message as the outbox keeps it on disk, and back.
//
// The AMQP message is kept as its encoded bytes (every section it was built
// with: header, properties with the creation time, application properties
// such as "sequence", body), beside the address and the sender link's
// options, so that a message sent from the outbox is the message its sender
// built. Plain values; not shared between tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/outbox/dispatcher.h"

namespace outbox {

struct Record {
  std::string address;
  std::string linkName;
  // The link's capabilities, one per line.
  std::string capabilities;
  int64_t sourceDurability = 0;
  int64_t targetDurability = 0;
  // Which sections the sender set (kxamqp::Message's has* flags).
  int64_t sections = 0;
  std::vector<char> body;  // the encoded AMQP message
  // Its kind's name (kind.h) and its own ttl in milliseconds (0: none).
  std::string kind;
  int64_t ttlMs = 0;
};

// How a stored message is read back.
enum class Decode {
  kFull,       // into Message::amqp; the bytes also in Message::encoded
  kCheckOnly,  // the bytes checked and kept in Message::encoded, amqp left
               // empty: for a message sent as it was stored
};

// Fails only when the message cannot be encoded. The kind and the ttl are
// read from `message.message.amqp`, so it must be whole (not bytes only).
base::Result<Record> ToRecord(const Outgoing& message);
// Fills the message's encoded bytes unless it has them already; fails only
// when it cannot be encoded.
base::Status EncodeOnce(Outgoing& message);
// Fails for bytes that are not an encoded AMQP message, and for link
// options out of their range; never throws.
base::Result<Outgoing> FromRecord(Record record, Decode decode = Decode::kFull);

}  // namespace outbox
