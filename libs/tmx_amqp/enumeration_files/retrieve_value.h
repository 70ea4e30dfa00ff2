// RetrieveValue: the lookup from a value name (measurement or counter signal
// name) to its current value, used while a payload list is built.
//
// An empty value with no error means "no value known for this name right now"
// and is not a failure. The lookup is called synchronously on the building
// task, once per primitive or enum field and once per bitfield subfield; it
// must be safe to call from that task.
#pragma once

#include <functional>
#include <string>

#include "libs/base/error.h"
#include "libs/base/value.h"

namespace enumeration_files {

using RetrieveValue = std::function<base::Result<base::Value>(const std::string& name)>;

}  // namespace enumeration_files
