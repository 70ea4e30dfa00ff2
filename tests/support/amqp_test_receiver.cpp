/*
 * Receives AMQP messages on a Proton container thread and hands them, decoded, to the test's
 * thread. Open starts the handler's thread and blocks on a promise that the first callback to
 * report success or failure fulfils. From then on each message passes through Decode into a queue
 * under the receiver's mutex, where Receive waits on a condition variable. The destructor closes
 * the connection on the container's thread and joins that thread before the queue goes away.
 */
#include "tests/support/amqp_test_receiver.h"

#include <future>
#include <thread>

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include "libs/kxamqp/value_conversion.h"

namespace tmxtest {

ReceivedMessage Decode(const proton::message& m) {
  ReceivedMessage r;
  r.raw = m;
  r.durable = m.durable();
  r.priority = m.priority();
  r.ttlMs = static_cast<int64_t>(m.ttl().milliseconds());
  r.to = m.to();
  r.subject = m.subject();
  r.creationTimeMs = m.creation_time().milliseconds();
  r.contentType = m.content_type();
  r.correlationIdType = m.correlation_id().type();
  // Asking for a string when the id has another AMQP type would throw, so other ids leave
  // correlationId empty and only their type is kept.
  if (r.correlationIdType == proton::STRING)
    r.correlationId = proton::get<std::string>(m.correlation_id());
  std::map<std::string, proton::scalar> props;
  if (!m.properties().empty()) proton::get(m.properties().value(), props);
  for (const auto& [key, scalar] : props) {
    r.propertyTypes[key] = scalar.type();
    auto v = kxamqp::FromProtonValue(proton::value(scalar));
    if (v) {
      r.properties[key] = *v;
    } else {
      // A failed property keeps its entry in propertyTypes but gets none in properties. Errors
      // accumulate one per line, so two bad properties and a bad body give three lines.
      r.decodeError += "property " + key + ": " + v.error().Text() + "\n";
    }
  }
  r.messageAnnotations = m.message_annotations().size();
  r.bodyType = m.body().type();
  auto body = kxamqp::FromProtonValue(m.body());
  if (body) {
    r.body = *body;
  } else {
    r.decodeError += "body: " + body.error().Text() + "\n";
  }
  return r;
}

class AmqpTestReceiver::Handler : public proton::messaging_handler {
 public:
  Handler(AmqpTestReceiver* owner, AmqpTestReceiver::Options options)
      : owner_(owner), options_(std::move(options)), container_(*this) {}

  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    if (!options_.user.empty()) {
      co.user(options_.user).password(options_.password).sasl_allowed_mechs("PLAIN");
      // Proton refuses PLAIN over an unencrypted connection unless this is set.
      co.sasl_allow_insecure_mechs(true);
    } else {
      co.sasl_allowed_mechs("ANONYMOUS");
    }
    c.connect(options_.url, co);
  }
  void on_connection_open(proton::connection& conn) override {
    {
      std::lock_guard lock(mu_);
      wq_ = &conn.work_queue();
    }
    conn_ = conn;
    conn.open_receiver(options_.address);
  }
  void on_receiver_open(proton::receiver&) override { settle(""); }
  // The delivery is left unsettled here, so Proton's default auto-accept accepts it on return.
  void on_message(proton::delivery&, proton::message& m) override { owner_->push(m); }
  void on_receiver_error(proton::receiver& r) override { settle(r.error().what()); }
  void on_session_error(proton::session& s) override { settle(s.error().what()); }
  void on_transport_error(proton::transport& t) override { settle(t.error().what()); }
  void on_transport_close(proton::transport&) override {
    // Must come before the lock: settle takes mu_ itself, and the mutex is not recursive.
    settle("connection closed");
    std::lock_guard lock(mu_);
    wq_ = nullptr;
    if (!closedSet_) {
      closedSet_ = true;
      closed_.set_value();
    }
  }
  void on_error(const proton::error_condition& e) override { settle(e.what()); }

  // The first outcome wins, as a promise can be set only once; an empty text means the link is
  // open. After settle(""), a later "connection closed" changes nothing.
  void settle(std::string error) {
    std::lock_guard lock(mu_);
    if (opened_) return;
    opened_ = true;
    ready_.set_value(std::move(error));
  }

  void Run() {
    thread_ = std::jthread([this] {
      try {
        container_.run();
      } catch (const std::exception& e) {
        settle(e.what());
      }
    });
  }
  // Call at most once: a second get_future on closed_ would throw.
  void Stop() {
    auto closed = closed_.get_future();
    bool posted = false;
    {
      std::lock_guard lock(mu_);
      // The connection may be used only on the container's thread, so the close is queued there.
      // Holding mu_ keeps on_transport_close from clearing wq_ between the check and the add.
      if (wq_ != nullptr) posted = wq_->add([this] { conn_.close(); });
    }
    if (thread_.joinable()) {
      // Let the broker see an orderly close, then stop the container.
      if (posted) closed.wait_for(std::chrono::seconds(2));
      // Also ends run() when no close was posted or the two seconds ran out; otherwise the join
      // could hang.
      container_.stop();
      thread_.join();
    }
    conn_ = proton::connection();
  }

  std::future<std::string> ready() { return ready_.get_future(); }

 private:
  AmqpTestReceiver* owner_;
  AmqpTestReceiver::Options options_;
  proton::container container_;
  std::jthread thread_;
  std::mutex mu_;
  proton::work_queue* wq_ = nullptr;
  bool opened_ = false;
  std::promise<std::string> ready_;
  bool closedSet_ = false;
  std::promise<void> closed_;
  proton::connection conn_;  // container thread
};

base::Result<std::unique_ptr<AmqpTestReceiver>> AmqpTestReceiver::Open(const Options& options) {
  std::unique_ptr<AmqpTestReceiver> rx(new AmqpTestReceiver());
  rx->handler_ = std::make_unique<Handler>(rx.get(), options);
  auto ready = rx->handler_->ready();
  rx->handler_->Run();
  // Returning early destroys rx, whose destructor stops the thread.
  if (ready.wait_for(options.timeout) != std::future_status::ready) {
    return base::Fail("test receiver: link did not open in time");
  }
  auto error = ready.get();
  if (!error.empty()) return base::Fail("test receiver: " + error);
  return rx;
}

// handler_ is declared first and so destroyed last. Without this explicit Stop, its thread could
// still push into a queue and mutex already destroyed.
AmqpTestReceiver::~AmqpTestReceiver() {
  if (handler_) handler_->Stop();
}

void AmqpTestReceiver::push(const proton::message& m) {
  // Decoded before locking, so a waiting Receive is not held up by the conversion.
  auto decoded = Decode(m);
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(decoded));
  }
  cv_.notify_all();
}

std::optional<ReceivedMessage> AmqpTestReceiver::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A message already queued is returned without waiting, even with a zero timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

void AmqpTestReceiver::Drain() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

}  // namespace tmxtest
