// Value: the system's dynamically typed value.
//
// Empty, or exactly one of: bool; unsigned/signed 8-, 16-, 32-, 64-bit
// integers; 32- and 64-bit floats; text; byte sequence; 16-byte UUID; ordered
// list of values; map from value to value (insertion order kept, as AMQP maps
// are ordered); map from text to value. Kinds never convert into each other:
// an unsigned 8-bit value is not an unsigned 16-bit one.
//
// Scalar kinds do not allocate. A Value is a plain value type; concurrent
// reads are safe, writes need outside synchronisation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace base {

class Value;

using Bytes = std::vector<uint8_t>;
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};
using List = std::vector<Value>;
struct MapEntry;
using Map = std::vector<MapEntry>;
using StringMap = std::map<std::string, Value>;

// The order of alternatives is the order of Kind below.
enum class Kind : uint8_t {
  kNone,
  kBool,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat,
  kDouble,
  kString,
  kBytes,
  kUuid,
  kList,
  kMap,
  kStringMap,
};

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t,
                   int32_t, int64_t, float, double, std::string, Bytes, Uuid, List, Map, StringMap>;

  Value() = default;
  // Implicit from every kind, so that `Value v = uint16_t{7};` keeps its kind.
  // The requires-clause keeps Value's own copy and move (clang-tidy 16 reads
  // only enable_if, hence the NOLINT).
  template <typename T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& v) : storage_(std::forward<T>(v)) {}  // NOLINT(bugprone-forwarding-reference-overload)
  Value(const char* text);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool empty() const { return storage_.index() == 0; }
  explicit operator bool() const = delete;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // Pointer to the held T, or nullptr when the kind differs.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(storage_);
  }

  const Storage& storage() const { return storage_; }

  bool operator==(const Value& other) const;

  // The default text form ("%v"): numbers in decimal (floats in their
  // shortest round-trip form), text as is, bool as true/false, empty as
  // <nil>, bytes and lists as [a b c], UUIDs in canonical 8-4-4-4-12 form,
  // maps as map[k:v k:v].
  std::string ToString() const;
  // The dynamic type name ("%T"): bool, uint8 ... int64, float32, float64,
  // string, []uint8, UUID, []interface {}, map[interface {}]interface {},
  // map[string]interface {}; <nil> when empty.
  std::string TypeName() const;

 private:
  Storage storage_;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

// Defined once MapEntry is complete: the variant's converting constructor
// needs every alternative complete.
inline Value::Value(const char* text) : storage_(std::string(text)) {}
inline bool Value::operator==(const Value& other) const { return storage_ == other.storage_; }

// "%v" of a list of texts: [a b c].
std::string FormatTextList(const std::vector<std::string>& texts);

}  // namespace base

template <>
struct fmt::formatter<base::Value> : fmt::formatter<std::string_view> {
  auto format(const base::Value& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.ToString(), ctx);
  }
};
