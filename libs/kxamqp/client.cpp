#include "libs/kxamqp/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <proton/connection.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error.hpp>
#include <proton/error_condition.hpp>
#include <proton/io/connection_driver.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/uuid.hpp>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/errors.h"
#include "libs/logging/logging.h"

namespace kxamqp {
namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);
// When no caller has read the connection for this long, the connection's
// own task takes over reading (broker frames, heart-beats, a broker close).
constexpr auto kQuietBeforeBackgroundRead = std::chrono::milliseconds(20);
// Longest single wait of the background reader; it then re-checks its turn.
constexpr auto kBackgroundPollCap = std::chrono::milliseconds(500);
// How long a waiting caller yields before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);

using Clock = std::chrono::steady_clock;

// The outcome of one operation; the first result wins, later ones are
// ignored. A waiting caller may also be offered the turn to read the
// connection (see ClientEngine::Await).
class Completion {
 public:
  void Complete(base::Status result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
      doneFlag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool done() const { return doneFlag_.load(std::memory_order_acquire); }
  // The message of a send is with the transport: from now on the broker
  // may take it, whatever this caller sees.
  void MarkHandedOver() { handedOver_.store(true, std::memory_order_release); }
  bool handedOver() const { return handedOver_.load(std::memory_order_acquire); }
  base::Status result() {
    std::lock_guard lock(mu_);
    return *result_;
  }
  void OfferTurn() {
    {
      std::lock_guard lock(mu_);
      turn_ = true;
    }
    cv_.notify_all();
  }
  // Waits until done, offered the turn to read, stopped or past the
  // deadline; true when offered the turn (and not done).
  bool WaitForTurn(const CallContext& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return result_.has_value() || turn_; };
    if (ctx.deadline) {
      cv_.wait_until(lock, ctx.stop, *ctx.deadline, ready);
    } else {
      cv_.wait(lock, ctx.stop, ready);
    }
    return !result_ && std::exchange(turn_, false);
  }
  // Takes back an offered turn that will not be used.
  bool TakeBackTurn() {
    std::lock_guard lock(mu_);
    return std::exchange(turn_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::Status> result_;
  std::atomic<bool> doneFlag_{false};  // result_ is set; read without the lock
  std::atomic<bool> handedOver_{false};
  bool turn_ = false;
};

std::string conditionText(const proton::error_condition& condition, std::string_view fallback) {
  if (condition.empty()) return std::string(fallback);
  return condition.what();
}

enum proton::terminus::durability_mode terminusDurability(Durability d) {
  return static_cast<enum proton::terminus::durability_mode>(static_cast<int>(d));
}

std::string sysText(std::string_view op, int err) { return fmt::format("{}: {}", op, std::strerror(err)); }

struct Endpoint {
  std::string host;
  std::string port;
  bool tls = false;
};

base::Result<Endpoint> parseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return base::Fail(fmt::format("invalid endpoint url {}", parsed.error().message()));
  Endpoint out;
  const std::string scheme(parsed->scheme());
  if (scheme.empty() || scheme == "amqp") {
    out.port = "5672";
  } else if (scheme == "amqps") {
    out.port = "5671";
    out.tls = true;
  } else {
    return base::Fail(fmt::format("unsupported url scheme \"{}\"", scheme));
  }
  out.host = std::string(parsed->encoded_host());
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "localhost";
  if (parsed->has_port() && !parsed->port().empty()) out.port = std::string(parsed->port());
  return out;
}

// The system's trust store file, as OpenSSL finds it (SSL_CERT_FILE first).
std::string systemTrustFile() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

// The TLS options of an amqps connection: the system trust store unless a CA
// file is given, and the client certificate when one is.
proton::ssl_client_options sslClientOptions(const TlsConfig& tls) {
  if (tls.empty()) return proton::ssl_client_options();
  const std::string trust = tls.CAFile.empty() ? systemTrustFile() : tls.CAFile;
  if (tls.CertFile.empty()) return proton::ssl_client_options(trust);
  return proton::ssl_client_options(proton::ssl_certificate(tls.CertFile, tls.KeyFile), trust);
}

}  // namespace

