// The layered configuration loader.
//
// A record is filled from four layers, each replacing the leaves of the ones
// before: the record's own pre-filled defaults; YAML files in order; the
// environment variables "<PREFIX>__A__B" (prefix upper-cased, rest
// lower-cased, "__" becoming "."); and a table of custom environment
// variables mapped to key paths. The record type provides
//   base::Status DecodeConfig(const config::Node& root, R& record);
// (found by argument-dependent lookup) that decodes the merged tree with a
// config::Decoder and leaves untouched whatever no layer names.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/config/decode.h"
#include "libs/config/tree.h"

namespace config {

// Where configuration files are read from; the operating system when absent.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
};

// Environment variable name -> key path ("AMQP_URL" -> "amqp.url").
using EnvMapping = std::map<std::string, std::string>;

// Builds the merged tree of the four layers (the defaults excepted: they are
// the record itself). A path that is a directory fails with "read <path>: is
// a directory".
base::Result<Node> LoadTree(std::string_view prefix, const FileSystem* fs,
                            const std::vector<std::string>& paths, const EnvMapping* custom_env);

// A key of a file or a prefixed environment variable that the record's
// decoder never looked up: a typo, or a key of another version.
struct UnknownKey {
  std::string path;    // "amqp.urll", "logging.log_files[0].level"
  std::string origin;  // "line 3 of f.yml" or "environment variable X"
  // "unknown configuration key \"amqp.urll\" (line 3 of f.yml)"
  std::string Text() const;
};

// The keys of a decoded tree that no decoder looked up, in document order;
// nothing below an unknown key is listed.
std::vector<UnknownKey> UnknownKeys(const Node& root);

// A duration key written as a bare number, which is read as nanoseconds and
// is most likely meant in another unit.
struct BareDuration {
  std::string path;    // "amqp.send_timeout"
  std::string origin;  // "line 3 of f.yml"
  std::string value;   // "5"
  // "duration key \"amqp.send_timeout\" (line 3 of f.yml) is the bare number 5,
  // read as 5ns: give a unit (5s, 5ms)"
  std::string Text() const;
};

// The duration keys of a decoded tree written as bare numbers, in document order.
std::vector<BareDuration> BareDurations(const Node& root);

// Fills `record`; with `unknown`, also lists the unknown keys (even when
// decoding fails, as long as the tree could be built).
template <typename R>
base::Status LoadIntoMultiple(R& record, std::string_view prefix, const FileSystem* fs,
                              const std::vector<std::string>& paths, const EnvMapping* custom_env,
                              std::vector<UnknownKey>* unknown = nullptr) {
  auto tree = LoadTree(prefix, fs, paths, custom_env);
  if (!tree) return base::Fail(tree.error());
  base::Status decoded = DecodeConfig(*tree, record);
  if (unknown) *unknown = UnknownKeys(*tree);
  return decoded;
}

template <typename R>
base::Status LoadInto(R& record, std::string_view prefix, const std::string& path,
                      const EnvMapping* custom_env, std::vector<UnknownKey>* unknown = nullptr) {
  return LoadIntoMultiple(record, prefix, nullptr, {path}, custom_env, unknown);
}

// Parses the command line (arguments after the program name) for the option
// "config", whose default is "/etc/tavi/<service>.yml". Accepts -config x,
// -config=x, --config x and --config=x. Prints the usage to standard error
// and exits with status 0 for -h/-help, with status 2 for an unknown option
// or a missing value.
std::string getConfigFilePathFromFlag(std::string_view service_name,
                                      std::span<const std::string> args);

template <typename R>
base::Status LoadIntoForService(R& record, std::string_view service_name,
                                const EnvMapping* custom_env, std::span<const std::string> args) {
  return LoadInto(record, service_name, getConfigFilePathFromFlag(service_name, args), custom_env);
}

}  // namespace config
