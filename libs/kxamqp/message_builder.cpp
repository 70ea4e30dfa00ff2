#include "libs/kxamqp/message_builder.h"

#include <proton/duration.hpp>
#include <proton/timestamp.hpp>

#include "libs/kxamqp/value_conversion.h"

namespace kxamqp {

MessageBuilder::MessageBuilder() : message_(std::in_place) {}

Message& MessageBuilder::message() {
  // A setter after Build starts a fresh message rather than touching the
  // one that was handed out.
  if (!message_) message_.emplace();
  return *message_;
}

MessageBuilder& MessageBuilder::WithTo(const std::string& address) {
  message().hasProperties = true;
  message().amqp.to(address);
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(const std::string& subject) {
  message().hasProperties = true;
  message().hasSubject = true;
  message().amqp.subject(subject);
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  message().hasProperties = true;
  message().hasCreationTime = true;
  message().amqp.creation_time(proton::timestamp(ms));
  return *this;
}

MessageBuilder& MessageBuilder::WithTTL(base::Duration ttl) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  message().hasHeader = true;
  message().amqp.ttl(proton::duration(ms < 0 ? 0 : ms));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(uint8_t priority) {
  message().hasHeader = true;
  message().amqp.priority(priority);
  return *this;
}

MessageBuilder& MessageBuilder::WithDurability(bool durable) {
  message().hasHeader = true;
  message().amqp.durable(durable);
  return *this;
}

MessageBuilder& MessageBuilder::WithProperty(const std::string& key, const base::Value& value) {
  // AMQP allows only scalar values here; a list or map is left out.
  if (auto scalar = ToProtonScalar(value)) {
    message().amqp.properties().put(key, *scalar);
  } else {
    message().amqp.properties().erase(key);
  }
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const base::Value& payload) {
  message().hasBody = true;
  if (payload.is<base::List>()) {
    message().amqp.body(ToProtonValue(payload));
  } else {
    message().amqp.body(ToProtonValue(base::Value(base::List{payload})));
  }
  return *this;
}

base::Result<Message> MessageBuilder::Build() {
  Message& m = message();
  if (!m.hasProperties) return base::Fail("no message properties set");
  if (!m.hasSubject) return base::Fail("missing required property Subject");
  if (!m.hasCreationTime) WithCreationTimestamp(std::chrono::system_clock::now());
  if (!m.hasBody) return base::Fail("missing payload");
  Message out = std::move(m);
  message_.reset();
  return out;
}

}  // namespace kxamqp
