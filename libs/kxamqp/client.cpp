#include "libs/kxamqp/client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <proton/connection.hpp>
#include <proton/error_condition.hpp>
#include <proton/io/connection_driver.hpp>
#include <proton/ssl.hpp>
#include <proton/uuid.hpp>

#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/completion.h"
#include "libs/kxamqp/connection_handler.h"
#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/read_turn.h"
#include "libs/kxamqp/socket.h"
#include "libs/kxamqp/tls_diagnosis.h"

namespace kxamqp {
namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Longest single wait of the background reader; it then re-checks its turn.
constexpr auto kBackgroundPollCap = std::chrono::milliseconds(500);
// How long a waiting caller yields before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);

using TimePoint = base::Clock::SteadyTime;

// The system's trust store file, as OpenSSL finds it (SSL_CERT_FILE first).
std::string systemTrustFile() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env());
      env != nullptr && *env != '\0')
    return env;
  return X509_get_default_cert_file();
}

}  // namespace

base::Result<proton::ssl_client_options> MakeSslClientOptions(const TlsConfig& tls) {
  // Proton's constructor leaks its TLS context when the credentials fail:
  // they are checked here first.
  if (!tls.CertFile.empty()) {
    if (auto s = CheckClientCertificate(tls.CertFile, tls.KeyFile); !s) {
      return base::Fail(base::Errorf(s.error(), "the client key does not match its certificate: {}",
                                     s.error().Text()));
    }
  }
  try {
    if (tls.empty()) return proton::ssl_client_options();
    const std::string trust = tls.CAFile.empty() ? systemTrustFile() : tls.CAFile;
    if (tls.CertFile.empty()) return proton::ssl_client_options(trust);
    return proton::ssl_client_options(proton::ssl_certificate(tls.CertFile, tls.KeyFile), trust);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Owns one AMQP connection: its Socket, Proton's connection driver over it,
// the ConnectionHandler with every Proton object of the connection, the
// ReadTurn and the background reader.
//
// Proton objects (driver_, handler_) and the socket's descriptor state are
// touched only under `io_`. A caller waiting for an answer reads the socket
// itself when it has the turn (read_turn.h says why); the ConnectionReader
// reads it from Start until Shutdown.
class ClientEngine {
 public:
  explicit ClientEngine(DialOptions options)
      : url_(std::move(options.url)),
        options_(options.options),
        tls_(std::move(options.tls)),
        reader_(std::move(options.reader)),
        resolver_(std::move(options.resolver)),
        ssl_(std::move(options.ssl)) {}
  ~ClientEngine() { Shutdown(CallContext::Background().WithTimeout(kCloseTimeout)); }

  base::Status Start(const CallContext& ctx) EXCLUDES(io_) {
    auto endpoint = ParseEndpoint(url_);
    if (!endpoint) return base::Fail(endpoint.error());
    if (auto s = socket_.Init(); !s) return s;
    std::optional<proton::ssl_client_options> ssl = ssl_;
    if (endpoint->tls && !ssl) {
      auto made = MakeSslClientOptions(tls_);
      if (!made) return base::Fail(made.error());
      ssl = std::move(*made);
    }
    if (auto s = socket_.Dial(ctx, *endpoint, resolver_.get()); !s) return s;
    std::shared_ptr<Completion> opened;
    {
      base::MutexLock lock(io_);
      TlsDiagnosisScope diagnosis(&tlsFailure_);
      opened = handler_.opened();
      try {
        proton::connection_options opts(options_);
        opts.handler(handler_);
        opts.virtual_host(endpoint->host);
        if (endpoint->tls) opts.ssl_client_options(*ssl);
        driver_.connect(opts);
      } catch (const std::exception& e) {
        socket_.Shutdown();
        socketClosed_ = true;
        return base::Fail(e.what());
      }
      processLocked();
    }
    // The reader reads while no caller does; attached before the wait so a
    // failed open is also seen through it.
    if (reader_) reader_->Attach(this);
    auto status = Await(opened, ctx);
    if (!status) {
      Shutdown(CallContext::Background().WithTimeout(kCloseTimeout));
      std::optional<std::string> check;
      {
        base::MutexLock lock(io_);
        check = DescribeTlsFailure(tlsFailure_);
      }
      if (!check && status.error().Text().find("certificate verify failed") != std::string::npos)
        check = "the broker's certificate is not trusted";
      if (check) {
        return base::Fail(base::Errorf(status.error(), "{}: {}", *check, status.error().Text()));
      }
    }
    return status;
  }

  // Runs `fn` with the Proton objects and writes what it produced. False
  // when the connection is gone; `waiter` (if given) is then failed, and is
  // also failed should the connection go before the work completes it.
  bool Post(const std::function<void()>& fn, const std::shared_ptr<Completion>& waiter)
      EXCLUDES(io_) {
    if (!waiter) return Post(fn, std::span<const std::shared_ptr<Completion>>());
    return Post(fn, std::span<const std::shared_ptr<Completion>>(&waiter, 1));
  }
  // The same with any number of waiters.
  bool Post(const std::function<void()>& fn, std::span<const std::shared_ptr<Completion>> waiters)
      EXCLUDES(io_) {
    std::string closed;
    {
      base::MutexLock lock(io_);
      TlsDiagnosisScope diagnosis(&tlsFailure_);
      if (!finished_) {
        for (const auto& waiter : waiters) handler_.Watch(waiter);
        fn();
        processLocked();
        if (pendingOutputLocked()) socket_.Wake();  // the reader must also wait to write
        return true;
      }
      closed = handler_.closedText();
    }
    for (const auto& waiter : waiters) waiter->Complete(base::Fail(closed));
    return false;
  }

  // Waits for `c` under `ctx`, reading the connection when it is this
  // caller's turn.
  base::Status Await(const std::shared_ptr<Completion>& c, const CallContext& ctx) EXCLUDES(io_) {
    for (;;) {
      if (c->done()) return c->result();
      if (auto err = ctx.Err(); !err) {
        if (c->done()) return c->result();
        return err;
      }
      if (turn_.TakeOrQueue(c)) {
        const bool alive = readOnce(ctx.stop, ctx.WaitLimit(), c.get());
        turn_.Release(/*wasReading=*/true, /*callerActivity=*/true);
        // Work posted before the end was failed with it; this is a safety
        // net against waiting on a connection that can no longer answer.
        if (!alive && !c->done()) {
          base::MutexLock lock(io_);
          c->Complete(base::Fail(handler_.closedText()));
        }
        continue;
      }
      // The reader usually settles this operation within a round trip:
      // yield for a moment before sleeping, so that the caller goes on
      // without a wake-up.
      for (auto until = clock_.SteadyNow() + kSpinBeforeSleep;
           !c->done() && clock_.SteadyNow() < until;) {
        std::this_thread::yield();
      }
      const bool offered = c->WaitForTurn(ctx);
      turn_.Leave(c);
      // A turn offered just as this caller leaves goes to the next in line.
      if (!offered && c->TakeBackTurn())
        turn_.Release(/*wasReading=*/false, /*callerActivity=*/true);
    }
  }

  // Closes the connection (waiting for the broker until `ctx` ends), ends
  // the background reader and shuts the socket down. Idempotent.
  void Shutdown(const CallContext& ctx) EXCLUDES(shutdownMu_, io_) {
    base::MutexLock shutdownLock(shutdownMu_);
    if (shutDown_) return;
    shutDown_ = true;
    auto closed = std::make_shared<Completion>();
    const bool posted =
        Post([this, closed] { handler().CloseConnection(connection(), closed); }, nullptr);
    if (posted) (void)Await(closed, ctx);
    if (reader_) reader_->Detach(this);
    base::MutexLock lock(io_);
    if (!finished_) {
      driver_.disconnected(proton::error_condition("amqp:connection:forced", "connection closed"));
      processLocked();
    }
    // Readers still waiting see the end; the descriptor itself is closed
    // with the engine, when no one can be waiting on it any more.
    socket_.Shutdown();
    finished_ = true;
    handler_.FailAll({CloseReason::Kind::kClosed, "connection closed"});
  }

  uint64_t NextId() { return nextId_.fetch_add(1); }

  std::optional<CloseReason> Ended() EXCLUDES(io_) {
    base::MutexLock lock(io_);
    if (!finished_) return std::nullopt;
    return handler_.closeReason().value_or(
        CloseReason{CloseReason::Kind::kClosed, handler_.closedText()});
  }

  // The handler and the connection, for work that Post runs under io_ (the
  // analysis does not follow the lock into the posted function).
  ConnectionHandler& handler() NO_THREAD_SAFETY_ANALYSIS { return handler_; }
  proton::connection connection() NO_THREAD_SAFETY_ANALYSIS { return driver_.connection(); }

  // Runs `fn`, turning a Proton exception into the waiter's failure.
  static void Guard(const std::shared_ptr<Completion>& c, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      c->Complete(base::Fail(e.what()));
    }
  }

  // The ConnectionReader's work: reads whenever no caller has for a while,
  // until `stop`.
  void backgroundRead(std::stop_token stop) EXCLUDES(io_) {
    while (!stop.stop_requested()) {
      TimePoint quietUntil;
      if (!turn_.TakeForBackground(quietUntil)) {
        (void)clock_.SleepUntil(
            std::max(quietUntil, clock_.SteadyNow() + std::chrono::milliseconds(1)), stop);
        continue;
      }
      const bool finished = !readOnce(stop, clock_.SteadyNow() + kBackgroundPollCap, nullptr);
      turn_.Release(/*wasReading=*/true, /*callerActivity=*/false);
      if (finished) base::WaitForStop(stop);  // nothing more to read
    }
  }

 private:
  bool pendingOutputLocked() REQUIRES(io_) {
    return !finished_ && !socketClosed_ && socket_.open() && driver_.write_buffer().size > 0;
  }

  // Delivers the driver's events to the handler and writes their output,
  // until nothing is left to do.
  void processLocked() REQUIRES(io_) {
    if (finished_) return;
    for (int round = 0; round < 1000; ++round) {
      const bool alive = driver_.dispatch();
      if (!socketClosed_) socket_.WriteFrom(driver_);
      if (!alive) {
        finished_ = true;
        handler_.Finished({CloseReason::Kind::kClosed, "connection closed"});
        return;
      }
      if (!driver_.has_events()) return;
    }
  }

  // One wait for the socket (or a wake-up, the stop, the deadline or the
  // driver's next timer), then handles what arrived. Called with the turn.
  // False when the connection has finished: there is nothing left to read.
  bool readOnce(std::stop_token stop, std::optional<TimePoint> deadline, Completion* target)
      EXCLUDES(io_) {
    short events = POLLIN;
    std::optional<TimePoint> tick;
    {
      base::MutexLock lock(io_);
      TlsDiagnosisScope diagnosis(&tlsFailure_);
      if (finished_ || socketClosed_ || !socket_.open()) return false;
      if (target != nullptr && target->done()) return true;
      tickLocked(tick);
      if (finished_) return false;
      if (driver_.write_buffer().size > 0) events |= POLLOUT;
    }
    std::stop_callback onStop(stop, [this] { socket_.Wake(); });
    if (stop.stop_requested()) return true;
    const Socket::Ready ready = socket_.Wait(events, deadline, tick);
    base::MutexLock lock(io_);
    TlsDiagnosisScope diagnosis(&tlsFailure_);
    if (finished_) return false;
    if (ready.input) socket_.ReadInto(driver_);
    socket_.WriteFrom(driver_);
    processLocked();
    return !finished_;
  }

  // Lets the driver send heart-beats and notice a silent peer; `next` is
  // when it wants to be asked again.
  void tickLocked(std::optional<TimePoint>& next) REQUIRES(io_) {
    const auto nowSteady = clock_.SteadyNow();
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(nowSteady.time_since_epoch()).count();
    const auto due = driver_.tick(proton::timestamp(nowMs)).milliseconds();
    processLocked();
    if (due > 0) next = nowSteady + std::chrono::milliseconds(std::max<int64_t>(due - nowMs, 0));
  }

  const std::string url_;
  const proton::connection_options options_;
  const TlsConfig tls_;
  const std::shared_ptr<ConnectionReader> reader_;
  const std::shared_ptr<Resolver> resolver_;
  const std::optional<proton::ssl_client_options> ssl_;
  // The protocol's timers (heart-beats, the reader's quiet spell, the
  // polls): real time, as the socket and the broker count it.
  const base::Clock& clock_ = base::RealClock();
  base::Mutex shutdownMu_;
  bool shutDown_ GUARDED_BY(shutdownMu_) = false;
  std::atomic<uint64_t> nextId_{1};
  ReadTurn turn_{clock_};
  Socket socket_;  // its descriptor state under io_; Wait and Wake without it

  // Everything below is guarded by io_.
  base::Mutex io_;
  ConnectionHandler handler_ GUARDED_BY(io_);
  proton::io::connection_driver driver_ GUARDED_BY(io_){proton::uuid::random().str()};
  bool finished_ GUARDED_BY(io_) = false;      // the transport has closed: no more work
  bool socketClosed_ GUARDED_BY(io_) = false;  // the socket failed before the driver ran
  TlsFailure tlsFailure_ GUARDED_BY(io_);      // what a failed handshake's checks said
};

// ---- ConnectionReader -------------------------------------------------------

void ConnectionReader::Start(base::StopScope& scope) {
  scope.Go([self = shared_from_this()](std::stop_token stop) { self->run(stop); });
}

void ConnectionReader::Attach(ClientEngine* engine) {
  {
    base::MutexLock lock(mu_);
    detach_.request_stop();  // the engine read so far, if any
    detach_ = std::stop_source();
    current_ = engine;
  }
  cv_.NotifyAll();
}

void ConnectionReader::Detach(ClientEngine* engine) {
  base::MutexLock lock(mu_);
  if (current_ == engine) {
    detach_.request_stop();
    current_ = nullptr;
  }
  cv_.Wait(lock, std::stop_token(), [&]() REQUIRES(mu_) { return reading_ != engine; });
}

void ConnectionReader::run(const std::stop_token& stop) {
  for (;;) {
    ClientEngine* engine = nullptr;
    std::stop_source detach;
    {
      base::MutexLock lock(mu_);
      cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return current_ != nullptr; });
      if (stop.stop_requested()) return;
      engine = reading_ = current_;
      detach = detach_;
    }
    {
      // The engine's detach or the scope's stop ends this reading.
      std::stop_callback onStop(stop, [&detach] { detach.request_stop(); });
      engine->backgroundRead(detach.get_token());
    }
    {
      base::MutexLock lock(mu_);
      reading_ = nullptr;
    }
    cv_.NotifyAll();
  }
}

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

