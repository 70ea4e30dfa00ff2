/*
 * Builds one configuration tree from YAML files and environment variables, and reports on that
 * tree after decoding. LoadTree merges the files in order, then sets the prefixed variables and
 * last the custom ones, so a later source replaces an earlier one. UnknownKeys and BareDurations
 * depend on the marks a Decoder leaves on the nodes, so they are useful only after the tree was
 * decoded. getConfigFilePathFromFlag stands apart: it picks the file path from the command line
 * and ends the process on a help request or bad usage.
 */
#include "libs/config/loader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace config {
namespace {

base::Result<std::string> ReadOsFile(const std::string& path) {
  // A directory opens as a stream that reads as empty: it would pass as an
  // empty file.
  std::error_code ec;
  // The error_code form does not throw. For a path that does not exist it returns false, and the
  // open below then reports the reason.
  if (std::filesystem::is_directory(path, ec)) {
    return base::Fail(fmt::format("read {}: is a directory", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, base::ErrnoText(errno)));
  return buf.str();
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again: "a__b__c"
  // becomes "a.b.c". `from` must not be empty, as an empty text is found at every position and the
  // loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

[[noreturn]] void Usage(std::string_view service, const std::string& default_path, int status,
                        const std::string& problem) {
  std::string text;
  if (!problem.empty()) text += problem + "\n";
  text += fmt::format(
      "Usage of {}:\n  -config string\n    \tpath to the configuration file (default \"{}\")\n",
      service, default_path);
  std::cerr << text << std::flush;
  std::exit(status);  // NOLINT(concurrency-mt-unsafe): flags are parsed before any thread starts
}

}  // namespace

base::Result<Node> LoadTree(std::string_view prefix, const FileSystem* fs,
                            const std::vector<std::string>& paths, const EnvMapping* custom_env) {
  Node root;
  root.type = Node::Type::kMap;

  // Files: a failing file does not stop the others; only when none loaded
  // are the failures returned.
  std::vector<base::Error> failures;
  bool loaded = false;
  for (const std::string& path : paths) {
    auto text = fs ? fs->ReadFile(path) : ReadOsFile(path);
    if (!text) {
      failures.push_back(text.error());
      continue;
    }
    auto tree = ParseYaml(*text, path);
    if (!tree) {
      failures.push_back(tree.error());
      continue;
    }
    // An empty document is null: it adds nothing but still counts as loaded. A list or a bare
    // scalar at the top is a failure.
    if (tree->type == Node::Type::kMap) {
      Merge(root, std::move(*tree));
    } else if (!tree->IsNull()) {
      failures.push_back(base::Error::New(fmt::format("{}: the document is not a mapping", path)));
      continue;
    }
    loaded = true;
  }
  // With no paths at all both conditions are unmet, and the tree is built from the environment
  // alone.
  if (!loaded && !failures.empty()) return base::Fail(base::Join(std::move(failures)));

  // Prefixed environment variables, then the custom table.
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (!prefix.empty()) {
    const std::string env_prefix = Upper(prefix) + "__";
    for (const auto& [name, value] : env) {
      // The comparison is case-sensitive, and a name that is nothing but the prefix is skipped
      // because it would give an empty path.
      if (!name.starts_with(env_prefix) || name.size() == env_prefix.size()) continue;
      // For the prefix "svc", SVC__AMQP__SEND_TIMEOUT becomes "amqp.send_timeout": a single
      // underscore stays part of the key.
      std::string path = ReplaceAll(Lower(name.substr(env_prefix.size())), "__", ".");
      SetPath(root, path, value, "environment variable " + name);
    }
  }
  // A second pass over the same variables, so that a custom name wins over a prefixed one for the
  // same path whatever their order in the environment.
  if (custom_env) {
    for (const auto& [name, value] : env) {
      auto it = custom_env->find(name);
      if (it == custom_env->end()) continue;
      SetPath(root, it->second, value, "environment variable " + name);
    }
  }
  return root;
}

std::string UnknownKey::Text() const {
  return fmt::format("unknown configuration key \"{}\" ({})", path, origin);
}

namespace {

void CollectUnknown(const Node& n, const std::string& path, std::vector<UnknownKey>& out) {
  if (n.type == Node::Type::kMap) {
    for (const auto& [k, v] : n.map) {
      std::string child = path.empty() ? k : fmt::format("{}.{}", path, k);
      // Stops at the topmost unused key; descending would repeat the same mistake for each key
      // below it.
      if (!v.used) {
        out.push_back(UnknownKey{std::move(child), v.origin});
      } else {
        CollectUnknown(v, child, out);
      }
    }
  } else if (n.type == Node::Type::kList) {
    for (size_t i = 0; i < n.list.size(); ++i) {
      // List elements have no key to look up, so their own mark is not tested; only mappings
      // inside them can hold unknown keys.
      CollectUnknown(n.list[i], fmt::format("{}[{}]", path, i), out);
    }
  }
}

void CollectBare(const Node& n, const std::string& path, std::vector<BareDuration>& out) {
  // The mark is set by Decoder::Duration, so an integer such as a port number is not listed.
  if (n.type == Node::Type::kScalar && n.bareDuration) {
    out.push_back(BareDuration{path, n.origin, n.scalar});
  } else if (n.type == Node::Type::kMap) {
    for (const auto& [k, v] : n.map) {
      CollectBare(v, path.empty() ? k : fmt::format("{}.{}", path, k), out);
    }
  } else if (n.type == Node::Type::kList) {
    for (size_t i = 0; i < n.list.size(); ++i) {
      CollectBare(n.list[i], fmt::format("{}[{}]", path, i), out);
    }
  }
}

}  // namespace

std::string BareDuration::Text() const {
  return fmt::format(
      "duration key \"{}\" ({}) is the bare number {}, read as {}ns: give a unit (such as {}s "
      "or {}ms)",
      path, origin, value, value, value, value);
}

std::vector<BareDuration> BareDurations(const Node& root) {
  std::vector<BareDuration> out;
  CollectBare(root, "", out);
  return out;
}

std::vector<UnknownKey> UnknownKeys(const Node& root) {
  std::vector<UnknownKey> out;
  CollectUnknown(root, "", out);
  return out;
}

std::string getConfigFilePathFromFlag(std::string_view service_name,
                                      std::span<const std::string> args) {
  const std::string default_path = fmt::format("/etc/tavi/{}.{}", service_name, "yml");
  std::string path = default_path;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a non-option too, which also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    // Must come before the dashes are removed, or "--" would leave an empty name and be reported
    // as bad syntax.
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Usage(service_name, default_path, 2, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // The value is taken before `name` is cut at the "=". "-config=" gives an empty value, which
      // is still a value, so the next argument is not consumed.
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") Usage(service_name, default_path, 0, "");
    if (name != "config") {
      Usage(service_name, default_path, 2, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        Usage(service_name, default_path, 2, fmt::format("flag needs an argument: -{}", name));
      }
      // Takes the next argument whatever it looks like, even with a leading dash, and moves past
      // it.
      value = args[++i];
    }
    // Parsing goes on, so the last -config wins.
    path = *value;
  }
  return path;
}

}  // namespace config
