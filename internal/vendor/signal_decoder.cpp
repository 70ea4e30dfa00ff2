/*
 * Turns the raw bytes of a frame into measured values, using a list of signals per connection.
 * NewSignalDecoder sorts the signals into one table per connection and fixes the frame length each
 * expects. Decode then checks a frame against that length and runs the table's prepared steps,
 * collecting raw bits that MeasureValues pairs with the table. parseBytes decodes a single signal
 * with full checks, and Decode falls back on it to explain a failing step.
 */
#include "internal/vendor/signal_decoder.h"

#include <cstring>
#include <string>
#include <utility>

#include "libs/logging/logging.h"

namespace vendor {
namespace {

// Allows the connection ids 0 to 4.
constexpr int64_t kDefaultConnections = 5;

// Assembles the bytes one by one, so neither the host's byte order nor the alignment of `p`
// matters: 0x34 0x12 gives 0x1234. T has to be unsigned.
template <typename T>
T loadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// The raw bits of a type read from `p`, zero-extended; 0 or 1 for BOOL. The
// caller checked that the type is known and that its width is available.
inline uint64_t decodeRaw(IecType type, int64_t bitOffset, const uint8_t* p) {
  // Signed types and REAL come back as bare bits: an INT stored as FE FF gives 65534, the pattern
  // of -2.
  switch (type) {
    case IecType::kUsint:
    case IecType::kByte:
    case IecType::kSint: return p[0];
    case IecType::kWord:
    case IecType::kUint:
    case IecType::kInt: return loadLE<uint16_t>(p);
    case IecType::kUdint:
    case IecType::kDword:
    case IecType::kTime:
    case IecType::kDateAndTime:
    case IecType::kDint:
    case IecType::kReal: return loadLE<uint32_t>(p);
    // Bits count from the lowest: 0x05 at offset 2 gives 1. Offsets from 8 up read as 0 instead of
    // reaching into the next byte; a negative one must be refused by the caller.
    case IecType::kBool: return bitOffset < 8 ? (p[0] >> bitOffset) & 1u : 0u;
    case IecType::kUnknown: break;
  }
  return 0;
}

// Go-like "%v" of the decoder's lists, for the debug line.
std::string formatLists(const std::vector<std::shared_ptr<const SignalTable>>& lists) {
  std::string out = "[";
  for (size_t c = 0; c < lists.size(); ++c) {
    if (c > 0) out += ' ';
    out += '[';
    const auto& signals = lists[c]->Signals();
    for (size_t i = 0; i < signals.size(); ++i) {
      const Signal& s = signals[i];
      if (i > 0) out += ' ';
      out += fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", s.SignalId, s.Name, s.ConId,
                         s.ByteOffset, s.BitOffset, s.BitCount, s.Desc, s.Scale, s.Unit, s.Display,
                         s.Group, s.IECType, s.Offset);
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

// Signals keep their input order within a connection, and those with an id outside 0 to n - 1 are
// dropped with a warning instead of failing the whole set.
std::shared_ptr<const SignalDecoder> NewSignalDecoder(const std::vector<Signal>& signals,
                                                      int64_t maxConnID, std::string specVersion) {
  int64_t n = maxConnID;
  if (n <= 0) {
    logging::Warning("invalid maxConnectionID supplied to signal decoder - using default");
    n = kDefaultConnections;
  }
  std::vector<std::vector<Signal>> lists(static_cast<size_t>(n));
  for (const Signal& s : signals) {
    // An id equal to n is dropped as well: with n = 5 the highest usable id is 4.
    if (s.ConId >= n) {
      logging::Warning("signal with conID == '{}' larger than max of '{}' ignored", s.ConId, n);
      continue;
    }
    if (s.ConId < 0) {
      // No connection carries it; keeping it would have nowhere to go.
      logging::Warning("signal with conID == '{}' below zero ignored", s.ConId);
      continue;
    }
    Signal& copy = lists[static_cast<size_t>(s.ConId)].emplace_back(s);
    // TIME is read as four bytes, so its bit count is set to 32 whatever the specification says.
    // This changes the copy, not the caller's signal.
    if (copy.IECType == "TIME") copy.BitCount = 32;
  }

  std::shared_ptr<SignalDecoder> decoder(new SignalDecoder());
  decoder->spec_version_ = std::move(specVersion);
  decoder->signals_.reserve(lists.size());
  for (auto& list : lists) {
    int64_t expected = 0;
    if (!list.empty()) {
      // The last signal in input order sets the frame length: offset 12 with a field of 2 bytes
      // gives 14.
      const Signal& last = list.back();
      // An absurd offset saturates; no frame can then match.
      if (__builtin_add_overflow(last.ByteOffset, getFieldLength(last.BitCount), &expected)) {
        expected = last.ByteOffset < 0 ? INT64_MIN : INT64_MAX;
      }
    }
    // The position in signals_ is the connection id, so connections without signals get a table
    // too.
    decoder->signals_.push_back(SignalTable::Make(std::move(list), expected));
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug("Created signal decoder with list: {}", formatLists(decoder->signals_));
  }
  return decoder;
}

// Returns 0 for an unknown connection, the same as for one without signals.
int64_t SignalDecoder::calculatePacketSize(int64_t connectionId) const {
  if (connectionId < 0 || static_cast<uint64_t>(connectionId) >= signals_.size()) return 0;
  return signals_[static_cast<size_t>(connectionId)]->ExpectedLength();
}

base::Result<MeasureValues> SignalDecoder::Decode(int64_t connectionId,
                                                  std::span<const uint8_t> rawData,
                                                  size_t length) const {
  int64_t expected = calculatePacketSize(connectionId);
  // The sign is tested first, because the cast would turn a negative length into a huge one.
  if (expected < 0 || static_cast<uint64_t>(expected) != length) {
    return base::Fail(
        fmt::format("packet payload length mismatch, expected {} got {}", expected, length));
  }
  if (length == 0) {
    if (connectionId < 0 || static_cast<uint64_t>(connectionId) >= signals_.size()) {
      return MeasureValues();
    }
    return MeasureValues(signals_[static_cast<size_t>(connectionId)], {});
  }
  // The index is in range here: an unknown connection expects 0 bytes, and zero length has already
  // returned.
  const std::shared_ptr<const SignalTable>& table = signals_[static_cast<size_t>(connectionId)];
  // `length` is what the caller states, rawData what is really there; the smaller one bounds the
  // reads.
  const int64_t available = static_cast<int64_t>(std::min(length, rawData.size()));
  const auto& steps = table->Steps();
  std::vector<uint64_t> raw(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const SignalTable::Step& step = steps[i];
    // One bad step fails the whole frame; no partial values are returned.
    if (!step.valid || step.end > available) [[unlikely]] {
      const Signal& s = table->Signals()[i];
      std::span<const uint8_t> range;
      if (s.ByteOffset >= 0 && s.ByteOffset < available) {
        range = rawData.subspan(static_cast<size_t>(s.ByteOffset),
                                static_cast<size_t>(std::min(step.end, available) - s.ByteOffset));
      }
      // Called for its error. If the bytes at hand suffice for the type, the range itself is
      // reported instead.
      auto value = parseBytes(s, range);
      base::Error cause = value ? base::Error::New(fmt::format(
                                      "byte range {} to {} lies outside the frame of {} bytes",
                                      s.ByteOffset, step.end, available))
                                : value.error();
      return base::Fail(
          base::Errorf(cause, "failed to parse data for signal id {} at position {} of type {}",
                       s.SignalId, s.ByteOffset, s.IECType));
    }
    raw[i] = decodeRaw(step.type, step.bitOffset, rawData.data() + step.byteOffset);
  }
  return MeasureValues::FromRaw(table, std::move(raw));
}

// `data` starts at the signal's own first byte, not at the start of the frame, so ByteOffset is
// checked but not added.
base::Result<base::Value> parseBytes(const Signal& signal, std::span<const uint8_t> data) {
  IecType type = iecTypeOf(signal.IECType);
  if (type == IecType::kUnknown) {
    return base::Fail(fmt::format("unable to parse type {}", signal.IECType));
  }
  if (signal.ByteOffset < 0 || signal.BitOffset < 0) {
    return base::Fail(fmt::format("negative position: byte offset {}, bit offset {}",
                                  signal.ByteOffset, signal.BitOffset));
  }
  int64_t width = iecTypeWidth(type);
  int64_t count = getFieldLength(signal.BitCount);
  // Both the declared field and the bytes present must cover the type's width.
  if (count < width || static_cast<int64_t>(data.size()) < width) {
    return base::Fail(
        fmt::format("type {} needs {} bytes, the signal has {} of {} bits", signal.IECType, width,
                    std::min<int64_t>(count, static_cast<int64_t>(data.size())), signal.BitCount));
  }
  return iecValue(type, decodeRaw(type, signal.BitOffset, data.data()));
}

}  // namespace vendor
