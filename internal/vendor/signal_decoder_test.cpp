/*
 * Builds small decoders from hand-written signal lists, feeds them byte frames, and checks the
 * values, type names, error texts and log lines that come out. One helper fills in a Signal, the
 * other decodes a frame with its own size as the claimed length; a case where claim and bytes
 * differ has to call Decode directly. The last signal of a list sets the frame length, so a case
 * that aims at a per-signal error must first give a frame of that length. The last cases cover
 * values kept after the decoder is gone, parseBytes on its own, and one decoder shared by several
 * threads.
 */
#include "internal/vendor/signal_decoder.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/testing/log_capture.h"

namespace vendor {
namespace {

using logging::testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// The bit count comes before the bit offset: sig(2, "B", "BOOL", 2, 1, 7) means byte 2, one bit,
// bit 7. Without the last two arguments the signal starts at bit 0 on connection 0.
Signal sig(int64_t id, std::string name, std::string type, int64_t byteOffset, int64_t bitCount,
           int64_t bitOffset = 0, int64_t conId = 0) {
  Signal s;
  s.SignalId = id;
  s.Name = std::move(name);
  s.IECType = std::move(type);
  s.ByteOffset = byteOffset;
  s.BitCount = bitCount;
  s.BitOffset = bitOffset;
  s.ConId = conId;
  return s;
}

// Claimed length and real size are equal here, so a length mismatch can only mean that the signal
// list expects another size.
base::Result<MeasureValues> decode(const SignalDecoder& d, const Bytes& frame, int64_t conn = 0) {
  return d.Decode(conn, frame, frame.size());
}

TEST(SignalDecoder, WorkedFrameExample) {
  auto d = NewSignalDecoder({sig(1, "A", "WORD", 0, 16), sig(2, "B", "BOOL", 2, 1, 7),
                             sig(3, "C", "BOOL", 2, 1, 0), sig(4, "D", "USINT", 3, 8)},
                            5, "7");
  EXPECT_EQ(d->SpecVersion(), "7");
  // D is the last signal: it starts at byte 3 and its 8 bits take one byte, so the frame is 3 + 1
  // = 4 bytes long.
  EXPECT_EQ(d->calculatePacketSize(0), 4);
  // Bytes 0x34 0x12 read low byte first give 0x1234 = 4660. B and C share byte 2: 0x81 is binary
  // 1000 0001, so bits 7 and 0 are both set.
  auto values = decode(*d, {0x34, 0x12, 0x81, 0x00});
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  auto list = values->ToList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "A");
  EXPECT_EQ(list[0].TypeName, "WORD");
  EXPECT_EQ(list[0].Value, base::Value(uint16_t{4660}));
  EXPECT_EQ(list[1].Name, "B");
  EXPECT_EQ(list[1].Value, base::Value(true));
  EXPECT_EQ(list[2].Value, base::Value(true));
  EXPECT_EQ(list[3].Name, "D");
  EXPECT_EQ(list[3].TypeName, "USINT");
  EXPECT_EQ(list[3].Value, base::Value(uint8_t{0}));
}

TEST(SignalDecoder, EveryIecTypeLittleEndian) {
  struct Case {
    std::string type;
    int64_t bits;
    Bytes bytes;
    base::Value want;
  };
  // The bit count, rounded up to whole bytes, sets the frame length, while the type sets how many
  // bytes are read and how. So 4 bits still need a 1-byte frame, and 24 bits need 3 bytes although
  // WORD reads two. For REAL the bytes form the float's bit pattern: 0x3F800000 is 1.0 and
  // 0xBFC00000 is -1.5.
  const Case cases[] = {
      {"USINT", 8, {0xFE}, uint8_t{254}},
      {"BYTE", 8, {0x81}, uint8_t{0x81}},
      {"BYTE", 4, {0xAB}, uint8_t{0xAB}},  // bits are never masked
      {"SINT", 8, {0x80}, int8_t{-128}},
      {"WORD", 16, {0xFF, 0xFF}, uint16_t{65535}},
      {"UINT", 16, {0x01, 0x02}, uint16_t{0x0201}},
      {"INT", 16, {0xFF, 0xFF}, int16_t{-1}},
      {"INT", 16, {0x00, 0x80}, int16_t{-32768}},
      {"UDINT", 32, {0x78, 0x56, 0x34, 0x12}, uint32_t{0x12345678}},
      {"DWORD", 32, {0xFF, 0xFF, 0xFF, 0xFF}, uint32_t{0xFFFFFFFF}},
      {"DINT", 32, {0xFE, 0xFF, 0xFF, 0xFF}, int32_t{-2}},
      {"REAL", 32, {0x00, 0x00, 0x80, 0x3F}, 1.0f},
      {"REAL", 32, {0x00, 0x00, 0xC0, 0xBF}, -1.5f},
      {"TIME", 32, {0x10, 0x27, 0x00, 0x00}, uint32_t{10000}},
      {"DATE_AND_TIME", 32, {0x01, 0x00, 0x00, 0x80}, uint32_t{0x80000001}},
      {"WORD", 24, {0x02, 0x01, 0xEE}, uint16_t{0x0102}},  // extra bytes unused
  };
  for (const auto& c : cases) {
    auto d = NewSignalDecoder({sig(1, "v", c.type, 0, c.bits)}, 1, "1");
    auto values = decode(*d, c.bytes);
    ASSERT_TRUE(values.has_value()) << c.type << ": " << values.error().Text();
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ(values->ValueAt(0), c.want) << c.type << " gave " << values->ValueAt(0).TypeName()
                                          << " " << values->ValueAt(0).ToString();
    EXPECT_EQ(values->TypeNameAt(0), c.type);
  }
}

TEST(SignalDecoder, BoolBitSelection) {
  // Bits 8 to 11 lie outside the single byte. No value of set equals them, so the comparison below
  // expects false for each such frame.
  for (int64_t bit = 0; bit < 12; ++bit) {
    auto d = NewSignalDecoder({sig(1, "b", "BOOL", 0, 1, bit)}, 1, "1");
    for (int set = 0; set < 8; ++set) {
      auto values = decode(*d, {static_cast<uint8_t>(1u << set)});
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(values->ValueAt(0), base::Value(bit == set)) << "bit " << bit << " set " << set;
    }
  }
}

TEST(SignalDecoder, BuildDropsSignalsOfUnknownConnections) {
  LogCapture log;
  std::vector<Signal> signals;
  // Seven connections, 0 to 6, meet a limit of 5. The limit is a count, so the highest id kept is
  // 4, and id 5 is already dropped.
  for (int64_t c = 0; c <= 6; ++c) signals.push_back(sig(c, "s", "BYTE", 0, 8, 0, c));
  auto d = NewSignalDecoder(signals, 5, "1");
  ASSERT_EQ(d->ConnectionCount(), 5u);
  for (int64_t c = 0; c < 5; ++c) EXPECT_EQ(d->Signals()[c]->size(), 1u) << c;
  EXPECT_EQ(log.Count("warning", "signal with conID == '5' larger than max of '5' ignored"), 1u);
  EXPECT_EQ(log.Count("warning", "signal with conID == '6' larger than max of '5' ignored"), 1u);
  // The list has one bracketed group for each of the connections 0 to 4; the dropped signals of 5
  // and 6 do not appear in it.
  EXPECT_EQ(log.Count("debug",
                      "Created signal decoder with list: [[{0 s 0 0 0 8      BYTE }] "
                      "[{1 s 1 0 0 8      BYTE }] [{2 s 2 0 0 8      BYTE }] "
                      "[{3 s 3 0 0 8      BYTE }] [{4 s 4 0 0 8      BYTE }]]"),
            1u);

  // A negative connection id belongs to no connection.
  log.Clear();
  auto neg = NewSignalDecoder({sig(1, "n", "BYTE", 0, 8, 0, -1)}, 2, "1");
  // A sum of 0 over both connections shows that the signal was not moved to one of them instead.
  EXPECT_EQ(neg->Signals()[0]->size() + neg->Signals()[1]->size(), 0u);
  EXPECT_EQ(log.Count("warning", "signal with conID == '-1' below zero ignored"), 1u);
}

TEST(SignalDecoder, NonPositiveMaxConnectionIdUsesFive) {
  for (int64_t max : {0, -3}) {
    // A new capture for each pass keeps the expected count at one warning per value.
    LogCapture log;
    auto d = NewSignalDecoder({}, max, "1");
    EXPECT_EQ(d->ConnectionCount(), 5u);
    EXPECT_EQ(
        log.Count("warning", "invalid maxConnectionID supplied to signal decoder - using default"),
        1u);
  }
}

TEST(SignalDecoder, ExpectedLengthFollowsLastSignalInDocument) {
  // TIME is always 4 bytes, whatever the document says.
  auto time = NewSignalDecoder({sig(1, "a", "BYTE", 0, 8), sig(2, "t", "TIME", 1, 16)}, 1, "1");
  // The table holds the corrected size, 32 bits instead of the given 16, so the frame length
  // becomes 1 + 4 = 5 and not 1 + 2 = 3.
  EXPECT_EQ(time->Signals()[0]->Signals()[1].BitCount, 32);
  EXPECT_EQ(time->calculatePacketSize(0), 5);
  auto t = decode(*time, {1, 0x01, 0x02, 0x03, 0x04});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ValueAt(1), base::Value(uint32_t{0x04030201}));

