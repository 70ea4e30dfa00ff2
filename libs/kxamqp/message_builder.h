// MessageBuilder: a chainable builder of one outgoing message (header,
// properties, application properties, amqp-value body).
//
// Setters never fail; Build checks, in order: a properties section
// ("no message properties set"), a subject ("missing required property
// Subject"), a creation time (set to now when missing) and a body
// ("missing payload"). A builder makes one message: after Build it holds
// none. Not thread-safe; a builder belongs to the task that uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/value.h"
#include "libs/kxamqp/message.h"

namespace kxamqp {

class MessageBuilder {
 public:
  MessageBuilder();

  MessageBuilder& WithTo(const std::string& address);
  MessageBuilder& WithSubject(const std::string& subject);
  MessageBuilder& WithCreationTimestamp(std::chrono::system_clock::time_point at);
  MessageBuilder& WithTTL(base::Duration ttl);
  MessageBuilder& WithPriority(uint8_t priority);
  MessageBuilder& WithDurability(bool durable);
  // A later call with the same key replaces the value. Application
  // properties hold scalars only: a list or map value is left out.
  MessageBuilder& WithProperty(const std::string& key, const base::Value& value);
  // A list is the body as it is; any other value becomes a one-element list.
  MessageBuilder& WithPayload(const base::Value& payload);

  base::Result<Message> Build();

 private:
  Message& message();
  std::optional<Message> message_;
};

inline MessageBuilder NewMessageBuilder() { return MessageBuilder(); }

}  // namespace kxamqp
