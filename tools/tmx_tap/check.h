// SequenceCheck: follows the "sequence" numbers of received messages, key by
// key (see Decoded::sequenceKey), and counts what a --check run reports.
//
// Each key's numbers must rise by exactly one. A number that skips ahead is
// a gap (messages lost or failed on the service's side), one that does not
// rise is a repeat. A 1 after a higher number is a restart of the service,
// which starts every sequence at 1 again; it is counted but is no fault.
//
// Not thread-safe: one checker belongs to the receiving thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
  // Records one message; returns the problems it shows (empty when none),
  // each prefixed with nothing: the caller adds the message's context.
  std::vector<std::string> Observe(const std::string& key, std::optional<int64_t> sequence,
                                   const std::vector<std::string>& findings);

  const CheckCounts& Counts() const { return counts_; }
  // One line: "<n> messages, <g> gaps (<m> missing), <r> repeats, <o> other findings, <s>
  // restarts".
  std::string Summary() const;

 private:
  std::map<std::string, int64_t> last_;
  CheckCounts counts_;
};

}  // namespace tap