  // The last signal ends at byte 10, an earlier one at byte 8: frames are 10 bytes.
  auto d = NewSignalDecoder({sig(1, "a", "WORD", 6, 16), sig(2, "b", "WORD", 8, 16)}, 1, "1");
  EXPECT_EQ(d->calculatePacketSize(0), 10);
  EXPECT_TRUE(decode(*d, Bytes(10)).has_value());
  // The length must match exactly: 9 and 11 miss it by one byte, and 8 would be enough for the
  // earlier signal alone.
  for (size_t len : {0u, 8u, 9u, 11u}) {
    auto r = decode(*d, Bytes(len));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              fmt::format("packet payload length mismatch, expected 10 got {}", len));
  }

  // The last signal in the document stands before an earlier one: the length
  // follows the last, and the earlier signal past the end fails the frame.
  auto back =
      NewSignalDecoder({sig(7, "far", "WORD", 8, 16), sig(8, "near", "WORD", 0, 16)}, 1, "1");
  // The signal "near" ends at 0 + 2 = 2, while "far" needs bytes 8 and 9. A 2-byte frame therefore
  // passes the length check and fails on signal 7.
  EXPECT_EQ(back->calculatePacketSize(0), 2);
  auto r = decode(*back, Bytes(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to parse data for signal id 7 at position 8 of type WORD");
}

TEST(SignalDecoder, ConnectionWithoutSignals) {
  // Only connection 1 gets a signal; 0 and 2 exist but stay empty.
  auto d = NewSignalDecoder({sig(1, "a", "BYTE", 0, 8, 0, 1)}, 3, "1");
  auto r = decode(*d, {1, 2, 3}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "packet payload length mismatch, expected 0 got 3");
  // An empty frame has the expected length 0, so it decodes to an empty set of values and is no
  // error.
  auto empty = decode(*d, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Ids outside the decoder have no signals either.
  for (int64_t id : {-1, 3, 1000}) {
    EXPECT_EQ(d->calculatePacketSize(id), 0);
    EXPECT_FALSE(decode(*d, {1}, id).has_value());
    EXPECT_TRUE(decode(*d, {}, id).has_value());
  }
}

TEST(SignalDecoder, UnreadableSignalsFailTheFrame) {
  struct Case {
    std::string name;
    Signal bad;
    std::string error;
  };
  // Each error names the id, byte offset and type of the bad signal. The limits behind some cases:
  // 8 bits give one byte where WORD needs two; -9 bits truncate to -1 bytes, below the one that
  // BOOL needs; DINT at 6 would need bytes 6 to 9 of an 8-byte frame; and the largest offset plus
  // 4 overflows int64_t, which must be caught before the sum is compared with a frame size.
  const Case cases[] = {
      {"wrong case", sig(7, "x", "Bool", 2, 1),
       "failed to parse data for signal id 7 at position 2 of type Bool"},
      {"unknown type", sig(8, "x", "LREAL", 0, 64),
       "failed to parse data for signal id 8 at position 0 of type LREAL"},
      {"too few bits for the type", sig(9, "x", "WORD", 0, 8),
       "failed to parse data for signal id 9 at position 0 of type WORD"},
      {"zero bits", sig(10, "x", "BYTE", 0, 0),
       "failed to parse data for signal id 10 at position 0 of type BYTE"},
      {"negative bits", sig(11, "x", "BOOL", 0, -9),
       "failed to parse data for signal id 11 at position 0 of type BOOL"},
      {"negative byte offset", sig(12, "x", "BYTE", -1, 8),
       "failed to parse data for signal id 12 at position -1 of type BYTE"},
      {"negative bit offset", sig(13, "x", "BOOL", 0, 1, -1),
       "failed to parse data for signal id 13 at position 0 of type BOOL"},
      {"past the frame end", sig(14, "x", "DINT", 6, 32),
       "failed to parse data for signal id 14 at position 6 of type DINT"},
      {"far past the frame end", sig(15, "x", "DINT", std::numeric_limits<int64_t>::max(), 32),
       "failed to parse data for signal id 15 at position 9223372036854775807 of type DINT"},
  };
  for (const auto& c : cases) {
    // The bad signal stands first; a good last signal fixes the frame at 8 bytes.
    auto d = NewSignalDecoder({c.bad, sig(1, "last", "DWORD", 4, 32)}, 1, "1");
    auto r = decode(*d, Bytes(8, 0xFF));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // A bad last signal: absurd offsets give a length that no frame has.
  auto huge =
      NewSignalDecoder({sig(1, "x", "DINT", std::numeric_limits<int64_t>::max(), 32)}, 1, "1");
  EXPECT_FALSE(decode(*huge, Bytes(8)).has_value());
  auto negative = NewSignalDecoder({sig(1, "x", "DINT", -100, 32)}, 1, "1");
  // Offset -100 plus 4 bytes ends at -96, and even the empty frame is refused.
  EXPECT_FALSE(decode(*negative, Bytes(0)).has_value());
}

TEST(SignalDecoder, NeverReadsPastTheGivenBytes) {
  auto d = NewSignalDecoder({sig(1, "a", "DWORD", 0, 32)}, 1, "1");
  // Needs a direct call to Decode, because the decode helper would claim 2 bytes and stop at the
  // length mismatch.
  Bytes two = {1, 2};
  // The claimed length matches, but only two bytes exist.
  auto r = d->Decode(0, two, 4);
  ASSERT_FALSE(r.has_value());
  // The claim of 4 satisfies the length check, so the error is the one for the signal that does
  // not fit into the real bytes.
  EXPECT_EQ(r.error().Text(), "failed to parse data for signal id 1 at position 0 of type DWORD");
}

TEST(SignalDecoder, DuplicateNamesGiveTwoEntriesAndFindTheLater) {
  auto d = NewSignalDecoder({sig(1, "same", "BYTE", 0, 8), sig(2, "same", "BYTE", 1, 8)}, 1, "1");
  auto values = decode(*d, {10, 20});
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ(values->NameAt(0), "same");
  EXPECT_EQ(values->NameAt(1), "same");
  // Both entries keep their place in the frame; only the lookup by name prefers the later one, at
  // position 1.
  EXPECT_EQ(values->Find("same"), 1u);
  EXPECT_FALSE(values->Find("other").has_value());
}

TEST(SignalDecoder, ValuesOutliveTheDecoder) {
  MeasureValue kept;
  {
    auto d = NewSignalDecoder({sig(1, std::string(64, 'n'), "BYTE", 0, 8)}, 1, "1");
    auto values = decode(*d, {42});
    ASSERT_TRUE(values.has_value());
    // This entry leaves the block while the decoder and the decoded values are destroyed, so its
    // name and value must not depend on either.
    kept = values->At(0);
  }
  EXPECT_EQ(kept.Name, std::string(64, 'n'));
  EXPECT_EQ(kept.Value, base::Value(uint8_t{42}));
}

TEST(ParseBytes, DecodesOrRejectsOneRange) {
  EXPECT_EQ(parseBytes(sig(1, "a", "INT", 0, 16), Bytes{0xFF, 0xFF}).value(),
            base::Value(int16_t{-1}));
  auto unknown = parseBytes(sig(1, "a", "LREAL", 0, 64), Bytes(8));
  ASSERT_FALSE(unknown.has_value());
  // parseBytes reports the type alone; the texts with id and position belong to decoding a whole
  // frame.
  EXPECT_EQ(unknown.error().Text(), "unable to parse type LREAL");
  EXPECT_FALSE(parseBytes(sig(1, "a", "DINT", 0, 32), Bytes(3)).has_value());
  // BOOL needs its one byte as well: an empty range is an error, not false.
  EXPECT_FALSE(parseBytes(sig(1, "a", "BOOL", 0, 1), Bytes()).has_value());
}

TEST(SignalDecoder, ConcurrentDecodeIsSafe) {
  std::vector<Signal> signals;
  signals.reserve(50);
  for (int i = 0; i < 50; ++i)
    signals.push_back(sig(i, fmt::format("s{}", i), "WORD", int64_t{2} * i, 16));
  std::shared_ptr<const SignalDecoder> d = NewSignalDecoder(signals, 1, "1");
  // 50 signals of 2 bytes each end at byte 100, so this frame has the exact length.
  Bytes frame(100, 1);
  std::vector<std::jthread> threads;
  threads.reserve(4);
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Failures are only left uncounted here, and show up as a total below 4 * 200 = 800.
        if (auto r = decode(*d, frame); r && r->size() == 50) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read. It also ends the
  // threads while ok, which is declared after them and would be destroyed first, still exists.
  threads.clear();
  EXPECT_EQ(ok.load(), 800);
}

}  // namespace
}  // namespace vendor
