// Decoding of received tmx messages into one JSON object each, for the
// shore-side tap.
//
// A Decoder knows the enumeration files (by their header identifier) and
// turns a proton::message into the printed record: address, sequence,
// creation time, designation, message type and the body, where the value
// lists of measurements and counters are named field by field (bitfields
// unpacked into their subfields, enum values with their state names, values
// beyond the file's fields kept under "_unknown"). Along the way it notes
// what a --check run reports: a list whose length differs from the file's
// field count, a value whose AMQP type differs from the field's type, an
// enum value the file does not declare.
//
// A Decoder is immutable after construction; Decode is safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <proton/message.hpp>
#include <proton/value.hpp>

#include "libs/base/error.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"

namespace tap {

struct Decoded {  // NOLINT(bugprone-exception-escape): its implicit members throw only
                  // std::bad_alloc
  nlohmann::ordered_json record;
  // Where the sequence number is counted: the address, plus the message
  // type for events and open events (which share an address but count
  // apart), plus the enumeration for measurements and counters (a counters
  // document sends one message per file, all with the same number), plus
  // the train ("designation") when the message names one, for addresses
  // that several trains share.
  std::string sequenceKey;
  std::optional<int64_t> sequence;
  // The creation time, milliseconds since the epoch (0 when none): with the
  // key and the sequence it tells one message from another.
  int64_t createdMillis = 0;
  std::vector<std::string> findings;  // problems in this message alone
};

class Decoder {
 public:
  // Enumeration files by their header identifier.
  explicit Decoder(std::map<std::string, enumeration_files::EnumerationV1> enumerations);

  // `linkAddress` names the message when it carries no "to" property.
  Decoded Decode(const proton::message& message, const std::string& linkAddress) const;

  size_t EnumerationCount() const { return enumerations_.size(); }

 private:
  std::map<std::string, enumeration_files::EnumerationV1> enumerations_;
};

// Every *.yaml and *.yml file of `dir`, parsed and validated strictly;
// the first file that fails fails the whole load ("<path>: <reason>").
base::Result<std::map<std::string, enumeration_files::EnumerationV1>> LoadEnumerationDirectory(
    const std::string& dir);

// Any AMQP value as JSON: numbers as numbers, text and symbols as strings,
// timestamps as UTC text with milliseconds, binary as lower-case hex, maps
// with their keys as text.
nlohmann::ordered_json ToJson(const proton::value& value);

// The AMQP type names that a field's value may arrive in: its own primitive
// name; "ubyte" for bitfields; "ubyte" or "ulong" for "enum" (a number
// posted as text becomes a ulong). Empty when the type has no check.
std::vector<std::string> AcceptedAmqpTypes(const enumeration_files::Field& field);

}  // namespace tap
