/*
 * Tests for how the message builder turns its setters into a Proton message, and for how tracing
 * is injected into the result. The builder tests chain setters, call Build, and read back either
 * the AMQP fields or the error text. Bodies go through FromProtonValue so they can be compared as
 * base values. The tracing tests build a small message first and then pass it to Inject, with the
 * propagator set through SetPropagator; that setting outlives a single call, so they reset it to
 * null themselves.
 */
#include "libs/kxamqp/message_builder.h"

#include <gtest/gtest.h>
#include <proton/types.hpp>

#include "libs/kxamqp/tracing/tracing.h"
#include "libs/kxamqp/value_conversion.h"

namespace kxamqp {
namespace {

using std::chrono::system_clock;

TEST(MessageBuilder, EverySetter) {
  // The 123 ms past the full second would be lost if the builder cut the timestamp to seconds.
  auto at = system_clock::time_point(std::chrono::milliseconds(1700000000123));
  auto m = NewMessageBuilder()
               .WithTo("pubsub/a")
               .WithSubject("subj")
               .WithCreationTimestamp(at)
               .WithTTL(std::chrono::seconds(90))
               .WithPriority(7)
               .WithDurability(true)
               .WithProperty("x-generated-by", "tmx")
               .WithProperty("sequence", int64_t{5})
               .WithProperty("designation", uint16_t{4711})
               .WithPayload(base::List{base::Map{{"a", 1.0}}})
               .Build();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const auto& a = m->amqp;
  // TTL, priority and durability live in the AMQP header section, so setting them must mark it
  // present.
  EXPECT_TRUE(m->hasHeader);
  EXPECT_EQ(a.to(), "pubsub/a");
  EXPECT_EQ(a.subject(), "subj");
  EXPECT_EQ(a.creation_time().milliseconds(), 1700000000123);
  EXPECT_EQ(a.ttl().milliseconds(), 90000u);
  EXPECT_EQ(a.priority(), 7);
  EXPECT_TRUE(a.durable());
  // The C++ type of the argument picks the AMQP type: int64_t becomes LONG and uint16_t USHORT,
  // with no widening to a common integer.
  EXPECT_EQ(a.properties().get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(a.properties().get("sequence").type(), proton::LONG);
  EXPECT_EQ(a.properties().get("designation").type(), proton::USHORT);
  // A list payload is the body as it is.
  auto body = FromProtonValue(a.body());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, base::Value(base::List{base::Map{{"a", 1.0}}}));
  EXPECT_TRUE(a.content_type().empty());
}

TEST(MessageBuilder, MinimalMessageGetsCreationTimeAndNoHeader) {
  auto before = system_clock::now();
  auto m = NewMessageBuilder().WithTo("q").WithSubject("s").WithPayload("text").Build();
  auto after = system_clock::now();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->hasHeader);
  // Cuts to whole milliseconds, the unit of creation_time. Without it a message made in the same
  // millisecond could look older than `before`: 5.9 ms is stored as 5, and 5 >= 5 holds where 5 >=
  // 5.9 would not.
  auto ms = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(m->amqp.creation_time().milliseconds(), ms(before));
  EXPECT_LE(m->amqp.creation_time().milliseconds(), ms(after));
  // A scalar payload is wrapped in a one-element list.
  auto body = FromProtonValue(m->amqp.body());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, base::Value(base::List{"text"}));
}

// The body is a list whatever the payload: a map or a scalar becomes its one element, while a list
// is not wrapped a second time. An empty list counts as a payload and stays empty. No case sets
// To, so a message can be built without it.
TEST(MessageBuilder, PayloadPlacement) {
  struct Case {
    base::Value payload;
    base::Value body;
  };
  base::Value map = base::Map{{"k", uint8_t{1}}};
  const Case cases[] = {
      {map, base::List{map}},
      {base::List{map}, base::List{map}},
      {uint32_t{3}, base::List{uint32_t{3}}},
      {base::List{}, base::List{}},
  };
  for (const auto& c : cases) {
    auto m = NewMessageBuilder().WithSubject("s").WithPayload(c.payload).Build();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->amqp.body().type(), proton::LIST);
    EXPECT_EQ(*FromProtonValue(m->amqp.body()), c.body) << c.payload.ToString();
  }
}

