// MakeEnumerationList: one loaded enumeration file plus a value lookup become
// the ordered value list of a measurements or counters message, exactly one
// entry per field in file order.
//
// A field that cannot be converted costs only its own entry (left empty, sent
// as AMQP null); its error is collected and all collected errors come back
// joined, in field order, one line each. The caller decides whether to send
// (CountEnumeratedValues tells how many entries carry a value).
//
// A file whose list is built again and again is best prepared once
// (PreparedEnumeration); the values may then also be handed in by slot
// instead of looked up by name. Every way gives the same list, errors and
// log entries.
//
// No state of its own: safe on several tasks at once as long as the lookup is.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "libs/base/error.h"
#include "libs/base/value.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"
#include "libs/tmx_amqp/enumeration_files/prepared_enumeration.h"
#include "libs/tmx_amqp/enumeration_files/retrieve_value.h"

namespace enumeration_files {

struct EnumerationList {
  base::List Values;               // always one entry per field
  std::optional<base::Error> Err;  // the join of the fields' errors, if any
};

EnumerationList MakeEnumerationList(const EnumerationV1& definition,
                                    const RetrieveValue& retrieveValue);
// The same over a file prepared once (no per-call preparation).
EnumerationList MakeEnumerationList(const PreparedEnumeration& definition,
                                    const RetrieveValue& retrieveValue);
// The same with values handed in by slot instead of looked up by name:
// readSlot(s) gives the value of definition.SlotName(s), empty when none is
// known. It is called in field order, at most once per slot, and may be
// asked for fewer slots than there are (a bitfield's walk ends at its first
// empty subfield). A value of the kind its field accepts becomes the list
// entry as it is, moved, never copied.
using ReadSlot = std::function<base::Value(size_t slot)>;
EnumerationList MakeEnumerationList(const PreparedEnumeration& definition,
                                    const ReadSlot& readSlot);

// The number of entries that carry a value.
size_t CountEnumeratedValues(const base::List& list);

// A primitive field: looked up, then VerifyType.
base::Result<base::Value> handlePrimitiveType(const Field& field,
                                              const RetrieveValue& retrieveValue);
// An "enum" field: a uint8 passes as it is; text of 0..255 becomes a uint64;
// the declared states are not consulted.
base::Result<base::Value> handleEnum(const Field& field, const RetrieveValue& retrieveValue);

}  // namespace enumeration_files