// Owns one AMQP connection: the socket, Proton's connection driver over it
// and every Proton object of the connection.
//
// Proton objects are touched only under `io_`. There is no thread of
// Proton's own: a caller that waits for an answer reads the socket itself
// when no one else does (it has "the turn"), so a lone sender takes no
// thread hand-over at all; other waiting callers are woken when the reader
// settles their operation, and one of them gets the turn when the reader is
// done. When no caller has read for a while, the connection's own task reads
// instead, so that broker frames are handled while the connection is idle.
class ClientEngine : public proton::messaging_handler {
 public:
  explicit ClientEngine(DialOptions options)
      : url_(std::move(options.url)), options_(std::move(options.options)), tls_(std::move(options.tls)) {}
  ~ClientEngine() override {
    Shutdown(CallContext::Background().WithTimeout(kCloseTimeout));
    closeSocketLocked();  // no other thread is left
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  base::Status Start(const CallContext& ctx) {
    auto endpoint = parseEndpoint(url_);
    if (!endpoint) return base::Fail(endpoint.error());
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return base::Fail(sysText("eventfd", errno));
    auto fd = dial(ctx, *endpoint);
    if (!fd) return base::Fail(fd.error());
    {
      std::lock_guard lock(io_);
      fd_ = *fd;
      try {
        proton::connection_options opts(options_);
        opts.handler(*this);
        opts.virtual_host(endpoint->host);
        if (endpoint->tls) opts.ssl_client_options(sslClientOptions(tls_));
        driver_.connect(opts);
      } catch (const std::exception& e) {
        closeSocketLocked();
        return base::Fail(e.what());
      }
      processLocked();
    }
    // Our own task reads while no caller does; started before the wait so a
    // failed open is also seen through it.
    background_ = std::jthread([this](std::stop_token stop) { backgroundRead(stop); });
    auto status = Await(opened_, ctx);
    if (!status) {
      Shutdown(CallContext::Background().WithTimeout(kCloseTimeout));
      if (status.error().Text().find("certificate verify failed") != std::string::npos) {
        return base::Fail(base::Errorf(status.error(), "the broker's certificate is not trusted: {}",
                                       status.error().Text()));
      }
    }
    return status;
  }

  // Runs `fn` with the Proton objects and writes what it produced. False
  // when the connection is gone; `waiter` (if given) is then failed, and is
  // also failed should the connection go before the work completes it.
  bool Post(const std::function<void()>& fn, const std::shared_ptr<Completion>& waiter) {
    std::string closed;
    {
      std::lock_guard lock(io_);
      if (!finished_) {
        if (waiter) {
          if (waiters_.size() > 64) {
            std::erase_if(waiters_, [](const std::weak_ptr<Completion>& w) {
              auto c = w.lock();
              return !c || c->done();
            });
          }
          waiters_.push_back(waiter);
        }
        fn();
        processLocked();
        if (pendingOutputLocked()) kick();  // the reader must also wait to write
        return true;
      }
      closed = closedText_;
    }
    if (waiter) waiter->Complete(base::Fail(closed));
    return false;
  }

  // Waits for `c` under `ctx`, reading the connection when it is this
  // caller's turn.
  base::Status Await(const std::shared_ptr<Completion>& c, const CallContext& ctx) {
    for (;;) {
      if (c->done()) return c->result();
      if (auto err = ctx.Err(); !err) {
        if (c->done()) return c->result();
        return err;
      }
      bool mine = false;
      {
        std::lock_guard lock(roleMu_);
        if (!reading_) {
          reading_ = true;
          mine = true;
        } else {
          waitingTurn_.push_back(c);
        }
      }
      if (mine) {
        const bool alive = readOnce(ctx.stop, ctx.deadline, c.get());
        releaseTurn();
        // Work posted before the end was failed with it; this is a safety
        // net against waiting on a connection that can no longer answer.
        if (!alive && !c->done()) {
          std::lock_guard lock(io_);
          c->Complete(base::Fail(closedText_));
        }
        continue;
      }
      // The reader usually settles this operation within a round trip:
      // yield for a moment before sleeping, so that the caller goes on
      // without a wake-up.
      for (auto until = Clock::now() + kSpinBeforeSleep; !c->done() && Clock::now() < until;) {
        std::this_thread::yield();
      }
      const bool offered = c->WaitForTurn(ctx);
      {
        std::lock_guard lock(roleMu_);
        std::erase(waitingTurn_, c);
      }
      // A turn offered just as this caller leaves goes to the next in line.
      if (!offered && c->TakeBackTurn()) releaseTurn(/*wasReading=*/false);
    }
  }

  // Closes the connection (waiting for the broker until `ctx` ends), ends
  // the background reader and closes the socket. Idempotent.
  void Shutdown(const CallContext& ctx) {
    std::lock_guard shutdownLock(shutdownMu_);
    if (shutDown_) return;
    shutDown_ = true;
    auto closed = std::make_shared<Completion>();
    const bool posted = Post(
        [this, closed] {
          auto conn = driver_.connection();
          if (opened() && conn.active()) {
            closeWaiter_ = closed;
            conn.close();
          } else {
            closed->Complete({});
          }
        },
        nullptr);
    if (posted) (void)Await(closed, ctx);
    if (background_.joinable()) {
      background_.request_stop();
      kick();
      background_.join();
    }
    std::lock_guard lock(io_);
    if (!finished_) {
      driver_.disconnected(proton::error_condition("amqp:connection:forced", "connection closed"));
      processLocked();
    }
    // Readers still in poll see the end; the descriptor itself is closed
    // with the engine, when no one can be polling it any more.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    finished_ = true;
    failAll("connection closed");
  }

  uint64_t NextId() { return nextId_.fetch_add(1); }

  std::optional<base::Error> Ended() {
    std::lock_guard lock(io_);
    if (!finished_) return std::nullopt;
    return base::Error::New(closedText_);
  }

  // ---- work run under io_ ---------------------------------------------

  void OpenSession(uint64_t id, const std::shared_ptr<Completion>& c) {
    auto conn = driver_.connection();
    if (!opened() || conn.closed()) return c->Complete(base::Fail(closedText_));
    auto s = conn.open_session();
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

  void Send(uint64_t id, const Message& m, const std::shared_ptr<Completion>& c) {
    auto it = senders_.find(id);
    if (it == senders_.end()) return c->Complete(base::Fail("sender link closed"));
    if (it->second.closed) return c->Complete(base::Fail(it->second.failure));
    auto t = it->second.sender.send(m.amqp);
    trackers_[t] = TrackerRec{id, c};
    c->MarkHandedOver();
  }

  // Runs `fn`, turning a Proton exception into the waiter's failure.
  static void Guard(const std::shared_ptr<Completion>& c, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      c->Complete(base::Fail(e.what()));
    }
  }

  // ---- Proton callbacks (under io_) ----------------------------------

  void on_connection_open(proton::connection&) override {
    opened_->Complete({});
    openedFlag_ = true;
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
    if (auto c = std::exchange(closeWaiter_, nullptr)) c->Complete({});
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

  bool opened() const { return openedFlag_; }

  // ---- socket -----------------------------------------------------------

  // Resolves and connects, non-blocking, within `ctx`.
  base::Result<int> dial(const CallContext& ctx, const Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &res); rc != 0) {
      return base::Fail(fmt::format("lookup {}: {}", endpoint.host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    std::string last = "no address";
    std::stop_callback onStop(ctx.stop, [this] { kick(); });
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = sysText("socket", errno);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
      if (errno != EINPROGRESS) {
        last = sysText(fmt::format("connect {}:{}", endpoint.host, endpoint.port), errno);
        ::close(fd);
        continue;
      }
      for (;;) {
        if (auto err = ctx.Err(); !err) {
          ::close(fd);
          return base::Fail(err.error());
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        int rc = ::poll(fds, 2, pollTimeout(ctx.deadline, std::nullopt));
        if (rc < 0 && errno != EINTR) break;
        drainWake(fds[1]);
        if (rc > 0 && fds[0].revents != 0) break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) return fd;
      last = sysText(fmt::format("connect {}:{}", endpoint.host, endpoint.port), soErr);
      ::close(fd);
    }
    return base::Fail(last);
  }

  void kick() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void drainWake(const pollfd& p) {
    if ((p.revents & POLLIN) == 0) return;
    uint64_t n;
    (void)!::read(wakeFd_, &n, sizeof n);
  }

  static int pollTimeout(std::optional<Clock::time_point> deadline, std::optional<Clock::time_point> other) {
    std::optional<Clock::time_point> until = deadline;
    if (other && (!until || *other < *until)) until = other;
    if (!until) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
  }

  void closeSocketLocked() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool pendingOutputLocked() { return !finished_ && fd_ >= 0 && driver_.write_buffer().size > 0; }

  // Writes what the driver has, as far as the socket takes it.
  void writeLocked() {
    while (fd_ >= 0) {
      auto buf = driver_.write_buffer();
      if (buf.size == 0) return;
      ssize_t n = ::send(fd_, buf.data, buf.size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        driver_.write_done(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      driver_.disconnected(proton::error_condition("proton:io", sysText("write", errno)));
      return;
    }
  }

  // Reads what the socket has.
  void readLocked() {
    while (fd_ >= 0) {
      auto buf = driver_.read_buffer();
      if (buf.size == 0) return;
      ssize_t n = ::recv(fd_, buf.data, buf.size, MSG_DONTWAIT);
      if (n > 0) {
        driver_.read_done(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < buf.size) return;
        continue;
      }
      if (n == 0) {
        driver_.read_close();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      driver_.disconnected(proton::error_condition("proton:io", sysText("read", errno)));
      return;
    }
  }

  // Delivers the driver's events to the callbacks and writes their output,
  // until nothing is left to do.
  void processLocked() {
    if (finished_) return;
    for (int round = 0; round < 1000; ++round) {
      const bool alive = driver_.dispatch();
      writeLocked();
      if (!alive) {
        finished_ = true;
        failAll(closedText_ == "amqp connection closed" ? std::string("connection closed") : closedText_);
        if (auto c = std::exchange(closeWaiter_, nullptr)) c->Complete({});
        return;
      }
      if (!driver_.has_events()) return;
    }
  }

  // One wait for the socket (or a wake-up, the stop, the deadline or the
  // driver's next timer), then handles what arrived. Called with the turn.
  // False when the connection has finished: there is nothing left to read.
  bool readOnce(std::stop_token stop, std::optional<Clock::time_point> deadline, Completion* target) {
    short events = POLLIN;
    std::optional<Clock::time_point> tick;
    int fd;
    {
      std::lock_guard lock(io_);
      if (finished_ || fd_ < 0) return false;
      if (target != nullptr && target->done()) return true;
      tickLocked(tick);
      if (finished_) return false;
      if (driver_.write_buffer().size > 0) events |= POLLOUT;
      fd = fd_;  // open until the engine is destroyed
    }
    std::stop_callback onStop(stop, [this] { kick(); });
    if (stop.stop_requested()) return true;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, pollTimeout(deadline, tick));
    drainWake(fds[1]);
    std::lock_guard lock(io_);
    if (finished_) return false;
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readLocked();
    writeLocked();
    processLocked();
    return !finished_;
  }

  // Lets the driver send heart-beats and notice a silent peer; `next` is
  // when it wants to be asked again.
  void tickLocked(std::optional<Clock::time_point>& next) {
    const auto nowSteady = Clock::now();
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(nowSteady.time_since_epoch()).count();
    const auto due = driver_.tick(proton::timestamp(nowMs)).milliseconds();
    processLocked();
    if (due > 0) next = nowSteady + std::chrono::milliseconds(std::max<int64_t>(due - nowMs, 0));
  }

  // Gives up the turn: to the longest-waiting caller, else (after a quiet
  // spell) to the background reader.
  void releaseTurn(bool wasReading = true, bool callerActivity = true) {
    std::shared_ptr<Completion> next;
    {
      std::lock_guard lock(roleMu_);
      if (wasReading) reading_ = false;
      if (callerActivity) lastRead_ = Clock::now();
      while (!waitingTurn_.empty()) {
        auto c = waitingTurn_.front();
        waitingTurn_.pop_front();
        if (!c->done()) {
          next = std::move(c);
          break;
        }
      }
    }
    if (next) next->OfferTurn();
  }

  // The connection's own reader: reads whenever no caller has for a while.
  void backgroundRead(std::stop_token stop) {
    while (!stop.stop_requested()) {
      Clock::time_point quietUntil;
      bool mine = false;
      {
        std::lock_guard lock(roleMu_);
        quietUntil = lastRead_ + kQuietBeforeBackgroundRead;
        if (!reading_ && waitingTurn_.empty() && Clock::now() >= quietUntil) {
          reading_ = true;
          mine = true;
        }
      }
      if (!mine) {
        base::SleepUntil(stop, std::max(quietUntil, Clock::now() + std::chrono::milliseconds(1)));
        continue;
      }
      const bool finished = !readOnce(stop, Clock::now() + kBackgroundPollCap, nullptr);
      releaseTurn(/*wasReading=*/true, /*callerActivity=*/false);
      if (finished) base::WaitForStop(stop);  // nothing more to read
    }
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
    if (closedText_ == "amqp connection closed") closedText_ = text;
    std::vector<std::weak_ptr<Completion>> waiters;
    waiters.swap(waiters_);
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
  const TlsConfig tls_;
  std::mutex shutdownMu_;
  bool shutDown_ = false;  // under shutdownMu_
  std::atomic<uint64_t> nextId_{1};
  const std::shared_ptr<Completion> opened_ = std::make_shared<Completion>();
  int wakeFd_ = -1;  // wakes a reader out of poll
  std::jthread background_;

  // Who reads the socket.
  std::mutex roleMu_;
  bool reading_ = false;
  Clock::time_point lastRead_{};
  std::deque<std::shared_ptr<Completion>> waitingTurn_;

  // Everything below is guarded by io_.
  std::mutex io_;
  int fd_ = -1;
  proton::io::connection_driver driver_{proton::uuid::random().str()};
  bool finished_ = false;  // the transport has closed: no more work
  bool openedFlag_ = false;
  std::string closedText_ = "amqp connection closed";
  std::vector<std::weak_ptr<Completion>> waiters_;
  std::shared_ptr<Completion> closeWaiter_;
  std::map<uint64_t, SessionRec> sessions_;
  std::map<proton::session, uint64_t> sessionIds_;
  std::map<uint64_t, SenderRec> senders_;
  std::map<proton::sender, uint64_t> senderIds_;
  std::map<proton::tracker, TrackerRec> trackers_;
};

// ---- ClientConnection -------------------------------------------------------

base::Result<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const CallContext& ctx,
                                                                       const DialOptions& options) {
  std::shared_ptr<ClientEngine> engine;
  try {
    engine = std::make_shared<ClientEngine>(options);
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
  if (auto status = e->Await(c, ctx); !status) {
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

std::optional<base::Error> ClientConnection::Ended() const { return engine_->Ended(); }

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
  engine_->Post([&] { ClientEngine::Guard(c, [&] { e->OpenSender(session, id, address, opts, c); }); }, c);
  if (auto status = e->Await(c, ctx); !status) {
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
  return e->Await(c, ctx);
}

// ---- ClientSender -----------------------------------------------------------

base::Status ClientSender::Send(const CallContext& ctx, Message message) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  engine_->Post([&] { ClientEngine::Guard(c, [&] { e->Send(id, message, c); }); }, c);
  auto status = e->Await(c, ctx);
  if (!status && c->handedOver() && status.error().Is(ErrDeadlineExceeded)) {
    // Same text, so that logs and callers reading it see the time-out.
    return base::Fail(base::Error::WithCauses(status.error().Text(), {ErrOutcomeUnknown, status.error()}));
  }
  return status;
}

base::Status ClientSender::Close(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  if (!engine_->Post([e, id, c] { ClientEngine::Guard(c, [&] { e->CloseSender(id, c); }); }, nullptr)) {
    return {};
  }
  return e->Await(c, ctx);
}

}  // namespace kxamqp
