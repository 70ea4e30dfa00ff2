// SignalTable: the immutable, shared list of the signals of one measurement
// connection, in document order, with what decoding needs precomputed and a
// name -> position index for lookups.
//
// A table is built once (by the signal decoder, or from a plain list of
// names) and never changed; decoded frames and the measurement store share
// it by reference, so names are never copied per frame. Thread-safe: all
// members are read-only after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/vendor/documents.h"
#include "libs/base/value.h"

namespace vendor {

// The IEC value types that frames carry.
enum class IecType : uint8_t {
  kUnknown,
  kUsint,
  kByte,
  kSint,
  kWord,
  kUint,
  kInt,
  kUdint,
  kDword,
  kDint,
  kReal,
  kTime,
  kDateAndTime,
  kBool,
};

// The type for an exact, case-sensitive IEC type name; kUnknown otherwise.
IecType iecTypeOf(std::string_view name);
// Bytes a type reads from the start of a signal's byte range (0 for kUnknown).
int64_t iecTypeWidth(IecType type);
// The value of raw bits read for `type` (zero-extended; 0 or 1 for BOOL),
// with the kind the type fixes; empty for kUnknown.
base::Value iecValue(IecType type, uint64_t raw);
// Bytes for a bit count: bitCount / 8, plus 1 when bits remain (truncating
// toward zero, so 0 or a negative count gives no positive size).
int64_t getFieldLength(int64_t bitCount);

class SignalTable {
 public:
  // Where and how one signal is read from a frame.
  struct Step {
    IecType type = IecType::kUnknown;
    bool valid = false;  // offsets, size and type allow reading the signal at all
    int64_t byteOffset = 0;
    int64_t end = 0;  // byteOffset + byte count: the range must end within the frame
    int64_t bitOffset = 0;
  };

  // A table of `signals` (kept in this order). `expectedLength` is the frame
  // length the connection's frames must have.
  static std::shared_ptr<const SignalTable> Make(std::vector<Signal> signals,
                                                 int64_t expectedLength);

  const std::vector<Signal>& Signals() const { return signals_; }
  const std::vector<Step>& Steps() const { return steps_; }
  int64_t ExpectedLength() const { return expected_length_; }
  size_t size() const { return signals_.size(); }

  // Position of the last signal called `name` (a later duplicate wins).
  std::optional<size_t> Find(std::string_view name) const;

 private:
  SignalTable() = default;
  std::vector<Signal> signals_;
  std::vector<Step> steps_;
  std::unordered_map<std::string_view, uint32_t> index_;  // views into signals_
  int64_t expected_length_ = 0;
};

}  // namespace vendor
