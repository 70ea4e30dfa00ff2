// Small helpers shared by the AMQP integration tests: unique addresses and
// a connection in its own stop scope. Waiting for a condition is
// base::testing::WaitUntil.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/message_builder.h"

namespace tmxtest {

// A number no other test process uses at the same time.
inline std::string UniqueId() {
  static std::atomic<int> counter{0};
  return fmt::format("{}{:03}", ::getpid(), counter.fetch_add(1));
}

// A connection with the stop scope of its reconnection task; closing it
// stops the task and waits for it.
class TestConnection {
 public:
  explicit TestConnection(const kxamqp::Config& config) {
    auto conn = kxamqp::NewAMQPConnection(scope_, config);
    if (conn) conn_ = *conn;
  }
  ~TestConnection() {
    scope_.Stop();
    scope_.Wait();
    if (conn_) (void)conn_->Close();
  }
  kxamqp::Connection* operator->() const { return conn_.get(); }
  bool ok() const { return conn_ != nullptr; }

 private:
  base::StopScope scope_;
  std::shared_ptr<kxamqp::Connection> conn_;
};

inline kxamqp::Message SimpleMessage(const std::string& address,
                                     const base::Value& payload = base::Value("x")) {
  return *kxamqp::NewMessageBuilder()
              .WithTo(address)
              .WithSubject(address)
              .WithPayload(payload)
              .Build();
}

inline kxamqp::SenderOptions UnsettledOptions(const std::string& name) {
  return kxamqp::UnsettledSenderOptions(name);
}

}  // namespace tmxtest
