// Conversion between the system's dynamic base::Value and Proton's AMQP
// values, in one place, with the exact AMQP wire type per kind:
//
//   bool → boolean, uint8/16/32/64 → ubyte/ushort/uint/ulong,
//   int8/16/32/64 → byte/short/int/long, float → float, double → double,
//   text → string, bytes → binary, Uuid → uuid, List → list,
//   Map and StringMap → map (StringMap keys as strings), empty → null.
//
// Lists are AMQP lists (never arrays). Pure functions; thread-safe.
#pragma once

#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include "libs/base/error.h"
#include "libs/base/value.h"

namespace kxamqp {

proton::value ToProtonValue(const base::Value& value);

// A scalar kind as a Proton scalar (application properties take only
// those); lists and maps are not scalars and fail.
base::Result<proton::scalar> ToProtonScalar(const base::Value& value);

// The reverse, for receivers and tests: fails for AMQP types that have no
// kind of their own (symbol, char, timestamp, decimals, arrays, described).
base::Result<base::Value> FromProtonValue(const proton::value& value);

}  // namespace kxamqp
