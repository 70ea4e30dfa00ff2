/*
 * Checks that a Value keeps the exact kind it was built from, and that each kind has the expected
 * text and type name. The second test walks a table of values covering each kind, including
 * integer limits and the points where floats switch layout.
 */
#include "libs/base/value.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Value, KindsStayDistinct) {
  Value u8 = uint8_t{7};
  Value u16 = uint16_t{7};
  EXPECT_EQ(u8.kind(), Kind::kUint8);
  EXPECT_EQ(u16.kind(), Kind::kUint16);
  EXPECT_FALSE(u8 == u16) << "same number, different kinds";
  EXPECT_TRUE(u8.is<uint8_t>());
  // get_if matches the exact alternative and never widens, so asking a uint8 for a uint16 gives
  // null.
  EXPECT_EQ(u8.get_if<uint16_t>(), nullptr);
  EXPECT_TRUE(Value().empty());
  EXPECT_EQ(Value("text").kind(), Kind::kString);
}

struct TextCase {
  Value value;
  std::string text;
  std::string type;
};

TEST(Value, DefaultTextFormAndTypeName) {
  Uuid uuid;
  // Multiples of 17 are 0x00, 0x11 up to 0xff, so each byte shows as a doubled hex digit and a
  // misplaced dash or byte is easy to see.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<uint8_t>(i * 17);
  Map map{{Value("a"), Value(int32_t{1})}, {Value(uint8_t{2}), Value(true)}};
  // Written with b first on purpose of order: the expected text starts with a, because StringMap
  // sorts its keys.
  StringMap smap{{"b", Value(2.5)}, {"a", Value()}};
  const TextCase cases[] = {
      {Value(), "<nil>", "<nil>"},
      {Value(true), "true", "bool"},
      {Value(uint8_t{255}), "255", "uint8"},
      {Value(uint16_t{65535}), "65535", "uint16"},
      {Value(uint32_t{4294967295u}), "4294967295", "uint32"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615", "uint64"},
      {Value(int8_t{-128}), "-128", "int8"},
      {Value(int16_t{-2}), "-2", "int16"},
      {Value(int32_t{-3}), "-3", "int32"},
      {Value(int64_t{-9223372036854775807ll - 1}), "-9223372036854775808", "int64"},
      {Value(3.5f), "3.5", "float32"},
      {Value(0.1f), "0.1", "float32"},
      {Value(0.1), "0.1", "float64"},
      {Value(1e6), "1e+06", "float64"},
      {Value(123456.0), "123456", "float64"},
      {Value(1.5e-5), "1.5e-05", "float64"},
      {Value(0.0001), "0.0001", "float64"},
      {Value(-2.0), "-2", "float64"},
      {Value(std::string("a b")), "a b", "string"},
      {Value(Bytes{1, 2, 255}), "[1 2 255]", "[]uint8"},
      {Value(uuid), "00112233-4455-6677-8899-aabbccddeeff", "UUID"},
      {Value(List{Value("x"), Value(uint8_t{1}), Value(List{})}), "[x 1 []]", "[]interface {}"},
      {Value(map), "map[a:1 2:true]", "map[interface {}]interface {}"},
      {Value(smap), "map[a:<nil> b:2.5]", "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.ToString(), c.text) << c.type;
    EXPECT_EQ(c.value.TypeName(), c.type) << c.text;
  }
  // Goes through the fmt::formatter specialisation, which must give the same text as ToString.
  EXPECT_EQ(fmt::format("{}", Value(uint16_t{9})), "9");
  EXPECT_EQ(FormatTextList({"a.yaml", "b.yaml"}), "[a.yaml b.yaml]");
}

}  // namespace
}  // namespace base