ClientConnection::~ClientConnection() {
  engine_->Shutdown(CallContext::Background().WithTimeout(kCloseTimeout));
}

std::optional<base::Error> ClientConnection::Ended() const {
  auto reason = engine_->Ended();
  if (!reason) return std::nullopt;
  return base::Error::New(reason->text);
}

base::Result<std::shared_ptr<ClientSession>> ClientConnection::NewSession(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  uint64_t id = engine_->NextId();
  ClientEngine* e = engine_.get();
  engine_->Post(
      [e, id, c] {
        ClientEngine::Guard(c, [&] { e->handler().OpenSession(e->connection(), id, c); });
      },
      c);
  if (auto status = e->Await(c, ctx); !status) {
    if (!c->done()) {
      // Not answered in time: close it whenever it opens.
      auto ignored = std::make_shared<Completion>();
      engine_->Post(
          [e, id, ignored] {
            ClientEngine::Guard(ignored, [&] { e->handler().CloseSession(id, ignored); });
          },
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
      [&] {
        ClientEngine::Guard(c, [&] { e->handler().OpenSender(session, id, address, opts, c); });
      },
      c);
  if (auto status = e->Await(c, ctx); !status) {
    auto ignored = std::make_shared<Completion>();
    engine_->Post(
        [e, id, ignored] {
          ClientEngine::Guard(ignored, [&] { e->handler().CloseSender(id, ignored); });
        },
        nullptr);
    return base::Fail(status.error());
  }
  return std::make_shared<ClientSender>(engine_, id);
}

base::Status ClientSession::Close(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  if (!engine_->Post(
          [e, id, c] { ClientEngine::Guard(c, [&] { e->handler().CloseSession(id, c); }); },
          nullptr)) {
    return {};  // the connection is gone, and the session with it
  }
  return e->Await(c, ctx);
}

// ---- ClientSender -----------------------------------------------------------

namespace {
// A send that timed out after its message was handed over may still reach
// the broker: the same text, so that logs and callers see the time-out, and
// ErrOutcomeUnknown beside it.
base::Status sendOutcome(const Completion& c, base::Status status) {
  if (!status && c.handedOver() && status.error().Is(ErrDeadlineExceeded)) {
    return base::Fail(
        base::Error::WithCauses(status.error().Text(), {ErrOutcomeUnknown, status.error()}));
  }
  return status;
}

}  // namespace

base::Status ClientSender::Send(const CallContext& ctx, Message message) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  engine_->Post([&] { ClientEngine::Guard(c, [&] { e->handler().Send(id, message, c); }); }, c);
  return sendOutcome(*c, e->Await(c, ctx));
}

std::vector<base::Status> ClientSender::SendBatch(const CallContext& ctx,
                                                  std::span<Message> messages,
                                                  const BatchOptions& options) {
  ClientEngine* e = engine_.get();
  const uint64_t id = id_;
  const size_t window = std::max<size_t>(options.window, 1);
  std::vector<base::Status> out;
  out.reserve(messages.size());
  std::vector<std::shared_ptr<Completion>> waiters(messages.size());
  size_t posted = 0;
  bool stopped = false;  // a message failed other than by a refusal
  while (out.size() < messages.size()) {
    const size_t settled = out.size();
    // The window is filled again once half of it has been settled, so that
    // the hand-overs (each a write) carry several messages.
    if (!stopped && posted < messages.size() && posted - settled <= window / 2) {
      if (auto err = ctx.Err(); !err) {
        // Stopped or past the deadline: nothing more is handed over.
        stopped = true;
        if (settled == posted) out.push_back(base::Fail(err.error()));
        continue;
      }
      // Every free place of the window in one turn of the engine.
      const size_t first = posted;
      posted = std::min(messages.size(), settled + window);
      for (size_t i = first; i < posted; ++i) waiters[i] = std::make_shared<Completion>();
      e->Post(
          [&] {
            for (size_t i = first; i < posted; ++i) {
              ClientEngine::Guard(waiters[i],
                                  [&] { e->handler().Send(id, messages[i], waiters[i]); });
            }
          },
          std::span<const std::shared_ptr<Completion>>(waiters).subspan(first, posted - first));
    }
    if (settled >= posted) {  // not handed over
      out.push_back(base::Fail(ErrBatchStopped));
      continue;
    }
    // After a failure the messages in flight take only what is known now.
    const Completion& c = *waiters[settled];
    auto status = e->Await(waiters[settled],
                           ctx.WithTimeout(stopped ? base::Duration::zero() : options.timeout));
    status = sendOutcome(c, std::move(status));
    if (!status && !status.error().Is(ErrDeliveryRefused)) stopped = true;
    out.push_back(std::move(status));
    waiters[settled].reset();
  }
  return out;
}

base::Status ClientSender::Close(const CallContext& ctx) {
  auto c = std::make_shared<Completion>();
  ClientEngine* e = engine_.get();
  uint64_t id = id_;
  if (!engine_->Post(
          [e, id, c] { ClientEngine::Guard(c, [&] { e->handler().CloseSender(id, c); }); },
          nullptr)) {
    return {};
  }
  return e->Await(c, ctx);
}

}  // namespace kxamqp
