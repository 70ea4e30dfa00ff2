/*
 * Translates base::Value to Proton values and back by recursion. ToProtonValue visits the stored
 * alternative and converts list items and map entries through itself; ToProtonScalar builds on it
 * after turning containers away. FromProtonValue switches on the AMQP type id and passes the first
 * failure of a nested value up to the caller. Maps travel as sequences of pairs in both
 * directions, so entry order survives a round trip. There is no shared state.
 */
#include "libs/kxamqp/value_conversion.h"

#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <proton/binary.hpp>
#include <proton/error.hpp>
#include <proton/map.hpp>
#include <proton/types.hpp>
#include <proton/uuid.hpp>

namespace kxamqp {
namespace {

// Merges lambdas into one callable whose operator() is overloaded per argument type, as std::visit
// needs one visitor for every alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's bases without it.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

proton::value ToProtonValue(const base::Value& value) {
  // Exact parameter types matter: an exact match beats a conversion, so a uint8_t 1 reaches the
  // uint8_t lambda and becomes a ubyte, not a wider integer.
  return std::visit(
      Overloaded{
          [](std::monostate) { return proton::value(proton::null()); },
          [](bool v) { return proton::value(v); },
          [](uint8_t v) { return proton::value(v); },
          [](uint16_t v) { return proton::value(v); },
          [](uint32_t v) { return proton::value(v); },
          [](uint64_t v) { return proton::value(v); },
          [](int8_t v) { return proton::value(v); },
          [](int16_t v) { return proton::value(v); },
          [](int32_t v) { return proton::value(v); },
          [](int64_t v) { return proton::value(v); },
          [](float v) { return proton::value(v); },
          [](double v) { return proton::value(v); },
          [](const std::string& v) { return proton::value(v); },
          [](const base::Bytes& v) { return proton::value(proton::binary(v.begin(), v.end())); },
          [](const base::Uuid& v) {
            proton::uuid u;
            std::memcpy(u.begin(), v.bytes.data(), v.bytes.size());
            return proton::value(u);
          },
          [](const base::List& v) {
            // A vector of proton::value encodes as an AMQP list; a vector of
            // any other element type would become an AMQP array.
            std::vector<proton::value> items;
            items.reserve(v.size());
            // Recursion gives each item its own wire type, so a list may mix kinds.
            for (const auto& item : v) items.push_back(ToProtonValue(item));
            return proton::value(items);
          },
          [](const base::Map& v) {
            std::vector<std::pair<proton::value, proton::value>> entries;
            entries.reserve(v.size());
            for (const auto& e : v)
              entries.emplace_back(ToProtonValue(e.key), ToProtonValue(e.value));
            // Encoded from an ordered sequence of pairs so the order stays.
            proton::value out;
            proton::codec::encoder enc(out);
            enc << proton::codec::encoder::map(entries);
            return out;
          },
          [](const base::StringMap& v) {
            // Keys are plain strings here, so only the items need the recursive conversion.
            std::vector<std::pair<proton::value, proton::value>> entries;
            entries.reserve(v.size());
            for (const auto& [k, item] : v)
              entries.emplace_back(proton::value(k), ToProtonValue(item));
            proton::value out;
            proton::codec::encoder enc(out);
            enc << proton::codec::encoder::map(entries);
            return out;
          },
      },
      value.storage());
}

base::Result<proton::scalar> ToProtonScalar(const base::Value& value) {
  // Containers are refused by kind here, so the caller gets the name of the kind in the error
  // instead of Proton's conversion message.
  if (value.is<base::List>() || value.is<base::Map>() || value.is<base::StringMap>()) {
    return base::Fail(fmt::format("a {} is not an AMQP scalar", value.TypeName()));
  }
  // Proton reports a failed conversion by throwing; the catch turns it into a Result, so
  // proton::error does not escape.
  try {
    return proton::get<proton::scalar>(ToProtonValue(value));
  } catch (const proton::error& e) {
    return base::Fail(e.what());
  }
}

base::Result<base::Value> FromProtonValue(const proton::value& value) {
  try {
    // Each case asks for the C++ type that matches the AMQP type exactly, so a ushort 7 comes back
    // as uint16_t 7 and the kind survives the round trip.
    switch (value.type()) {
      case proton::NULL_TYPE: return base::Value();
      case proton::BOOLEAN: return base::Value(proton::get<bool>(value));
      case proton::UBYTE: return base::Value(proton::get<uint8_t>(value));
      case proton::USHORT: return base::Value(proton::get<uint16_t>(value));
      case proton::UINT: return base::Value(proton::get<uint32_t>(value));
      case proton::ULONG: return base::Value(proton::get<uint64_t>(value));
      case proton::BYTE: return base::Value(proton::get<int8_t>(value));
      case proton::SHORT: return base::Value(proton::get<int16_t>(value));
      case proton::INT: return base::Value(proton::get<int32_t>(value));
      case proton::LONG: return base::Value(proton::get<int64_t>(value));
      case proton::FLOAT: return base::Value(proton::get<float>(value));
      case proton::DOUBLE: return base::Value(proton::get<double>(value));
      case proton::STRING: return base::Value(proton::get<std::string>(value));
      case proton::BINARY: {
        auto b = proton::get<proton::binary>(value);
        return base::Value(base::Bytes(b.begin(), b.end()));
      }
      case proton::UUID: {
        auto u = proton::get<proton::uuid>(value);
        base::Uuid out;
        std::memcpy(out.bytes.data(), u.begin(), out.bytes.size());
        return base::Value(out);
      }
      case proton::LIST: {
        std::vector<proton::value> items;
        proton::get(value, items);
        base::List out;
        out.reserve(items.size());
        for (const auto& item : items) {
          // One item without a kind fails the whole list; no partial list is returned.
          auto v = FromProtonValue(item);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return base::Value(std::move(out));
      }
      case proton::MAP: {
        std::vector<std::pair<proton::value, proton::value>> entries;
        proton::codec::decoder dec(value);
        // pair_sequence appends the pairs in wire order; decoding into a std::map would sort them
        // and drop duplicate keys.
        dec >> proton::codec::decoder::pair_sequence(entries);
        base::Map out;
        out.reserve(entries.size());
        for (const auto& [k, item] : entries) {
          // Keys go through the same conversion, so a key need not be a string. The result is a
          // base::Map even when the value began as a StringMap, since the wire format does not
          // tell them apart.
          auto key = FromProtonValue(k);
          if (!key) return key;
          auto v = FromProtonValue(item);
          if (!v) return v;
          out.push_back(base::MapEntry{std::move(*key), std::move(*v)});
        }
        return base::Value(std::move(out));
      }
      default:
        return base::Fail(
            fmt::format("AMQP type {} has no value kind", proton::type_name(value.type())));
    }
  } catch (const proton::error& e) {
    return base::Fail(fmt::format("cannot decode AMQP value: {}", e.what()));
  }
}

}  // namespace kxamqp
