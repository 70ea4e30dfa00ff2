// Parse and Validate: decoding one enumeration file strictly from YAML and
// checking its header.
//
// The decoder is strict: a key the record does not declare, a key given twice
// in one mapping, or a value of the wrong shape (a text where a list is
// expected, an enum value that is not an integer) fails the whole document.
// Scalars decoded into text fields keep their written text (version: 1.0 reads
// as "1.0"); metadata values keep their YAML type. Nesting depth and the
// number of decoded nodes are bounded so that aliases cannot blow up a small
// document.
//
// Pure functions; safe to call from any thread. Nothing here throws.
#pragma once

#include <istream>
#include <string_view>

#include "libs/base/error.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"

namespace enumeration_files {

// Reads the whole stream (a read error is returned as it is) and decodes it.
// A decoding failure reads "unmarshalling error: <reason>".
base::Result<EnumerationV1> Parse(std::istream& reader);
// The same for bytes already in memory.
base::Result<EnumerationV1> Parse(std::string_view document);

// The first failure of, in this order:
//   "validation failure, only version 1.0.0 is supported"
//   "validation failure, identifier missing"
//   "validation failure, rollingstock missing"
//   "validation failure, version metadata missing"
// Fields are not inspected: field problems surface when a payload is built.
base::Status Validate(const EnumerationV1& enumeration);

}  // namespace enumeration_files
