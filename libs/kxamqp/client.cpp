#include "libs/kxamqp/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error.hpp>
#include <proton/error_condition.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include "libs/logging/logging.h"

namespace kxamqp {
namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);

// The outcome of one operation handed to the container thread; the first
// result wins, later ones are ignored.
class Completion {
 public:
  void Complete(base::Status result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    cv_.notify_all();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  base::Status Wait(const CallContext& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return result_.has_value(); };
    if (ctx.deadline) {
      cv_.wait_until(lock, ctx.stop, *ctx.deadline, ready);
    } else {
      cv_.wait(lock, ctx.stop, ready);
    }
    if (result_) return *result_;
    if (ctx.stop.stop_requested()) return base::Fail(ErrCanceled);
    return base::Fail(ErrDeadlineExceeded);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Status> result_;
};

std::string conditionText(const proton::error_condition& condition, std::string_view fallback) {
  if (condition.empty()) return std::string(fallback);
  return condition.what();
}

enum proton::terminus::durability_mode terminusDurability(Durability d) {
  return static_cast<enum proton::terminus::durability_mode>(static_cast<int>(d));
}

}  // namespace

// Owns the container, its thread and every Proton object of one connection.
// Members marked "container thread" are touched only by Proton callbacks and
// by work posted through Post (or after the thread has been joined).
class ClientEngine : public proton::messaging_handler {
 public:
  ClientEngine(std::string url, proton::connection_options options)
      : url_(std::move(url)), options_(std::move(options)), container_(*this) {
    container_.auto_stop(false);
  }
  ~ClientEngine() override { Shutdown(CallContext::Background().WithTimeout(kCloseTimeout)); }

  base::Status Start(const CallContext& ctx) {
    thread_ = std::jthread([this] {
      try {
        container_.run();
      } catch (const std::exception& e) {
        logging::WithField("package", "kxamqp").Error("AMQP client stopped: {}", e.what());
      }
      started_->Complete({});
      failAll("amqp connection closed");
    });
    // The container must be running before it can be stopped; this takes
    // no network round trip.
    (void)started_->Wait(CallContext::Background());
    auto status = opened_->Wait(ctx);
    if (!status) Shutdown(CallContext::Background().WithTimeout(kCloseTimeout));
    return status;
  }

  // Runs `fn` on the container thread. False when the connection is gone;
  // `waiter` (if given) is then failed, and is also failed should the
  // connection go before the work completes it.
  bool Post(std::function<void()> fn, const std::shared_ptr<Completion>& waiter) {
    std::string closed;
    {
      std::lock_guard lock(mu_);
      if (wq_ != nullptr) {
        if (waiter) {
          if (waiters_.size() > 64) {
            std::erase_if(waiters_, [](const std::weak_ptr<Completion>& w) {
              auto c = w.lock();
              return !c || c->done();
            });
          }
          waiters_.push_back(waiter);
        }
        if (wq_->add(std::move(fn))) return true;
      }
      closed = closedText_;
    }
    if (waiter) waiter->Complete(base::Fail(closed));
    return false;
  }

  // Closes the connection (waiting for the broker until `ctx` ends), stops
  // the container and joins its thread. Idempotent; never called from the
  // container thread.
  void Shutdown(const CallContext& ctx) {
    std::lock_guard shutdownLock(shutdownMu_);
    if (!thread_.joinable()) return;
    auto closed = std::make_shared<Completion>();
    {
      std::lock_guard lock(mu_);
      closeWaiter_ = closed;
    }
    bool posted = Post(
        [this] {
          if (conn_ && !conn_.closed()) {
            conn_.close();
          } else if (auto c = takeCloseWaiter()) {
            c->Complete({});
          }
        },
        nullptr);
    if (posted) (void)closed->Wait(ctx);
    container_.stop();
    thread_.join();
    // The thread is gone: release the Proton handles before the container.
    senders_.clear();
    senderIds_.clear();
    sessions_.clear();
    sessionIds_.clear();
    trackers_.clear();
    conn_ = proton::connection();
  }

  uint64_t NextId() { return nextId_.fetch_add(1); }

  // ---- work run on the container thread ---------------------------------

  void OpenSession(uint64_t id, const std::shared_ptr<Completion>& c) {
    if (!conn_ || conn_.closed()) return c->Complete(base::Fail(closedTextNow()));
    auto s = conn_.open_session();
    sessions_[id] = SessionRec{s, c, nullptr, false, {}};
    sessionIds_[s] = id;
  }

