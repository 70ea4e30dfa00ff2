#include <fmt/format.h>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/backoff.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

// The connection's life: the attempts over the broker addresses, the close,
// and the reconnection task that rebuilds a lost connection.

namespace kxamqp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string formatMillis(base::Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<milliseconds>(d).count());
}

// How often the reconnection task looks at a connection that is up.
constexpr auto kWatchInterval = milliseconds(500);

constexpr auto kCloseTimeout = seconds(5);
// The close at the end of the process: a broker that does not answer within
// it is left without the closing handshake, so that a stop stays quick.
constexpr auto kFinalCloseTimeout = milliseconds(250);
constexpr auto kDialTimeout = seconds(5);
constexpr auto kSessionTimeout = seconds(1);
// The share of an attempt's time that each broker address gets.
constexpr auto kEndpointTimeout = seconds(5);

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

}  // namespace

base::Status AMQPConnection::establishConnection(const CallContext& ctx,
                                                 const BrokerEndpoint& endpoint) {
  {
    base::MutexLock lock(stateMu_);
    if (conn_) return {};
  }
  DialOptions dial{endpoint.url, endpoint.options, tls_, reader_, resolver_, ssl_};
  auto conn = ClientConnection::Dial(ctx.WithTimeout(kDialTimeout), dial);
  if (!conn) {
    return base::Fail(base::Join(
        {base::Error::New(fmt::format("connection failed to {}", endpoint.masked)), conn.error()}));
  }
  base::MutexLock lock(stateMu_);
  conn_ = std::move(*conn);
  return {};
}

base::Status AMQPConnection::establishSession(const CallContext& ctx,
                                              const BrokerEndpoint& endpoint) {
  std::shared_ptr<ClientConnection> conn;
  {
    base::MutexLock lock(stateMu_);
    if (session_) return {};
    conn = conn_;
  }
  auto failed = [&](const base::Error& e) {
    return base::Fail(base::Join(
        {base::Error::New(fmt::format("session connection failed to {}", endpoint.masked)), e}));
  };
  if (!conn) return failed(ErrNoConnection);
  auto session = conn->NewSession(ctx.WithTimeout(kSessionTimeout));
  if (!session) return failed(session.error());
  base::MutexLock lock(stateMu_);
  session_ = std::move(*session);
  return {};
}

base::Status AMQPConnection::connectTo(const CallContext& ctx, size_t index) {
  const BrokerEndpoint& endpoint = endpoints_.at(index);
  auto status = establishConnection(ctx, endpoint);
  if (status) status = establishSession(ctx, endpoint);
  if (status) return {};
  // A connection without a session is of no use: the next address gets a
  // clean start.
  std::shared_ptr<ClientConnection> conn;
  {
    base::MutexLock lock(stateMu_);
    session_.reset();
    conn = std::exchange(conn_, nullptr);
  }
  if (conn) (void)conn->Close(CallContext::Background().WithTimeout(base::Duration::zero()));
  return status;
}

base::Status AMQPConnection::connect(const CallContext& ctx) {
  base::MutexLock rebuild(rebuildMu_);
  return connectLocked(ctx);
}

base::Status AMQPConnection::connectLocked(const CallContext& ctx) {
  base::Status status = base::Fail(ErrNoConnection);
  bool first = true;
  for (const size_t index : endpoints_.AttemptOrder()) {
    if (auto err = ctx.Err(); !err && !first) break;
    first = false;
    // Each address within a share of time of its own, so that one that
    // does not answer (a frozen broker, a partition) leaves the same time
    // to the next.
    const auto started = clock_.SteadyNow();
    status = connectTo(ctx.WithTimeout(kEndpointTimeout), index);
    endpoints_.RecordAttempt(index, status, clock_.SteadyNow() - started);
    if (status) {
      endpoints_.Succeeded(index);
      status_.SetEndpoint(endpoints_.at(index).masked);
      break;
    }
    endpoints_.Failed(index, status.error());
  }
  if (!status) {
    status_.AttemptFailed(status.error(), now().system);
    return status;
  }
  timeouts_.store(0);
  connected_.store(true);
  if (status_.Up(now())) metrics::RecordAMQPReconnection();
  metrics::RecordAMQPConnectionUp(true);
  endpoints_.RecordInUse(endpoints_.current());
  return {};
}

base::Status AMQPConnection::closeCurrentConnections(base::Duration stepLimit) {
  base::MutexLock rebuild(rebuildMu_);
  return closeLocked(stepLimit);
}

