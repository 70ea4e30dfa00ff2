// AmqpTestReceiver: takes messages from one address of a test broker, for
// end-to-end tests of everything that publishes over AMQP.
//
//   auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker.url, .address = addr});
//   ASSERT_TRUE(rx.has_value()) << rx.error().Text();
//   auto m = (*rx)->Receive(std::chrono::seconds(5));
//   ASSERT_TRUE(m.has_value());
//   EXPECT_EQ(m->subject, addr);
//   EXPECT_EQ(m->properties.at("sequence"), base::Value(int64_t{1}));  // exact kind
//   EXPECT_EQ(m->propertyTypes.at("sequence"), proton::LONG);
//
// Every message is accepted. Values come back as base::Value with the kind
// that matches their AMQP type (ulong → uint64, list → List, map → Map), so
// a comparison also checks the wire type; AMQP types without a kind (symbol,
// timestamp, arrays) leave the value empty and record the failure in
// `decodeError`. Runs its own Proton container thread; Receive and Drain are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <proton/message.hpp>
#include <proton/types.hpp>

#include "libs/base/error.h"
#include "libs/base/value.h"

namespace tmxtest {

struct ReceivedMessage {
  proton::message raw;
  // header (AMQP defaults when absent: not durable, priority 4, no ttl)
  bool durable = false;
  uint8_t priority = 4;
  int64_t ttlMs = 0;
  // properties
  std::string to;
  std::string subject;
  int64_t creationTimeMs = 0;
  std::string contentType;
  proton::type_id correlationIdType = proton::NULL_TYPE;
  std::string correlationId;
  // application properties
  std::map<std::string, base::Value> properties;
  std::map<std::string, proton::type_id> propertyTypes;
  size_t messageAnnotations = 0;
  // the amqp-value body
  base::Value body;
  proton::type_id bodyType = proton::NULL_TYPE;
  std::string decodeError;
};

class AmqpTestReceiver {
 public:
  struct Options {
    std::string url;
    std::string address;
    std::string user = "";  // empty: SASL ANONYMOUS
    std::string password = "";
    std::chrono::milliseconds timeout{10000};  // for the link to open
  };

  // Connects and waits until the receiving link is attached.
  static base::Result<std::unique_ptr<AmqpTestReceiver>> Open(const Options& options);
  ~AmqpTestReceiver();

  // The next message, or none after `timeout`.
  std::optional<ReceivedMessage> Receive(std::chrono::milliseconds timeout);
  // Discards what has arrived so far.
  void Drain();

  class Handler;

 private:
  AmqpTestReceiver() = default;
  void push(const proton::message& m);

  std::unique_ptr<Handler> handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedMessage> messages_;
  friend class Handler;
};

// Decodes one received message into the record above.
ReceivedMessage Decode(const proton::message& m);

}  // namespace tmxtest
