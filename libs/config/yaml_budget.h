// YamlBudget: the bounds on a decoded YAML document.
//
// Aliases let a few hundred bytes describe a tree of billions of nodes, and a
// cyclic alias (&a [*a]) one of unbounded depth. A decoder that walks a parsed
// document counts every node it visits with Enter and gives up at the first
// refusal, long before memory or the stack run out. Every YAML reader of the
// service (the configuration file, the enumeration files) uses the same
// bounds. One budget per decoding; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace config {

class YamlBudget {
 public:
  // Deep enough for any real document (enumeration bitfields nest one
  // level); shallow enough that a cyclic alias ends long before the stack.
  static constexpr int kMaxDepth = 64;
  // A real file with thousands of fields stays far below this.
  static constexpr size_t kMaxNodes = 200'000;

  // Counts one node at `depth`; the reason when the document is over budget.
  std::optional<std::string_view> Enter(int depth) {
    if (depth > kMaxDepth) return "document nested too deeply";
    if (++nodes_ > kMaxNodes) return "document too large";
    return std::nullopt;
  }

  size_t nodes() const { return nodes_; }

 private:
  size_t nodes_ = 0;
};

}  // namespace config
