// SequenceCheck: follows the "sequence" numbers of received messages, key by
// key (see Decoded::sequenceKey: train, address, kind and, for measurements
// and counters, the enumeration), and counts what a --check run reports.
//
// A message is the same message as another when it has the same key,
// sequence number and creation time: that is a repeat (the service sent it
// again, or the broker delivered it twice), and the shore drops it. Within
// one run of the service each key's numbers rise by exactly one; a number
// that skips ahead is a gap (messages lost or failed on the service's side).
// A number that does not rise, on a message not seen before (a new creation
// time), starts a new run: the service restarted and counts from 1 again.
// A restart is counted but is no fault; a new run that starts above 1 has
// lost its first messages (a gap).
//
// The messages seen are kept per key, the last kSeenPerKey of them, to find
// repeats. Not thread-safe: one checker belongs to the receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tap {

struct CheckCounts {
  uint64_t messages = 0;
  uint64_t gaps = 0;     // occurrences, not missing numbers
  uint64_t missing = 0;  // numbers skipped by all gaps together
  uint64_t repeats = 0;
  uint64_t restarts = 0;
  uint64_t other = 0;  // findings in single messages (length, type, enum, shape)
  bool Clean() const { return gaps == 0 && repeats == 0 && other == 0; }
};

class SequenceCheck {
 public:
  // The messages per key remembered for finding repeats.
  static constexpr size_t kSeenPerKey = size_t{1} << 16;

  // Records one message (its creation time in milliseconds since the epoch);
  // returns the problems it shows (empty when none), each prefixed with
  // nothing: the caller adds the message's context.
  std::vector<std::string> Observe(const std::string& key, std::optional<int64_t> sequence,
                                   int64_t createdMillis, const std::vector<std::string>& findings);

  const CheckCounts& Counts() const { return counts_; }
  // One line: "<n> messages, <g> gaps (<m> missing), <r> repeats, <o> other findings, <s>
  // restarts".
  std::string Summary() const;

 private:
  using Identity = std::pair<int64_t, int64_t>;  // sequence, creation time
  struct KeyState {
    int64_t last = 0;  // the highest number of the current run
    std::set<Identity> seen;
    std::deque<Identity> order;  // of `seen`, oldest first
  };
  // Remembers `identity`; false when it was seen before.
  static bool remember(KeyState& state, Identity identity);

  std::map<std::string, KeyState> keys_;
  CheckCounts counts_;
};

}  // namespace tap
