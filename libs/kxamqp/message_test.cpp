// A message carried as its encoded bytes: the check that stands in for a
// decode, the decode on demand, and the trace fields written into one.
#include "libs/kxamqp/message.h"

#include <gtest/gtest.h>
#include <proton/message_id.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/tracing/tracing.h"

namespace kxamqp {
namespace {

Message built(int64_t sequence) {
  return *NewMessageBuilder()
              .WithTo("q")
              .WithSubject("q")
              .WithProperty("sequence", sequence)
              .WithPayload(base::List{base::Value(1.5), base::Value("text")})
              .Build();
}

// The message as its bytes only, as a store gives it back.
Message asBytes(Message m) {
  m.amqp.encode(m.encoded);
  return BytesOf(m);
}

TEST(EncodedMessage, CheckTellsWholeBytesFromBrokenOnes) {
  const std::vector<char> bytes = built(7).amqp.encode();
  struct Case {
    const char* name;
    std::vector<char> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"whole", bytes, true},
      {"cut short", std::vector<char>(bytes.begin(), bytes.end() - 3), false},
      {"empty", {}, false},
      {"not AMQP", {'\x7f', '\x01', '\x02'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckEncoded(c.bytes).has_value(), c.ok);
  }
}

// The bytes and the section flags go with it; the message of a thousand
// fields does not.
TEST(EncodedMessage, BytesOfTakesTheBytesAndTheSectionsOnly) {
  Message m = built(7);
  m.amqp.encode(m.encoded);
  const Message b = BytesOf(m);
  EXPECT_EQ(b.encoded, m.encoded);
  EXPECT_EQ(std::tuple(b.hasHeader, b.hasProperties, b.hasSubject, b.hasCreationTime, b.hasBody),
            std::tuple(m.hasHeader, m.hasProperties, m.hasSubject, m.hasCreationTime, m.hasBody));
  EXPECT_TRUE(b.hasProperties && b.hasSubject && b.hasBody) << "built with them";
  EXPECT_TRUE(b.amqp.properties().empty());
  EXPECT_TRUE(b.amqp.body().empty());
}

TEST(EncodedMessage, DecodeFillsTheMessageFromItsBytes) {
  Message m = asBytes(built(7));
  ASSERT_TRUE(DecodeEncoded(m));
  EXPECT_EQ(proton::get<int64_t>(m.amqp.properties().get("sequence")), 7);
  EXPECT_EQ(m.amqp.encode(), m.encoded);

  Message broken;
  broken.encoded = {'\x7f', '\x01', '\x02'};
  EXPECT_FALSE(DecodeEncoded(broken));
  Message plain = built(8);
  EXPECT_TRUE(DecodeEncoded(plain)) << "nothing to decode";
  EXPECT_EQ(proton::get<int64_t>(plain.amqp.properties().get("sequence")), 8);
}

// Trace fields change the message: it is decoded, changed, and its stale
// bytes dropped so that the send encodes it again.
TEST(EncodedMessage, TraceFieldsGoIntoAMessageGivenAsItsBytes) {
  tracing::SetPropagator([](const CallContext&, tracing::TraceFields& fields) {
    fields["traceparent"] = "00-abc-def-01";
  });
  Message m = asBytes(built(9));
  tracing::Inject(CallContext::Background(), &m);
  tracing::SetPropagator(nullptr);
  EXPECT_TRUE(m.encoded.empty());
  EXPECT_EQ(proton::get<std::string>(m.amqp.correlation_id()), "00-abc-def-01");
  EXPECT_EQ(proton::get<int64_t>(m.amqp.properties().get("sequence")), 9);

  // No fields: the bytes stay as they are.
  Message untouched = asBytes(built(10));
  const auto bytes = untouched.encoded;
  tracing::Inject(CallContext::Background(), &untouched);
  EXPECT_EQ(untouched.encoded, bytes);
}

}  // namespace
}  // namespace kxamqp
