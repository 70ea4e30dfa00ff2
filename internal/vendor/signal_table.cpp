/*
 * Turns a list of signals into the read-only table that decoding works from. A single row list
 * ties type names to enum values and byte widths, so both lookups agree. Make resolves each signal
 * once into a step with its end and a validity flag; an unreadable signal stays in the table,
 * marked invalid, so signals and steps share positions.
 */
#include "internal/vendor/signal_table.h"

#include <array>
#include <bit>
#include <utility>

namespace vendor {
namespace {

struct TypeName {
  std::string_view name;
  IecType type;
  int64_t width;
};

// A new type needs a row here and a case in iecValue: an unlisted name resolves to kUnknown.
constexpr std::array<TypeName, 13> kTypes{{
    {"USINT", IecType::kUsint, 1},
    {"BYTE", IecType::kByte, 1},
    {"SINT", IecType::kSint, 1},
    {"WORD", IecType::kWord, 2},
    {"UINT", IecType::kUint, 2},
    {"INT", IecType::kInt, 2},
    {"UDINT", IecType::kUdint, 4},
    {"DWORD", IecType::kDword, 4},
    {"DINT", IecType::kDint, 4},
    {"REAL", IecType::kReal, 4},
    {"TIME", IecType::kTime, 4},
    {"DATE_AND_TIME", IecType::kDateAndTime, 4},
    {"BOOL", IecType::kBool, 1},
}};

}  // namespace

IecType iecTypeOf(std::string_view name) {
  for (const TypeName& t : kTypes) {
    if (t.name == name) return t.type;
  }
  return IecType::kUnknown;
}

int64_t iecTypeWidth(IecType type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.width;
  }
  return 0;
}

base::Value iecValue(IecType type, uint64_t raw) {
  switch (type) {
    case IecType::kUsint:
    case IecType::kByte: return static_cast<uint8_t>(raw);
    // The unsigned cast keeps the low byte, the signed one gives it a sign: 0x80 becomes -128.
    case IecType::kSint: return static_cast<int8_t>(static_cast<uint8_t>(raw));
    case IecType::kWord:
    case IecType::kUint: return static_cast<uint16_t>(raw);
    case IecType::kInt: return static_cast<int16_t>(static_cast<uint16_t>(raw));
    case IecType::kUdint:
    case IecType::kDword:
    case IecType::kTime:
    case IecType::kDateAndTime: return static_cast<uint32_t>(raw);
    case IecType::kDint: return static_cast<int32_t>(static_cast<uint32_t>(raw));
    // Keeps the bits and changes only their type: 0x3F800000 gives 1.0, where a numeric cast would
    // give 1065353216.
    case IecType::kReal: return std::bit_cast<float>(static_cast<uint32_t>(raw));
    case IecType::kBool: return raw != 0;
    case IecType::kUnknown: break;
  }
  return {};
}

int64_t getFieldLength(int64_t bitCount) {
  int64_t bytes = bitCount / 8;
  // 12 bits give 1 + 1 = 2 bytes. A negative remainder adds nothing: -9 gives -1.
  if (bitCount % 8 > 0) ++bytes;
  return bytes;
}

std::shared_ptr<const SignalTable> SignalTable::Make(std::vector<Signal> signals,
                                                     int64_t expectedLength) {
  std::shared_ptr<SignalTable> table(new SignalTable());
  table->signals_ = std::move(signals);
  table->expected_length_ = expectedLength;
  table->steps_.reserve(table->signals_.size());
  table->index_.reserve(table->signals_.size());
  for (size_t i = 0; i < table->signals_.size(); ++i) {
    const Signal& s = table->signals_[i];
    Step step;
    step.type = iecTypeOf(s.IECType);
    step.byteOffset = s.ByteOffset;
    step.bitOffset = s.BitOffset;
    int64_t count = getFieldLength(s.BitCount);
    // On overflow end holds a wrapped sum, so it means nothing unless valid is true.
    bool overflow = __builtin_add_overflow(s.ByteOffset, count, &step.end);
    step.valid = step.type != IecType::kUnknown && !overflow && s.ByteOffset >= 0 &&
                 s.BitOffset >= 0 && count >= iecTypeWidth(step.type);
    table->steps_.push_back(step);
    // The names stay where they are: signals_ is never resized from here on.
    table->index_.insert_or_assign(std::string_view(s.Name), static_cast<uint32_t>(i));
  }
  return table;
}

std::optional<size_t> SignalTable::Find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vendor