// Pins the order of the checks in Build: properties, then Subject, then payload. The first case
// lacks all three and reports the properties. TTL belongs to the header, so setting it does not
// count as a property, whereas To does and moves the error on to Subject.
TEST(MessageBuilder, BuildChecks) {
  struct Case {
    std::function<void(MessageBuilder&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {[](MessageBuilder&) {}, "no message properties set"},
      {[](MessageBuilder& b) { b.WithTTL(std::chrono::seconds(1)).WithPayload(1.0); },
       "no message properties set"},
      {[](MessageBuilder& b) { b.WithTo("q").WithPayload(1.0); },
       "missing required property Subject"},
      {[](MessageBuilder& b) { b.WithTo("q").WithSubject("s"); }, "missing payload"},
  };
  for (const auto& c : cases) {
    MessageBuilder b;
    c.setup(b);
    auto m = b.Build();
    ASSERT_FALSE(m.has_value()) << c.want;
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

// The replacement takes the type along with the value: the string is gone and the entry is an INT.
TEST(MessageBuilder, LaterPropertyReplacesEarlier) {
  auto m = NewMessageBuilder()
               .WithSubject("s")
               .WithProperty("k", "first")
               .WithProperty("k", int32_t{2})
               .WithPayload(1.0)
               .Build();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->amqp.properties().size(), 1u);
  EXPECT_EQ(m->amqp.properties().get("k").type(), proton::INT);
}

// A successful Build leaves the builder empty, so a second call stops at the first check instead
// of yielding the same message again.
TEST(MessageBuilder, BuilderIsUsedOnce) {
  MessageBuilder b;
  b.WithTo("q").WithSubject("s").WithPayload(1.0);
  ASSERT_TRUE(b.Build().has_value());
  auto again = b.Build();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "no message properties set");
}

TEST(TracingInject, NoPropagatorLeavesMessageAlone) {
  // Cleared explicitly so that the result does not depend on which test ran before.
  tracing::SetPropagator(nullptr);
  auto m = NewMessageBuilder().WithTo("q").WithSubject("s").WithPayload(1.0).Build();
  ASSERT_TRUE(m.has_value());
  tracing::Inject(CallContext::Background(), &*m);
  EXPECT_EQ(m->amqp.correlation_id().type(), proton::NULL_TYPE);
  EXPECT_TRUE(m->amqp.message_annotations().empty());
  tracing::Inject(CallContext::Background(), nullptr);  // no message: nothing happens
}

// The traceparent field becomes the correlation id unchanged; tracestate becomes an annotation
// under its name prefixed with "_trace_". The single annotation shows that traceparent is not
// written twice.
TEST(TracingInject, PropagatorFieldsBecomeCorrelationIdAndAnnotations) {
  tracing::SetPropagator([](const CallContext&, tracing::TraceFields& fields) {
    fields["traceparent"] = "00-abc-def-01";
    fields["tracestate"] = "k=v";
  });
  auto m = NewMessageBuilder().WithTo("q").WithSubject("s").WithPayload(1.0).Build();
  ASSERT_TRUE(m.has_value());
  tracing::Inject(CallContext::Background(), &*m);
  // Reset ahead of the checks below, since a failing ASSERT returns from the test at once.
  tracing::SetPropagator(nullptr);
  EXPECT_EQ(proton::get<std::string>(m->amqp.correlation_id()), "00-abc-def-01");
  auto annotations = m->amqp.message_annotations();
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(proton::get<std::string>(annotations.get(proton::symbol("_trace_tracestate"))), "k=v");
}

}  // namespace
}  // namespace kxamqp