  void CloseSession(uint64_t id, const std::shared_ptr<Completion>& c) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.closed) return c->Complete({});
    it->second.closeWaiter = c;
    it->second.session.close();
  }

  void OpenSender(uint64_t sessionId, uint64_t id, const std::string& address, const SenderOptions& opts,
                  const std::shared_ptr<Completion>& c) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || it->second.closed) {
      return c->Complete(base::Fail(it == sessions_.end() ? std::string("session closed") : it->second.failure));
    }
    proton::sender_options so;
    if (!opts.Name.empty()) so.name(opts.Name);
    so.delivery_mode(proton::delivery_mode::AT_LEAST_ONCE);
    proton::source_options source;
    source.durability_mode(terminusDurability(opts.SourceDurability));
    if (!opts.Capabilities.empty()) {
      std::vector<proton::symbol> caps(opts.Capabilities.begin(), opts.Capabilities.end());
      source.capabilities(caps);
    }
    proton::target_options target;
    target.address(address).durability_mode(terminusDurability(opts.TargetDurability));
    so.source(source).target(target);
    auto s = it->second.session.open_sender(address, so);
    senders_[id] = SenderRec{s, sessionId, c, nullptr, false, {}};
    senderIds_[s] = id;
  }

  void CloseSender(uint64_t id, const std::shared_ptr<Completion>& c) {
    auto it = senders_.find(id);
    if (it == senders_.end() || it->second.closed) return c->Complete({});
    it->second.closeWaiter = c;
    it->second.sender.close();
  }

  void Send(uint64_t id, const std::shared_ptr<Message>& m, const std::shared_ptr<Completion>& c) {
    auto it = senders_.find(id);
    if (it == senders_.end()) return c->Complete(base::Fail("sender link closed"));
    if (it->second.closed) return c->Complete(base::Fail(it->second.failure));
    auto t = it->second.sender.send(m->amqp);
    trackers_[t] = TrackerRec{id, c};
  }

  // Runs `fn`, turning a Proton exception into the waiter's failure.
  static void Guard(const std::shared_ptr<Completion>& c, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      c->Complete(base::Fail(e.what()));
    }
  }

  // ---- Proton callbacks (container thread) -------------------------------

  void on_container_start(proton::container& c) override {
    started_->Complete({});
    try {
      c.connect(url_, options_);
    } catch (const std::exception& e) {
      opened_->Complete(base::Fail(e.what()));
      failAll(e.what());
    }
  }

  void on_connection_open(proton::connection& conn) override {
    conn_ = conn;
    {
      std::lock_guard lock(mu_);
      wq_ = &conn.work_queue();
    }
    opened_->Complete({});
  }

  void on_connection_error(proton::connection& conn) override {
    failAll(conditionText(conn.error(), "connection closed by the broker"));
  }
  void on_connection_close(proton::connection&) override { failAll("connection closed"); }

  void on_transport_error(proton::transport& t) override {
    failAll(conditionText(t.error(), "transport error"));
  }

  void on_transport_close(proton::transport&) override {
    failAll("connection closed");
    if (auto c = takeCloseWaiter()) c->Complete({});
  }

  void on_session_open(proton::session& s) override {
    auto id = sessionIds_.find(s);
    if (id == sessionIds_.end()) return;
    auto& rec = sessions_[id->second];
    if (rec.openWaiter) rec.openWaiter->Complete({});
  }

  void on_session_error(proton::session& s) override {
    sessionEnded(s, conditionText(s.error(), "session ended by the broker"));
  }
  void on_session_close(proton::session& s) override { sessionEnded(s, "session closed"); }

  void on_sender_open(proton::sender& s) override {
    auto id = senderIds_.find(s);
    if (id == senderIds_.end()) return;
    // A broker that refuses the link answers with no target and then
    // detaches it with its reason: wait for that.
    if (s.target().address().empty() && !s.target().dynamic()) return;
    auto& rec = senders_[id->second];
    if (rec.openWaiter) rec.openWaiter->Complete({});
  }

  void on_sender_error(proton::sender& s) override {
    senderEnded(s, conditionText(s.error(), "link detached by the broker"));
  }
  void on_sender_close(proton::sender& s) override { senderEnded(s, "link detached"); }
  // Some brokers answer a closing detach with a plain detach.
  void on_sender_detach(proton::sender& s) override { senderEnded(s, "link detached"); }

  void on_tracker_accept(proton::tracker& t) override { settleTracker(t, {}); }
  void on_tracker_reject(proton::tracker& t) override {
    settleTracker(t, base::Fail("message rejected by the broker"));
  }
  void on_tracker_release(proton::tracker& t) override {
    settleTracker(t, base::Fail("message released by the broker"));
  }
  void on_tracker_settle(proton::tracker& t) override {
    if (t.state() == proton::transfer::ACCEPTED) return settleTracker(t, {});
    settleTracker(t, base::Fail(fmt::format("message settled by the broker as {}", proton::to_string(t.state()))));
  }

  void on_error(const proton::error_condition& e) override {
    logging::WithField("package", "kxamqp").Debug("AMQP client error: {}", e.what());
  }

 private:
  struct SessionRec {
    proton::session session;
    std::shared_ptr<Completion> openWaiter;
    std::shared_ptr<Completion> closeWaiter;
    bool closed = false;
    std::string failure;
  };
  struct SenderRec {
    proton::sender sender;
    uint64_t session = 0;
    std::shared_ptr<Completion> openWaiter;
    std::shared_ptr<Completion> closeWaiter;
    bool closed = false;
    std::string failure;
  };
  struct TrackerRec {
    uint64_t sender = 0;
    std::shared_ptr<Completion> waiter;
  };

  std::shared_ptr<Completion> takeCloseWaiter() {
    std::lock_guard lock(mu_);
    return std::exchange(closeWaiter_, nullptr);
  }

  std::string closedTextNow() {
    std::lock_guard lock(mu_);
    return closedText_;
  }

  void settleTracker(proton::tracker& t, base::Status result) {
    auto it = trackers_.find(t);
    if (it == trackers_.end()) return;
    it->second.waiter->Complete(std::move(result));
    trackers_.erase(it);
  }

  void senderEnded(proton::sender& s, const std::string& text) {
    auto id = senderIds_.find(s);
    if (id == senderIds_.end()) return;
    auto rec = senders_.find(id->second);
    if (rec != senders_.end()) endSender(rec->first, rec->second, text);
    // The broker's end is detached: the link is of no further use.
    if (rec != senders_.end()) senders_.erase(rec);
    senderIds_.erase(id);
  }

  void endSender(uint64_t id, SenderRec& rec, const std::string& text) {
    if (!rec.closed) {
      rec.closed = true;
      rec.failure = text;
    }
    if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(rec.failure));
    if (rec.closeWaiter) rec.closeWaiter->Complete({});
    std::erase_if(trackers_, [&](auto& entry) {
      if (entry.second.sender != id) return false;
      entry.second.waiter->Complete(base::Fail(rec.failure));
      return true;
    });
  }

  void sessionEnded(proton::session& s, const std::string& text) {
    auto id = sessionIds_.find(s);
    if (id == sessionIds_.end()) return;
    auto& rec = sessions_[id->second];
    if (!rec.closed) {
      rec.closed = true;
      rec.failure = text;
    }
    if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(rec.failure));
    if (rec.closeWaiter) rec.closeWaiter->Complete({});
    // A broker may refuse a link by ending the whole session.
    for (auto& [senderId, sender] : senders_) {
      if (sender.session == id->second) endSender(senderId, sender, rec.failure);
    }
  }

  // The connection is gone: fail every waiter, refuse further work.
  void failAll(const std::string& text) {
    std::vector<std::weak_ptr<Completion>> waiters;
    {
      std::lock_guard lock(mu_);
      wq_ = nullptr;
      if (closedText_ == "amqp connection closed") closedText_ = text;
      waiters.swap(waiters_);
    }
    opened_->Complete(base::Fail(text));
    for (auto& [id, rec] : sessions_) {
      if (!rec.closed) {
        rec.closed = true;
        rec.failure = text;
      }
      if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(text));
      if (rec.closeWaiter) rec.closeWaiter->Complete({});
    }
    for (auto& [id, rec] : senders_) endSender(id, rec, text);
    for (auto& [t, rec] : trackers_) rec.waiter->Complete(base::Fail(text));
    trackers_.clear();
    for (auto& w : waiters) {
      if (auto c = w.lock()) c->Complete(base::Fail(text));
    }
  }

  const std::string url_;
  const proton::connection_options options_;
  proton::container container_;
  std::jthread thread_;
  std::mutex shutdownMu_;
  std::atomic<uint64_t> nextId_{1};
  const std::shared_ptr<Completion> started_ = std::make_shared<Completion>();
  const std::shared_ptr<Completion> opened_ = std::make_shared<Completion>();

  std::mutex mu_;  // guards the members below up to the container-thread ones
  proton::work_queue* wq_ = nullptr;
  std::string closedText_ = "amqp connection closed";
  std::vector<std::weak_ptr<Completion>> waiters_;
  std::shared_ptr<Completion> closeWaiter_;

  // container thread
  proton::connection conn_;
  std::map<uint64_t, SessionRec> sessions_;
  std::map<proton::session, uint64_t> sessionIds_;
  std::map<uint64_t, SenderRec> senders_;
  std::map<proton::sender, uint64_t> senderIds_;
  std::map<proton::tracker, TrackerRec> trackers_;
};

