/*
 * Judges each message against the earlier ones with its key, adds to the totals and returns the
 * problems as text. Observe first asks remember whether the message is a repeat; only a new one
 * moves the key's last number and can count as a gap or a restart. Both work on the key's state,
 * so messages must come in the order of their arrival.
 */
#include "tools/tmx_tap/check.h"

#include <fmt/format.h>

namespace tap {

bool SequenceCheck::remember(KeyState& state, Identity identity) {
  if (!state.seen.insert(identity).second) return false;
  state.order.push_back(identity);
  // Set and deque hold the same identities, so the oldest has to leave both.
  if (state.order.size() > kSeenPerKey) {
    state.seen.erase(state.order.front());
    state.order.pop_front();
  }
  return true;
}

std::vector<std::string> SequenceCheck::Observe(const std::string& key,
                                                std::optional<int64_t> sequence,
                                                int64_t createdMillis,
                                                const std::vector<std::string>& findings) {
  ++counts_.messages;
  std::vector<std::string> problems = findings;
  counts_.other += findings.size();
  if (!sequence) return problems;
  auto [it, first] = keys_.try_emplace(key);
  KeyState& state = it->second;
  // Returns before `last` is touched, so 1, 2, 1 again, 3 shows no gap.
  if (!remember(state, {*sequence, createdMillis})) {
    ++counts_.repeats;
    problems.push_back(fmt::format("sequence repeat: {} seen before", *sequence));
    return problems;
  }
  const int64_t previous = state.last;
  state.last = *sequence;
  // A key's first message may carry any number.
  if (first || *sequence == previous + 1) return problems;
  if (*sequence > previous + 1) {
    ++counts_.gaps;
    // 4 after 1 misses 4 - 1 - 1 = 2 numbers.
    counts_.missing += static_cast<uint64_t>(*sequence - previous - 1);
    problems.push_back(fmt::format("sequence gap: {} after {}", *sequence, previous));
    return problems;
  }
  // Back to a lower number on a message not seen before: a new run.
  ++counts_.restarts;
  if (*sequence > 1) {
    ++counts_.gaps;
    counts_.missing += static_cast<uint64_t>(*sequence - 1);
    problems.push_back(fmt::format("sequence gap: a new run starts at {}", *sequence));
  }
  return problems;
}

std::string SequenceCheck::Summary() const {
  return fmt::format(
      "{} messages, {} gaps ({} missing), {} repeats, {} other findings, {} restarts",
      counts_.messages, counts_.gaps, counts_.missing, counts_.repeats, counts_.other,
      counts_.restarts);
}

}  // namespace tap