base::Status AMQPConnection::closeLocked(base::Duration stepLimit) {
  const bool wasUp = connected_.exchange(false);
  if (wasUp) {
    // Not through a failed send: a rebuild asked for by a test, or Close.
    if (!destroyed_.load()) (void)status_.Down(base::Error::New("connection closed"), now());
    metrics::RecordAMQPConnectionUp(false);
    endpoints_.RecordInUse(std::nullopt);
    // An orderly close lets the sends in flight finish first.
    operationCalls_.WaitZero();
  } else {
    // A lost connection is torn down without waiting for its broker, which
    // may be frozen: its sends in flight then fail at once, and are waited
    // for below before anything new is built.
    stepLimit = base::Duration::zero();
  }

  std::vector<base::Error> failures;
  // Each close may take `stepLimit`; once one has timed out the broker is
  // not answering, and the remaining steps only tear down without waiting.
  bool unresponsive = false;
  auto closeCtx = [&] {
    return CallContext::Background().WithTimeout(unresponsive ? base::Duration::zero() : stepLimit);
  };
  auto note = [&](const base::Error& e) {
    if (e.Is(ErrDeadlineExceeded)) unresponsive = true;
  };
  for (const auto& sender : links_.Clear()) {
    if (auto status = sender->Close(closeCtx()); !status) {
      note(status.error());
      failures.push_back(
          base::Errorf(status.error(), "failed to close sender: {}", status.error().Text()));
    }
  }
  // The receive side is not built: there are no receivers to close.
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<ClientConnection> conn;
  {
    base::MutexLock lock(stateMu_);
    session = std::exchange(session_, nullptr);
    conn = std::exchange(conn_, nullptr);
  }
  if (session) {
    if (auto status = session->Close(closeCtx()); !status) {
      note(status.error());
      failures.push_back(
          base::Errorf(status.error(), "failed to close session: {}", status.error().Text()));
    }
  }
  if (conn) {
    if (auto status = conn->Close(closeCtx()); !status) {
      failures.push_back(
          base::Errorf(status.error(), "failed to close connection: {}", status.error().Text()));
    }
  }
  // No send of the old connection may judge the new one.
  if (!wasUp) operationCalls_.WaitZero();
  if (failures.empty()) return {};
  return base::Fail(base::Join(std::move(failures)));
}

base::Status AMQPConnection::Close() {
  destroyed_.store(true);
  closing_.request_stop();
  return closeCurrentConnections(kFinalCloseTimeout);
}

base::Status AMQPConnection::reconnect(Rebuild rebuild) {
  base::MutexLock lock(rebuildMu_);
  // Another rebuild may have finished while this one waited for the lock:
  // a connection made since is kept.
  if (rebuild == Rebuild::kIfDown && connected_.load()) return {};
  (void)closeLocked(kCloseTimeout);
  // No deadline for the whole: each address has its own share.
  return connectLocked(CallContext{closing_.get_token(), std::nullopt, &clock_});
}

void AMQPConnection::Start(base::StopScope& scope) {
  reader_->Start(scope);
  scope.Go([self = shared_from_this()](std::stop_token stop) {
    // The stop also ends an attempt in progress, which otherwise runs to
    // its own time-outs (seconds against a broker that does not answer).
    std::stop_callback giveUp(stop, [&self] { self->closing_.request_stop(); });
    Backoff backoff(
        {.first = kFirstReconnectDelay, .cap = self->maxReconnectDelay_, .seed = self->seed_});
    // Since when the connection is down (as this task saw it): no pause is
    // longer than that.
    base::Clock::SteadyTime downSince{};
    bool down = false;
    auto nextPause = [&] {
      const auto now = self->clock_.SteadyNow();
      if (!down) {
        downSince = now;
        down = true;
      }
      return backoff.Next(now - downSince);
    };
    base::Duration pause = kWatchInterval;
    if (!self->connected_.load()) {
      pause = nextPause();
      logger().Debug("amqp connection down, retrying in {}", formatMillis(pause));
    }
    while (true) {
      if (!self->clock_.SleepFor(pause, stop)) {
        logger().Debug("closing amqp reconnection loop");
        return;
      }
      if (self->destroyed_.load()) {
        logger().Debug("closing amqp reconnection loop - instance destroyed");
        return;
      }
      if (self->connected_.load()) {
        self->checkTransport();
        pause = kWatchInterval;
        if (!self->connected_.load()) {
          // A loss seen here: the first attempt follows after a short pause.
          pause = nextPause();
          logger().Debug("amqp connection down, retrying in {}", formatMillis(pause));
        }
        continue;
      }
      if (!down) {
        downSince = self->clock_.SteadyNow();
        down = true;
      }
      const std::string tried = self->endpoints_.inUse().masked;
      logger().WithField("endpoint", tried).Debug("reconnecting to amqp server");
      if (auto status = self->reconnect(Rebuild::kIfDown); status) {
        logger()
            .WithField("endpoint", self->endpoints_.inUse().masked)
            .Info("session re-established");
        backoff.Reset();
        down = false;
        pause = kWatchInterval;
      } else {
        pause = nextPause();
        self->warnIfStillDown(status.error());
        logger()
            .WithField("endpoint", tried)
            .WithError(status.error())
            .Debug("failed to connect to AMQP endpoint retrying in {}", formatMillis(pause));
      }
    }
  });
}

}  // namespace kxamqp
