// Decoding a configuration tree into a record, with the loose conversions
// that let every value also come from an environment variable: integers and
// booleans from text; durations with units from text, nanoseconds from a bare
// YAML integer. A value that cannot be converted is an error naming the key
// path and where the value came from. Values of keys that hold secrets are
// never quoted in errors.
//
//   config::Decoder d;
//   d.Int(root, "http_port", cfg.HttpPort);
//   if (const Node* amqp = d.Section(root, "amqp")) d.String(*amqp, "url", cfg.Amqp.Url);
//   return d.Finish();
//
// A key that is absent or null leaves its field untouched (so pre-filled
// defaults survive). Every key looked up is marked as used, so that the keys
// no decoder asked for can be listed afterwards (UnknownKeys in loader.h):
// the known keys are exactly the ones the record's decoder reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/config/tree.h"

namespace config {

class Decoder {
 public:
  // The child map of `key`, or nullptr when absent or null; an error when it
  // is not a map.
  const Node* Section(const Node& parent, std::string_view key);
  const Node* List(const Node& parent, std::string_view key);

  void String(const Node& parent, std::string_view key, std::string& out);
  void Int(const Node& parent, std::string_view key, int64_t& out);
  void Int(const Node& parent, std::string_view key, std::optional<int64_t>& out);
  void Bool(const Node& parent, std::string_view key, bool& out);
  void Duration(const Node& parent, std::string_view key, base::Duration& out);
  void OptionalString(const Node& parent, std::string_view key, std::optional<std::string>& out);
  void StringMap(const Node& parent, std::string_view key, std::map<std::string, std::string>& out);

  // Decodes one list element of `list` with the path "key[i]".
  struct Scope {
    Decoder& d;
    std::string saved;
    ~Scope() { d.path_ = saved; }
  };
  Scope Enter(std::string_view key);

  // All errors so far, joined; ok when none.
  base::Status Finish();

  // The conversion rules, exposed for other records that take loose values.
  static std::optional<int64_t> ParseInt(std::string_view text);
  static std::optional<bool> ParseBool(std::string_view text);

 private:
  const Node* Lookup(const Node& parent, std::string_view key);
  std::string PathOf(std::string_view key) const;
  void Fail(std::string_view key, const Node& n, std::string_view want, bool show_value = true);

  std::string path_;
  std::vector<base::Error> errors_;
};

}  // namespace config
