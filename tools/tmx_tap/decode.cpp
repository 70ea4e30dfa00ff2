/*
 * Turns a received AMQP message into a JSON record plus a list of findings.
 * LoadEnumerationDirectory builds the map of enumeration files that a Decoder takes over, so
 * loading comes before decoding. Decode settles the address, checks that the body is a list
 * holding one map, and determines the message kind. A measurements or counters list goes to a
 * ListNamer when its enumeration is loaded; other body entries go through the recursive ToJson.
 * Findings are collected beside the record and don't stop the decoding.
 */
#include "tools/tmx_tap/decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <proton/binary.hpp>
#include <proton/codec/decoder.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/scalar.hpp>
#include <proton/symbol.hpp>
#include <proton/timestamp.hpp>
#include <proton/types.hpp>
#include <proton/uuid.hpp>

#include "libs/base/timestamp.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"

namespace tap {
namespace {

using json = nlohmann::ordered_json;
using Entries = std::vector<std::pair<proton::value, proton::value>>;

// Expects milliseconds since the epoch: 1709799330042 becomes "2024-03-07T08:15:30.042Z".
std::string timestampText(int64_t millis) {
  return base::FormatUTCMillis(base::TimePoint(std::chrono::milliseconds(millis)));
}

// Reads the map as a sequence of pairs, which keeps the order on the wire and allows keys of any
// AMQP type. A value that is not a map makes proton throw, so callers check the type first.
Entries mapEntries(const proton::value& value) {
  Entries entries;
  proton::codec::decoder dec(value);
  dec >> proton::codec::decoder::pair_sequence(entries);
  return entries;
}

std::vector<proton::value> listItems(const proton::value& value) {
  std::vector<proton::value> items;
  proton::get(value, items);
  return items;
}

// A text key is used without JSON quotes; other keys use their JSON form, so the integer key 5
// becomes "5".
std::string keyText(const proton::value& key) {
  json k = ToJson(key);
  return k.is_string() ? k.get<std::string>() : k.dump();
}

// Widens the AMQP integer types to one signed type, so that enum values compare the same whatever
// width they arrived in. Other types, booleans included, give nullopt.
std::optional<int64_t> integerOf(const proton::value& v) {
  switch (v.type()) {
    case proton::UBYTE: return proton::get<uint8_t>(v);
    case proton::USHORT: return proton::get<uint16_t>(v);
    case proton::UINT: return proton::get<uint32_t>(v);
    case proton::ULONG: {
      const uint64_t u = proton::get<uint64_t>(v);
      // A larger number would turn negative in the cast, 18446744073709551615 into -1, and could
      // then match a wrong enum state.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case proton::BYTE: return proton::get<int8_t>(v);
    case proton::SHORT: return proton::get<int16_t>(v);
    case proton::INT: return proton::get<int32_t>(v);
    case proton::LONG: return proton::get<int64_t>(v);
    default: return std::nullopt;
  }
}

// A field without a name is keyed by its zero-based position, so the fourth becomes "#3" and does
// not collide with other nameless fields.
std::string fieldKey(const enumeration_files::Field& field, size_t index) {
  return field.Name.empty() ? fmt::format("#{}", index) : field.Name;
}

bool isBitfield(const enumeration_files::Field& field) {
  return field.Type == "booleans" || field.Type == "antivalents";
}

// Names every value of a measurements or counters list by its field.
class ListNamer {
 public:
  // Keeps references to both arguments, so the file and the findings list must outlive the namer.
  // Decode uses it as a temporary within one expression.
  ListNamer(const enumeration_files::EnumerationV1& file, std::vector<std::string>& findings)
      : file_(file), findings_(findings) {}

  // Pairs values with fields purely by position. With 7 values for 6 fields, six are named and the
  // seventh lands in "_unknown"; with 2 values, the last four fields get no key at all, unlike
  // null values, which keep theirs. Both cases add a finding.
  json Name(const std::vector<proton::value>& values) {
    json out = json::object();
    const size_t known = std::min(values.size(), file_.Fields.size());
    for (size_t i = 0; i < known; ++i) nameOne(file_.Fields[i], i, values[i], out);
    if (values.size() != file_.Fields.size()) {
      findings_.push_back(fmt::format("list of {} values, but {} has {} fields", values.size(),
                                      file_.Header.Identifier, file_.Fields.size()));
    }
    if (values.size() > known) {
      json unknown = json::array();
      for (size_t i = known; i < values.size(); ++i) unknown.push_back(ToJson(values[i]));
      out["_unknown"] = std::move(unknown);
    }
    return out;
  }

 private:
  // Adds one list entry to `out`. A bitfield spreads into several keys on the same level as the
  // ordinary fields, so the field's own name normally doesn't appear.
  void nameOne(const enumeration_files::Field& field, size_t index, const proton::value& v,
               json& out) {
    const std::string key = fieldKey(field, index);
    // Null means that the field has no value at the moment; checking it would report a type
    // finding for each empty field.
    if (v.type() != proton::NULL_TYPE) checkType(field, key, v);
    if (isBitfield(field)) {
      unpack(field, key, v, out);
    } else if (field.Type == "enum") {
      out[key] = enumValue(field, key, v);
    } else {
      out[key] = ToJson(v);
    }
  }

  // Compares by AMQP type name and merely notes a mismatch; the value is still converted
  // afterwards. A field type without an accepted list is not checked.
  void checkType(const enumeration_files::Field& field, const std::string& key,
                 const proton::value& v) {
    const std::vector<std::string> accepted = AcceptedAmqpTypes(field);
    if (accepted.empty()) return;
    const std::string got = proton::type_name(v.type());
    if (std::find(accepted.begin(), accepted.end(), got) == accepted.end()) {
      findings_.push_back(
          fmt::format("{}: AMQP type {}, but the file says {}", key, got, field.Type));
    }
  }

  // Gives {"value": 1, "name": "shunting"} for a declared state and a null name for an undeclared
  // one. Null and non-integer values pass through ToJson unchanged.
  json enumValue(const enumeration_files::Field& field, const std::string& key,
                 const proton::value& v) {
    const std::optional<int64_t> n = integerOf(v);
    if (!n) return ToJson(v);
    // Two pairs that start with a string make nlohmann build an object here, not an array. The
    // name stays null unless a state matches below.
    json out = {{"value", *n}, {"name", nullptr}};
    for (const auto& state : field.Enum) {
      if (state.Value == *n) {
        out["name"] = state.Name;
        return out;
      }
    }
    // A field that declares no states has nothing to compare with, so its numbers raise no
    // finding.
    if (!field.Enum.empty()) {
      findings_.push_back(fmt::format("{}: {} is none of its enum values", key, *n));
    }
    return out;
  }

  // The first subfield sits in the most significant slot: bit 7 of
  // "booleans", bits 7-6 of "antivalents".
  void unpack(const enumeration_files::Field& field, const std::string& key, const proton::value& v,
              json& out) {
    const bool antivalents = field.Type == "antivalents";
    const int slots = antivalents ? 4 : 8;
    // Without a byte there are no bits to read. For null the subfields still appear, as null, so
    // the record keeps the same keys; a value of another type is shown raw under the field's key,
    // after checkType has noted it.
    if (v.type() != proton::UBYTE) {
      if (v.type() == proton::NULL_TYPE) {
        for (const auto& sub : field.Fields) out[sub.Name] = nullptr;
      } else {
        out[key] = ToJson(v);
      }
      return;
    }
    const unsigned byte = proton::get<uint8_t>(v);
    // Stops at the number of slots in a byte, since a further subfield would make the slot
    // negative and the shift undefined.
    for (size_t i = 0; i < field.Fields.size() && static_cast<int>(i) < slots; ++i) {
      const int slot = slots - 1 - static_cast<int>(i);
      // An antivalent stays a number from 0 to 3. For byte 0x90 (10 01 00 00) the first subfield
      // has slot 3, 0x90 >> 6 = 2, and the second slot 2, (0x90 >> 4) & 3 = 1.
      if (antivalents) {
        out[field.Fields[i].Name] = (byte >> (2 * slot)) & 0x3u;
      } else {
        // For byte 0xA0 (1010 0000) the first three subfields read bits 7, 6 and 5: true, false,
        // true.
        out[field.Fields[i].Name] = ((byte >> slot) & 0x1u) != 0;
      }
    }
  }

  const enumeration_files::EnumerationV1& file_;
  std::vector<std::string>& findings_;
};

// Tries the sources from most to least explicit: the message type property, a telling key in the
// body, the end of the address. The order matters for events, where the address says just "events"
// while the property tells "event" from "openevents".
std::string kindOf(const std::string& messageType, const std::string& address,
                   const Entries& body) {
  if (!messageType.empty()) return messageType;
  for (const auto& [k, v] : body) {
    std::string key = keyText(k);
    if (key == "measurements" || key == "counters") return key;
  }
  for (const char* kind : {"measurements", "counters", "events"}) {
    if (address.ends_with(fmt::format("/{}.v1", kind))) return kind;
  }
  return "unknown";
}

}  // namespace

// Lists and maps recurse, so nested values follow the same rules. Integers keep their signedness,
// which lets the largest ulong print unchanged.
json ToJson(const proton::value& value) {
  switch (value.type()) {
    case proton::NULL_TYPE: return nullptr;
    case proton::BOOLEAN: return proton::get<bool>(value);
    case proton::UBYTE: return proton::get<uint8_t>(value);
    case proton::USHORT: return proton::get<uint16_t>(value);
    case proton::UINT: return proton::get<uint32_t>(value);
    case proton::ULONG: return proton::get<uint64_t>(value);
    case proton::BYTE: return proton::get<int8_t>(value);
    case proton::SHORT: return proton::get<int16_t>(value);
    case proton::INT: return proton::get<int32_t>(value);
    case proton::LONG: return proton::get<int64_t>(value);
    // A character becomes its code point as a number, not a text.
    case proton::CHAR: return static_cast<uint32_t>(proton::get<wchar_t>(value));
    case proton::FLOAT: {
      // The float's shortest round-trip digits (230.5, not 230.5000000001);
      // JSON has no NaN or infinity, so those stay text.
      const float f = proton::get<float>(value);
      // Widening 0.1f directly would print 0.10000000149011612. Going through the text "0.1" and
      // back gives the double that prints as 0.1.
      const std::string text = fmt::format("{}", f);
      if (!std::isfinite(f)) return text;
      return std::stod(text);
    }
    case proton::DOUBLE: {
      const double d = proton::get<double>(value);
      if (!std::isfinite(d)) return fmt::format("{}", d);
      return d;
    }
    case proton::TIMESTAMP:
      return timestampText(proton::get<proton::timestamp>(value).milliseconds());
    case proton::STRING: return proton::get<std::string>(value);
    case proton::SYMBOL: return std::string(proton::get<proton::symbol>(value));
    case proton::UUID: return proton::get<proton::uuid>(value).str();
    case proton::BINARY: {
      const auto bytes = proton::get<proton::binary>(value);
      std::string hex;
      // The width of two keeps leading zeros, so byte 1 is "01" and the digits still split into
      // bytes.
      for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
      return hex;
    }
    case proton::LIST: {
      json out = json::array();
      for (const auto& item : listItems(value)) out.push_back(ToJson(item));
      return out;
    }
    case proton::MAP: {
      json out = json::object();
      // Keys are unique as text: if two keys have the same text, such as the number 1 and the
      // string "1", the later entry replaces the earlier.
      for (const auto& [k, v] : mapEntries(value)) out[keyText(k)] = ToJson(v);
      return out;
    }
    // Types without a case of their own show as their name in angle brackets instead of failing
    // the message.
    default: return fmt::format("<{}>", proton::type_name(value.type()));
  }
}

// The order of the tests matters: bitfields and enums are named by what they mean, so their wire
// type has to be given before the primitive names are considered.
std::vector<std::string> AcceptedAmqpTypes(const enumeration_files::Field& field) {
  if (isBitfield(field)) return {"ubyte"};
  if (field.Type == "enum") return {"ubyte", "ulong"};
  if (field.HasPrimitiveType() && field.Type != "null") return {field.Type};
  return {};
}

Decoder::Decoder(std::map<std::string, enumeration_files::EnumerationV1> enumerations)
    : enumerations_(std::move(enumerations)) {}

Decoded Decoder::Decode(const proton::message& message, const std::string& linkAddress) const {
  Decoded out;
  json& r = out.record;
  // The message's own address wins; the link's address is a fallback.
  const std::string address = message.to().empty() ? linkAddress : message.to();
  std::map<std::string, proton::scalar> props;
  if (!message.properties().empty()) proton::get(message.properties().value(), props);
  // A missing property becomes JSON null, so the record has the same keys for every message.
  auto prop = [&](const char* name) -> json {
    auto it = props.find(name);
    return it == props.end() ? json(nullptr) : ToJson(proton::value(it->second));
  };
  const json sequence = prop("sequence");
  const json messageType = prop("tmx-message-type");

  Entries body;
  bool wellShaped = false;
  try {
    if (message.body().type() == proton::LIST) {
      auto items = listItems(message.body());
      // The body is taken apart only in this exact shape. An error thrown while unpacking it is
      // handled like a wrong shape, so the message still gets a record.
      if (items.size() == 1 && items[0].type() == proton::MAP) {
        body = mapEntries(items[0]);
        wellShaped = true;
      }
    }
  } catch (const proton::error&) {
    wellShaped = false;
  }
  // Needs the unpacked body, because without a type property the kind may come from its keys.
  const std::string kind =
      kindOf(messageType.is_string() ? messageType.get<std::string>() : "", address, body);

  // The JSON type keeps insertion order, so the order of these assignments is the order in the
  // printed record.
  r["address"] = address;
  r["sequence"] = sequence;
  r["created"] = timestampText(message.creation_time().milliseconds());
  r["designation"] = prop("designation");
  r["type"] = kind;

  if (!wellShaped) {
    out.findings.push_back("body is not a list of one map");
    // The body is still shown, converted as it came, so the finding can be understood from the
    // record.
    r["body"] = ToJson(message.body());
  } else {
    std::string identifier;
    // A separate pass finds the identifier first, since the map may hold the value list before its
    // "enumeration" entry.
    for (const auto& [k, v] : body) {
      if (keyText(k) == "enumeration" && v.type() == proton::STRING)
        identifier = proton::get<std::string>(v);
    }
    const auto file = enumerations_.find(identifier);
    json b = json::object();
    for (const auto& [k, v] : body) {
      const std::string key = keyText(k);
      // Without a loaded file, or when the entry is not a list, the value stays as it came, for
      // example [3,null].
      if ((key == "measurements" || key == "counters") && v.type() == proton::LIST &&
          file != enumerations_.end()) {
        b[key] = ListNamer(file->second, out.findings).Name(listItems(v));
      } else {
        b[key] = ToJson(v);
      }
    }
    r["body"] = std::move(b);
    if (!identifier.empty()) identifier = "/" + identifier;
    // With the train added below, a full key reads
    // "pubsub/tavi/toshore/4711/tmx/measurements.v1#measurements/test-measurements@4711".
    out.sequenceKey = address + "#" + kind + identifier;
  }
  // Still empty only when the body had the wrong shape; such a message is counted by address and
  // kind.
  if (out.sequenceKey.empty()) out.sequenceKey = address + "#" + kind;
  // The train is added in JSON form, so a numeric 4711 and the text "4711" give different keys.
  if (const json& train = r["designation"]; !train.is_null()) {
    out.sequenceKey += "@" + train.dump();
  }
  out.createdMillis = message.creation_time().milliseconds();
  // A sequence sent as text does not count as a number: it stays visible in the record, but
  // `sequence` is left unset.
  if (sequence.is_number_integer()) out.sequence = sequence.get<int64_t>();
  else out.findings.push_back("no integer sequence property");
  return out;
}

base::Result<std::map<std::string, enumeration_files::EnumerationV1>> LoadEnumerationDirectory(
    const std::string& dir) {
  std::map<std::string, enumeration_files::EnumerationV1> out;
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  // With the error code passed in, a directory that can't be opened yields an empty loop instead
  // of an exception; the check after the loop reports it. Subdirectories are not searched, and the
  // extension match is case-sensitive.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml")) paths.push_back(entry.path());
  }
  if (ec) return base::Fail(fmt::format("{}: {}", dir, ec.message()));
  // Directory order is unspecified. Sorting makes it predictable which failing file is reported,
  // and which file wins when two share an identifier: the last by path.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    auto parsed = enumeration_files::Parse(in);
    if (!parsed) return base::Fail(fmt::format("{}: {}", path.string(), parsed.error().Text()));
    if (auto s = enumeration_files::Validate(*parsed); !s) {
      return base::Fail(fmt::format("{}: {}", path.string(), s.error().Text()));
    }
    // Copied out first, because the next line moves the whole parsed file, header included, into
    // the map.
    std::string id = parsed->Header.Identifier;
    out.insert_or_assign(std::move(id), std::move(*parsed));
  }
  return out;
}

}  // namespace tap
