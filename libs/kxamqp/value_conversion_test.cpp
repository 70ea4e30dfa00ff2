/*
 * Checks the conversions in both directions against Proton's own decoder. A table pins the wire
 * type of each kind, a nested value shows that inner types and map order survive, and three AMQP
 * types without a kind must fail.
 */
#include "libs/kxamqp/value_conversion.h"

#include <gtest/gtest.h>
#include <proton/codec/decoder.hpp>
#include <proton/types.hpp>

namespace kxamqp {
namespace {

TEST(ToProtonValue, WireTypePerKind) {
  base::Uuid uuid;
  // Sixteen different bytes, so a swapped or truncated copy would show.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    base::Value in;
    proton::type_id want;
  };
  // The literals choose the kind: 1.5f is a float and 2.5 a double. The empty list is here because
  // it has no item to reveal its type, yet must still encode as a list.
  const Case cases[] = {
      {base::Value(), proton::NULL_TYPE},
      {true, proton::BOOLEAN},
      {uint8_t{1}, proton::UBYTE},
      {uint16_t{2}, proton::USHORT},
      {uint32_t{3}, proton::UINT},
      {uint64_t{4}, proton::ULONG},
      {int8_t{-1}, proton::BYTE},
      {int16_t{-2}, proton::SHORT},
      {int32_t{-3}, proton::INT},
      {int64_t{-4}, proton::LONG},
      {1.5f, proton::FLOAT},
      {2.5, proton::DOUBLE},
      {"text", proton::STRING},
      {base::Bytes{1, 2, 3}, proton::BINARY},
      {uuid, proton::UUID},
      {base::List{uint8_t{1}, uint8_t{2}}, proton::LIST},
      {base::List{}, proton::LIST},
      {base::Map{{"k", int64_t{1}}}, proton::MAP},
      {base::StringMap{{"k", int64_t{1}}}, proton::MAP},
  };
  for (const auto& c : cases) {
    auto v = ToProtonValue(c.in);
    EXPECT_EQ(v.type(), c.want) << c.in.TypeName();
    // And back to the very same kind and value.
    auto back = FromProtonValue(v);
    // ASSERT rather than EXPECT, as the next lines dereference back.
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // The wire has one map type, so a StringMap comes back as a Map with string keys.
    if (c.in.is<base::StringMap>()) {
      EXPECT_EQ(*back, base::Value(base::Map{{"k", int64_t{1}}}));
    } else {
      EXPECT_EQ(*back, c.in) << c.in.TypeName();
    }
  }
}

TEST(ToProtonValue, NestedListsKeepTypesAndMapsKeepOrder) {
  // The keys z, a, 9 are out of sorted order and of mixed kinds, so sorting on the way would
  // change the sequence checked below.
  base::Value in = base::List{
      base::Map{
          {"z", uint16_t{7}}, {"a", base::List{int8_t{-5}, "x"}}, {uint32_t{9}, base::Value()}},
      1.25f,
  };
  auto v = ToProtonValue(in);
  std::vector<proton::value> items;
  proton::get(v, items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type(), proton::MAP);
  EXPECT_EQ(items[1].type(), proton::FLOAT);
  std::vector<std::pair<proton::value, proton::value>> entries;
  proton::codec::decoder dec(items[0]);
  dec >> proton::codec::decoder::pair_sequence(entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(proton::get<std::string>(entries[0].first), "z");
  EXPECT_EQ(entries[0].second.type(), proton::USHORT);
  EXPECT_EQ(proton::get<std::string>(entries[1].first), "a");
  EXPECT_EQ(entries[1].second.type(), proton::LIST);
  EXPECT_EQ(entries[2].first.type(), proton::UINT);
  EXPECT_EQ(entries[2].second.type(), proton::NULL_TYPE);
  auto back = FromProtonValue(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, in);
}

TEST(FromProtonValue, RejectsTypesWithoutKind) {
  EXPECT_FALSE(FromProtonValue(proton::value(proton::symbol("s"))).has_value());
  EXPECT_FALSE(FromProtonValue(proton::value(proton::timestamp(5))).has_value());
  EXPECT_FALSE(FromProtonValue(proton::value(std::vector<int32_t>{1, 2})).has_value());  // an array
}

}  // namespace
}  // namespace kxamqp
