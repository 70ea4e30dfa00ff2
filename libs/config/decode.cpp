/*
 * Turns nodes of a configuration tree into typed fields and collects the errors instead of
 * stopping at the first one. Each typed reader goes through Lookup, which marks the key as used
 * and treats a null value as absent, then checks the node's type and converts its text. A failed
 * conversion leaves the output as it was and adds an error whose key path is built from path_, the
 * prefix that Enter extends and Scope restores. Finish comes last and turns the collected errors
 * into one status.
 */
#include "libs/config/decode.h"

#include <charconv>

#include <fmt/format.h>

namespace config {
namespace {

bool IsSecretKey(std::string_view key) {
  return key == "secret" || key == "password" || key == "credential";
}

}  // namespace

std::optional<int64_t> Decoder::ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first: "+5" gives
  // 5.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // The whole text must be consumed: "12a" stops at the "a" and is refused. A number outside the
  // int64_t range sets ec, and a lone "+" leaves no digits.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return v;
}

std::optional<bool> Decoder::ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

std::string Decoder::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

Decoder::Scope Decoder::Enter(std::string_view key) {
  // The old path is saved before it is extended. The caller must keep the returned Scope in a
  // named variable, since its destructor puts the old path back.
  Scope s{*this, path_};
  path_ = PathOf(key);
  return s;
}

void Decoder::Fail(std::string_view key, const Node& n, std::string_view want, bool show_value) {
  std::string what;
  // Only scalar text is ever quoted. For a secret key the last branch reports the problem without
  // the value; mappings and lists are described by kind alone.
  if (n.type == Node::Type::kScalar && show_value && !IsSecretKey(key)) {
    what = fmt::format("\"{}\" is not {}", n.scalar, want);
  } else if (n.type == Node::Type::kMap) {
    what = fmt::format("a mapping is not {}", want);
  } else if (n.type == Node::Type::kList) {
    what = fmt::format("a list is not {}", want);
  } else {
    what = fmt::format("the value is not {}", want);
  }
  errors_.push_back(base::Error::New(
      fmt::format("cannot decode key \"{}\" ({}): {}", PathOf(key), n.origin, what)));
}

const Node* Decoder::Lookup(const Node& parent, std::string_view key) {
  if (parent.type != Node::Type::kMap) return nullptr;
  const Node* n = parent.Find(key);
  if (!n) return nullptr;
  // Marked before the null test and before any type check, so a key with a null or unsuitable
  // value still counts as known.
  n->used = true;
  if (n->IsNull()) return nullptr;
  return n;
}

const Node* Decoder::Section(const Node& parent, std::string_view key) {
  const Node* n = Lookup(parent, key);
  if (!n) return nullptr;
  if (n->type != Node::Type::kMap) {
    Fail(key, *n, "a mapping");
    return nullptr;
  }
  return n;
}

const Node* Decoder::List(const Node& parent, std::string_view key) {
  const Node* n = Lookup(parent, key);
  if (!n) return nullptr;
  if (n->type != Node::Type::kList) {
    Fail(key, *n, "a list");
    return nullptr;
  }
  return n;
}

void Decoder::String(const Node& parent, std::string_view key, std::string& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kScalar) return Fail(key, *n, "a text");
  out = n->scalar;
}

void Decoder::OptionalString(const Node& parent, std::string_view key,
                             std::optional<std::string>& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kScalar) return Fail(key, *n, "a text");
  out = n->scalar;
}

void Decoder::Int(const Node& parent, std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  // Goes through the optional overload so that an absent key and a failed conversion both leave
  // the default in `out`.
  Int(parent, key, v);
  if (v) out = *v;
}

void Decoder::Int(const Node& parent, std::string_view key, std::optional<int64_t>& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kScalar) return Fail(key, *n, "an integer");
  auto v = ParseInt(n->scalar);
  if (!v) return Fail(key, *n, "an integer");
  out = *v;
}

void Decoder::Bool(const Node& parent, std::string_view key, bool& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kScalar) return Fail(key, *n, "a boolean");
  auto v = ParseBool(n->scalar);
  if (!v) return Fail(key, *n, "a boolean");
  out = *v;
}

void Decoder::Duration(const Node& parent, std::string_view key, base::Duration& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kScalar) return Fail(key, *n, "a duration");
  // A bare YAML integer counts nanoseconds; text must carry units.
  if (n->plain) {
    // A plain scalar that is no integer, such as 5s, falls through to the unit parser. A quoted
    // "5" skips this branch and fails there for want of a unit.
    if (auto ns = ParseInt(n->scalar)) {
      // Recorded on the node so that BareDurations can find it when it walks the tree after
      // decoding.
      n->bareDuration = true;
      out = base::Duration(*ns);
      return;
    }
  }
  auto d = base::ParseDuration(n->scalar);
  if (!d) {
    errors_.push_back(base::Error::New(fmt::format("cannot decode key \"{}\" ({}): {}", PathOf(key),
                                                   n->origin, d.error().Text())));
    return;
  }
  out = *d;
}

void Decoder::StringMap(const Node& parent, std::string_view key,
                        std::map<std::string, std::string>& out) {
  const Node* n = Lookup(parent, key);
  if (!n) return;
  if (n->type != Node::Type::kMap) return Fail(key, *n, "a mapping");
  for (const auto& [k, v] : n->map) {
    v.used = true;  // a free-form mapping: every key is known
    if (v.IsNull()) {
      out[k] = "";
      continue;
    }
    if (v.type != Node::Type::kScalar) {
      // Extends the path only while the error is written, so that it names "key.k" rather than
      // "k". The loop then goes on, keeping the entries that are fine.
      auto scope = Enter(key);
      Fail(k, v, "a text");
      continue;
    }
    out[k] = v.scalar;
  }
}

base::Status Decoder::Finish() {
  if (errors_.empty()) return {};
  // The error list is handed over here, so call Finish once, after the last read.
  return base::Fail(base::Join(std::move(errors_)));
}

}  // namespace config
