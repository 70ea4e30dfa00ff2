#include "libs/config/tree.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "libs/config/yaml_budget.h"

namespace config {
namespace {

std::string Where(const YAML::Mark& mark, const std::string& source) {
  return fmt::format("line {} of {}", mark.line + 1, source);
}

// Walks the parsed document without copying anything and refuses it when it
// is over budget. Aliases share their nodes in yaml-cpp's graph, so this is
// cheap even for a document that would expand into billions of nodes.
base::Status CheckBudget(const YAML::Node& y, const std::string& source, int depth,
                         YamlBudget& budget) {
  if (auto why = budget.Enter(depth)) {
    return base::Fail(fmt::format("{}: line {}: {}", source, y.Mark().line + 1, *why));
  }
  if (y.IsSequence()) {
    for (const auto& item : y) {
      if (auto s = CheckBudget(item, source, depth + 1, budget); !s) return s;
    }
  } else if (y.IsMap()) {
    for (const auto& kv : y) {
      if (auto s = CheckBudget(kv.first, source, depth + 1, budget); !s) return s;
      if (auto s = CheckBudget(kv.second, source, depth + 1, budget); !s) return s;
    }
  }
  return {};
}

// Copies a document that passed CheckBudget. A map's values take the line of
// their key, where a reader looks for them.
base::Result<Node> Convert(const YAML::Node& y, const std::string& source, const YAML::Mark& at) {
  Node n;
  n.origin = Where(at, source);
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: n.type = Node::Type::kNull; return n;
    case YAML::NodeType::Scalar:
      n.type = Node::Type::kScalar;
      n.scalar = y.Scalar();
      n.plain = y.Tag() != "!";  // "!" marks a quoted scalar
      return n;
    case YAML::NodeType::Sequence:
      n.type = Node::Type::kList;
      n.list.reserve(y.size());
      for (const auto& item : y) {
        auto child = Convert(item, source, item.Mark());
        if (!child) return child;
        n.list.push_back(std::move(*child));
      }
      return n;
    case YAML::NodeType::Map:
      n.type = Node::Type::kMap;
      for (const auto& kv : y) {
        if (!kv.first.IsScalar()) {
          return base::Fail(
              fmt::format("{}: a key must be a scalar", Where(kv.first.Mark(), source)));
        }
        const std::string& key = kv.first.Scalar();
        if (n.Find(key)) {
          return base::Fail(
              fmt::format("duplicate key \"{}\" at {}", key, Where(kv.first.Mark(), source)));
        }
        auto child = Convert(kv.second, source, kv.first.Mark());
        if (!child) return child;
        n.map.emplace_back(key, std::move(*child));
      }
      return n;
  }
  return n;
}

}  // namespace

const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node& Node::FindOrAdd(const std::string& key) {
  for (auto& [k, v] : map) {
    if (k == key) return v;
  }
  map.emplace_back(key, Node{});
  return map.back().second;
}

base::Result<Node> ParseYaml(std::string_view text, const std::string& source_name) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YamlBudget budget;
    if (auto s = CheckBudget(root, source_name, 0, budget); !s) return base::Fail(s.error());
    return Convert(root, source_name, root.Mark());
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("{}: yaml: line {}: {}", source_name, e.mark.line + 1, e.msg));
  }
}

void Merge(Node& lower, Node upper) {
  if (lower.type == Node::Type::kMap && upper.type == Node::Type::kMap) {
    for (auto& [k, v] : upper.map) Merge(lower.FindOrAdd(k), std::move(v));
    return;
  }
  lower = std::move(upper);
}

void SetPath(Node& root, std::string_view path, std::string value, std::string origin) {
  Node* cur = &root;
  while (true) {
    if (cur->type != Node::Type::kMap) {
      // A map made for the variable: an unknown key names the variable.
      *cur = Node{};
      cur->type = Node::Type::kMap;
      cur->origin = origin;
    }
    size_t dot = path.find('.');
    Node& child = cur->FindOrAdd(std::string(path.substr(0, dot)));
    if (dot == std::string_view::npos) {
      child = Node{};
      child.type = Node::Type::kScalar;
      child.scalar = std::move(value);
      child.plain = false;  // environment values are always text
      child.origin = std::move(origin);
      return;
    }
    path.remove_prefix(dot + 1);
    cur = &child;
  }
}

}  // namespace config
