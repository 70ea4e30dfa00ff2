/*
 * Turns a decoded message into one line of text: a head with address, type, sequence number and
 * creation time, then name=value pairs, then any check problems. CompactLine takes the pairs from
 * valuesOf, which picks them out of the body, and has valueText shorten each one. SplitFieldList
 * makes a list of names out of comma-separated text.
 */
#include "tools/tmx_tap/compact.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tap {
namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxText = 24;

// A text as it stands when it is short and has nothing that would blur the
// line (spaces, quotes, "="); otherwise quoted. Cut to kMaxText characters.
std::string textValue(std::string text) {
  // Keeps 21 characters and adds three dots, 24 in all.
  if (text.size() > kMaxText) text = text.substr(0, kMaxText - 3) + "...";
  // Empty text is quoted as well, so that it shows as "" and not as nothing after the "=".
  const bool plain = !text.empty() && text.find_first_of(" \t\"=\n\r") == std::string::npos;
  return plain ? text : json(text).dump();
}

std::string valueText(const json& v) {
  // Must come before the general object case, which would show only a size.
  if (v.is_object() && v.contains("value") && v.contains("name")) {  // an enum value
    return v["name"].is_string() ? textValue(v["name"].get<std::string>()) : v["value"].dump();
  }
  if (v.is_string()) return textValue(v.get<std::string>());
  // Nested lists and objects are shown by their size alone, such as [3] or {2}.
  if (v.is_array()) return fmt::format("[{}]", v.size());
  if (v.is_object()) return fmt::format("{{{}}}", v.size());
  return v.dump();
}

// The values a line shows, by name, in the message's order.
std::vector<std::pair<std::string, const json*>> valuesOf(const json& body) {
  // The pointers lead into `body`, so the result must not outlive it.
  std::vector<std::pair<std::string, const json*>> out;
  if (!body.is_object()) return out;
  for (const char* listKey : {"measurements", "counters"}) {
    if (!body.contains(listKey)) continue;
    const json& list = body[listKey];
    if (list.is_object()) {
      for (const auto& [name, v] : list.items()) {
        if (name != "_unknown") out.emplace_back(name, &v);
      }
    } else if (list.is_array()) {
      for (size_t i = 0; i < list.size(); ++i) out.emplace_back(fmt::format("#{}", i), &list[i]);
    }
    // The first list found is used alone, even when it is empty.
    return out;
  }
  for (const auto& [name, v] : body.items()) {
    if (name != "created" && name != "enumeration") out.emplace_back(name, &v);
  }
  return out;
}

}  // namespace

std::string CompactLine(const Decoded& decoded, const CompactOptions& options) {
  const json& r = decoded.record;
  auto text = [&](const char* key) {
    return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string("-");
  };
  std::string line =
      fmt::format("{} {} #{} {}", text("address"), text("type"),
                  r.contains("sequence") && !r["sequence"].is_null() ? r["sequence"].dump() : "-",
                  text("created"));
  // A named object, so that `body` can refer to it without a copy when the record has no body.
  const json empty = json::object();
  const json& body = r.contains("body") ? r["body"] : empty;
  if (body.is_object() && body.contains("enumeration") && body["enumeration"].is_string()) {
    line += " " + textValue(body["enumeration"].get<std::string>());
  }

  const auto values = valuesOf(body);
  if (options.fields.empty()) {
    const size_t shown = std::min(values.size(), options.maxValues);
    for (size_t i = 0; i < shown; ++i) {
      line += fmt::format(" {}={}", values[i].first, valueText(*values[i].second));
    }
    // With 10 values and a limit of 6 the line ends in " +4".
    if (values.size() > shown) line += fmt::format(" +{}", values.size() - shown);
  } else {
    // Chosen fields appear in the order asked for, without the limit; a name the message lacks is
    // left out.
    for (const std::string& name : options.fields) {
      auto it = std::find_if(values.begin(), values.end(),
                             [&](const auto& entry) { return entry.first == name; });
      if (it != values.end()) line += fmt::format(" {}={}", name, valueText(*it->second));
    }
  }

  if (r.contains("_check") && r["_check"].is_array() && !r["_check"].empty()) {
    std::string problems;
    for (const json& p : r["_check"]) {
      if (!problems.empty()) problems += "; ";
      problems += p.is_string() ? p.get<std::string>() : p.dump();
    }
    line += "  !check: " + problems;
  }
  return line;
}

std::vector<std::string> SplitFieldList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    // Without a further comma the end of the text takes its place, and the next start lies beyond
    // it, which ends the loop. Empty parts are dropped: "a,,b" gives a and b.
    const size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace tap