// ---- ClientConnection -------------------------------------------------------

base::Result<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const CallContext& ctx, const std::string& url,
                                                                       const proton::connection_options& options) {
  std::shared_ptr<ClientEngine> engine;
  try {
    engine = std::make_shared<ClientEngine>(url, options);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (auto status = engine->Start(ctx); !status) return base::Fail(status.error());
  return std::shared_ptr<ClientConnection>(new ClientConnection(std::move(engine)));
}

ClientConnection::~ClientConnection() { engine_->Shutdown(CallContext::Background().WithTimeout(kCloseTimeout)); }

base::Result<std::shared_ptr<ClientSession>> ClientConnection::NewSession(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  uint64_t id = engine_->NextId();
  ClientEngine* e = engine_.get();
  engine_->Post([e, id, c] { ClientEngine::Guard(c, [&] { e->OpenSession(id, c); }); }, c);
  if (auto status = c->Wait(ctx); !status) {
    if (!c->done()) {
      // Not answered in time: close it whenever it opens.
      auto ignored = std::make_shared<Completion>();
      engine_->Post([e, id, ignored] { ClientEngine::Guard(ignored, [&] { e->CloseSession(id, ignored); }); },
                    nullptr);
    }
    return base::Fail(status.error());
  }
  return std::make_shared<ClientSession>(engine_, id);
}

base::Status ClientConnection::Close(const CallContext& ctx) {
  engine_->Shutdown(ctx);
  return {};
}

// ---- ClientSession ----------------------------------------------------------

base::Result<std::shared_ptr<ClientSender>> ClientSession::NewSender(const CallContext& ctx,
                                                                     const std::string& address,
                                                                     const SenderOptions& opts) {
  auto c = std::make_shared<Completion>();
  uint64_t id = engine_->NextId();
  uint64_t session = id_;
  ClientEngine* e = engine_.get();
  engine_->Post(
      [e, session, id, address, opts, c] {
        ClientEngine::Guard(c, [&] { e->OpenSender(session, id, address, opts, c); });
      },
      c);
  if (auto status = c->Wait(ctx); !status) {
    auto ignored = std::make_shared<Completion>();
    engine_->Post([e, id, ignored] { ClientEngine::Guard(ignored, [&] { e->CloseSender(id, ignored); }); },
                  nullptr);
    return base::Fail(status.error());
  }
  return std::make_shared<ClientSender>(engine_, id);
}

base::Status ClientSession::Close(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  if (!engine_->Post([e, id, c] { ClientEngine::Guard(c, [&] { e->CloseSession(id, c); }); }, nullptr)) {
    return {};  // the connection is gone, and the session with it
  }
  return c->Wait(ctx);
}

// ---- ClientSender -----------------------------------------------------------

base::Status ClientSender::Send(const CallContext& ctx, Message message) {
  auto c = std::make_shared<Completion>();
  auto m = std::make_shared<Message>(std::move(message));
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  engine_->Post([e, id, m, c] { ClientEngine::Guard(c, [&] { e->Send(id, m, c); }); }, c);
  return c->Wait(ctx);
}

base::Status ClientSender::Close(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  if (!engine_->Post([e, id, c] { ClientEngine::Guard(c, [&] { e->CloseSender(id, c); }); }, nullptr)) {
    return {};
  }
  return c->Wait(ctx);
}

}  // namespace kxamqp
