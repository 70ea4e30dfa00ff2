// Tree: the layered configuration before it is decoded into a record.
//
// Every node remembers where its value came from (file and line, or the
// environment variable), so that decode errors can name it. Maps keep their
// keys in order; merging replaces leaves and lists, and merges maps key by
// key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace config {

struct Node {
  enum class Type { kNull, kScalar, kMap, kList };
  Type type = Type::kNull;
  std::string scalar;
  bool plain = true;  // a scalar written without quotes (YAML) or not from text
  // A map's keys in order. Not a std::pair: clang rejects a pair of an
  // incomplete Node with GCC 12's library.
  struct Entry;
  std::vector<Entry> map;
  std::vector<Node> list;
  std::string origin;  // "line 3 of a.yml" or "environment variable X"
  // Set when a decoder looked the key of this node up; keys never looked up
  // are unknown (see UnknownKeys in loader.h).
  mutable bool used = false;
  // Set when a decoder read this scalar as a duration written as a bare
  // number (nanoseconds); see BareDurations in loader.h.
  mutable bool bareDuration = false;

  const Node* Find(std::string_view key) const;
  Node& FindOrAdd(const std::string& key);
  bool IsNull() const { return type == Type::kNull; }
};

struct Node::Entry {
  std::string first;  // the key
  Node second;
};

// Parses YAML text into a tree. Duplicate keys in one mapping, anchors that
// alias maps with merge keys aside, are an error naming the key and line.
base::Result<Node> ParseYaml(std::string_view text, const std::string& source_name);

// Merges `upper` over `lower`: maps key by key, anything else replaced.
void Merge(Node& lower, Node upper);

// Sets the text `value` at the dotted `path` ("amqp.url"), creating maps on
// the way and replacing whatever stood there.
void SetPath(Node& root, std::string_view path, std::string value, std::string origin);

}  // namespace config
