// What the sending benchmarks share: the broker they are pointed at, the
// service's connection to it, and their baseline, a plain Proton C++ sender.
//
// PlainSender drives one container and connection from its own thread, with
// a sender per address and `window` messages in flight, the next sent as
// each is accepted. Send is called from one thread at a time.
#pragma once

#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/amqp_connection.h"

namespace bench {

// TMX_ARTEMIS_URL, or empty when no broker is given.
inline std::string BrokerUrl() {
  const char* url = std::getenv("TMX_ARTEMIS_URL");
  return url ? url : "";
}

// The service's connection to BrokerUrl(), made once and shared by every
// row and thread of the run (null when it cannot be made).
inline std::shared_ptr<kxamqp::Connection> SharedConnection() {
  struct Shared {
    base::StopScope scope;
    std::shared_ptr<kxamqp::Connection> conn;
  };
  // Never destroyed: the rows may still hold it while the process ends.
  static Shared* shared = [] {
    auto* out = new Shared();
    kxamqp::Config config;
    config.Url = BrokerUrl();
    if (auto conn = kxamqp::NewAMQPConnection(out->scope, config)) out->conn = *conn;
    return out;
  }();
  return shared->conn;
}

class PlainSender : public proton::messaging_handler {
 public:
  struct Options {
    std::string url;
    std::vector<std::string> addresses;  // a sender each, named "<address>-plain"
    int window = 1;
  };
  // The i-th message of a Send and its address (one of Options::addresses).
  struct Item {
    const std::string* address;
    const proton::message* message;
  };

  explicit PlainSender(Options options) : options_(std::move(options)), container_(*this) {
    thread_ = std::jthread([this] { container_.run(); });
    ready_.get_future().wait();
  }
  ~PlainSender() override {
    wq_->add([this] { conn_.close(); });
    thread_.join();
  }
  PlainSender(const PlainSender&) = delete;
  PlainSender& operator=(const PlainSender&) = delete;

  // Sends `count` messages, the i-th being at(i), and returns when every
  // one was accepted.
  void Send(size_t count, std::function<Item(size_t)> at) {
    std::promise<void> done;
    auto f = done.get_future();
    wq_->add([this, count, &at, &done] {
      count_ = count;
      at_ = &at;
      next_ = 0;
      inFlight_ = 0;
      done_ = &done;
      pump();
    });
    f.wait();
  }

  void on_container_start(proton::container& c) override { c.connect(options_.url); }
  void on_connection_open(proton::connection& conn) override {
    conn_ = conn;
    wq_ = &conn.work_queue();
    for (const auto& a : options_.addresses) {
      senders_[a] = conn.open_sender(a, proton::sender_options().name(a + "-plain"));
    }
  }
  void on_sender_open(proton::sender&) override {
    if (++open_ == options_.addresses.size()) ready_.set_value();
  }
  void on_tracker_accept(proton::tracker&) override {
    --inFlight_;
    pump();
  }
  void on_sendable(proton::sender&) override { pump(); }

 private:
  void pump() {
    if (done_ == nullptr) return;
    while (next_ < count_ && inFlight_ < options_.window) {
      const Item item = (*at_)(next_);
      proton::sender& sender = senders_[*item.address];
      if (sender.credit() <= 0) return;
      sender.send(*item.message);
      ++next_;
      ++inFlight_;
    }
    if (next_ == count_ && inFlight_ == 0) std::exchange(done_, nullptr)->set_value();
  }

  const Options options_;
  proton::container container_;
  proton::connection conn_;
  std::map<std::string, proton::sender> senders_;
  size_t open_ = 0;
  proton::work_queue* wq_ = nullptr;
  std::promise<void> ready_;
  // The Send under way (all on the container's thread).
  std::promise<void>* done_ = nullptr;
  const std::function<Item(size_t)>* at_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  int inFlight_ = 0;
  std::jthread thread_;
};

}  // namespace bench
