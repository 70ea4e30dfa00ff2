// The compact form of a decoded message (tmx_tap --compact): one short line
// instead of the JSON record, for watching a running service.
//
//   <address> <type> #<sequence> <created> [<enumeration>] name=value ... [+<n>]
//
// The values are those of the measurements or counters list (named by the
// enumeration file when the tap knows it, else #0, #1, ...), or for events
// and open events the body's own entries. By default the first few values
// are shown and "+<n>" counts those left out; with `fields` set, exactly the
// named values that the message has, in that order. Enum values show their
// state name, lists their length ("[3]"), long texts are cut. Problems a
// --check run attached to the record follow as "  !check: ...".
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tmx_tap/decode.h"

namespace tap {

struct CompactOptions {
  std::vector<std::string> fields;  // empty: the first `maxValues`
  size_t maxValues = 5;
};

std::string CompactLine(const Decoded& decoded, const CompactOptions& options);

// "Speed,TrainMode" -> {"Speed", "TrainMode"}; empty names are dropped.
std::vector<std::string> SplitFieldList(const std::string& list);

}  // namespace tap
