#include "tools/tmx_tap/check.h"

#include <fmt/format.h>

namespace tap {

std::vector<std::string> SequenceCheck::Observe(const std::string& key,
                                                std::optional<int64_t> sequence,
                                                const std::vector<std::string>& findings) {
  ++counts_.messages;
  std::vector<std::string> problems = findings;
  counts_.other += findings.size();
  if (!sequence) return problems;
  auto [it, first] = last_.try_emplace(key, *sequence);
  if (first) return problems;
  const int64_t previous = it->second;
  it->second = *sequence;
  if (*sequence == previous + 1) return problems;
  if (*sequence == 1) {
    ++counts_.restarts;
  } else if (*sequence > previous + 1) {
    ++counts_.gaps;
    counts_.missing += static_cast<uint64_t>(*sequence - previous - 1);
    problems.push_back(fmt::format("sequence gap: {} after {}", *sequence, previous));
  } else {
    ++counts_.repeats;
    problems.push_back(fmt::format("sequence repeat: {} after {}", *sequence, previous));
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
