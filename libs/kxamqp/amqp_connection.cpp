#include "libs/kxamqp/amqp_connection.h"

#include <functional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <proton/duration.hpp>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/backoff.h"
#include "libs/kxamqp/tls_keylog.h"
#include "libs/kxamqp/tracing/tracing.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace kxamqp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string formatMillis(base::Duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<milliseconds>(d).count());
}

// How often the reconnection task looks at a connection that is up.
constexpr auto kWatchInterval = milliseconds(500);

constexpr auto kLinkOpenTimeout = seconds(5);
constexpr auto kCloseTimeout = seconds(5);
// The close at the end of the process: a broker that does not answer within
// it is left without the closing handshake, so that a stop stays quick.
constexpr auto kFinalCloseTimeout = milliseconds(250);
constexpr auto kDialTimeout = seconds(5);
constexpr auto kSessionTimeout = seconds(1);
constexpr auto kReconnectTimeout = seconds(5);

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

// "<outer>: <context><inner>" keeping both as causes (the "%w: ...%w" forms).
base::Error wrap2(const base::Error& outer, std::string_view context, const base::Error& inner) {
  return base::Error::WithCauses(fmt::format("{}: {}{}", outer.Text(), context, inner.Text()),
                                 {outer, inner});
}

void configureSaslConnectionOptions(const Config& config, proton::connection_options& options) {
  if (config.Authentication != "SASL") return;
  options.sasl_enabled(true);
  if (config.Credential.empty() || config.Credential == "anonymous") {
    options.sasl_allowed_mechs("ANONYMOUS");
    return;
  }
  // PLAIN named explicitly: left to choose, Proton may settle on ANONYMOUS
  // and a wrong password would then go unnoticed.
  options.user(config.Credential);
  options.password(config.Secret);
  options.sasl_allowed_mechs("PLAIN");
  options.sasl_allow_insecure_mechs(true);
}

base::Status configureAzureConnectionOptions(const Config& config, std::string& endpoint) {
  if (config.Authentication != "AZURESB") return {};
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return base::Fail(fmt::format("invalid endpoint url {}", parsed.error().message()));
  boost::urls::url url(*parsed);
  url.set_user(config.Credential);
  url.set_password(config.Secret);
  endpoint = std::string(url.buffer());
  return {};
}

// Credentials in the URL mean SASL PLAIN with them, whatever else was
// configured; Proton, left to choose, may pick ANONYMOUS instead.
void configureUrlCredentials(const std::string& endpoint, proton::connection_options& options) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed || !parsed->has_userinfo()) return;
  options.sasl_enabled(true);
  options.user(parsed->user());
  options.password(parsed->password());
  options.sasl_allowed_mechs("PLAIN");
  options.sasl_allow_insecure_mechs(true);
}

bool isTls(const std::string& url) {
  return url.size() >= 5 && (url.compare(0, 5, "amqps") == 0 || url.compare(0, 5, "AMQPS") == 0);
}

base::Status configureTlsDebugConnectionOptions(const Config& config) {
  if (!config.DebugTLS) return {};
  bool anyTls = false;
  for (const auto& url : BrokerUrls(config)) anyTls = anyTls || isTls(url);
  if (!anyTls) return {};
  logger().Warning("enabling keylogging for tls tracing in wireshark");
  return EnableTlsKeyLog(kTlsKeyLogPath);
}

}  // namespace

base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope& scope,
                                                            const Config& config,
                                                            const ConnectionOptions& options) {
  proton::connection_options common;
  configureSaslConnectionOptions(config, common);
  if (!configureTlsDebugConnectionOptions(config))
    return base::Fail("tsldebug configuration failed");
  if (!config.Identifier.empty()) common.container_id(config.Identifier);
  if (config.IdleTimeout > base::Duration::zero()) {
    common.idle_timeout(
        proton::duration(std::chrono::duration_cast<milliseconds>(config.IdleTimeout).count()));
  }
  std::vector<BrokerEndpoint> endpoints;
  for (const std::string& url : BrokerUrls(config)) {
    BrokerEndpoint endpoint{url, "", common};
    if (!configureAzureConnectionOptions(config, endpoint.url))
      return base::Fail("azuresb configuration failed");
    configureUrlCredentials(endpoint.url, endpoint.options);
    endpoint.masked = MaskPassword(endpoint.url);
    endpoints.push_back(std::move(endpoint));
  }

  auto conn = std::make_shared<AMQPConnection>(config, std::move(endpoints), options);
  metrics::RecordAMQPConnectionUp(false);
  conn->recordEndpointInUse(std::nullopt);
  conn->resolver_->Start(scope);
  CallContext first{scope.token(), std::nullopt};
  if (auto status = conn->connect(first); !status) {
    logger()
        .WithField("endpoint", conn->endpoints_[conn->current_.load()].masked)
        .WithError(status.error())
        .Error("failed to connect to AMQP endpoint");
  } else {
    logger()
        .WithField("endpoint", conn->endpoints_[conn->current_.load()].masked)
        .Info("session established");
  }
  conn->Start(scope);
  return std::shared_ptr<Connection>(std::move(conn));
}

AMQPConnection::AMQPConnection(const Config& config, std::vector<BrokerEndpoint> endpoints,
                               const ConnectionOptions& options)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      seed_(options.seed),
      endpoints_(std::move(endpoints)),
      endpointFailures_(endpoints_.size()),
      status_(ConnectionStatus::Now{clock_.SystemNow(), clock_.SteadyNow()}),
      maxTimeouts_(config.MaxTimeoutsUntilReconnect),
      maxReconnectDelay_(config.MaxReconnectDelay > base::Duration::zero()
                             ? config.MaxReconnectDelay
                             : kDefaultMaxReconnectDelay),
      tls_(config.TLS),
      resolver_(std::make_shared<ResolverWorker>(options.lookup ? options.lookup : SystemLookup)) {
  if (config.SendTimeout > base::Duration::zero()) sendTimeout_ = config.SendTimeout;
  bool anyTls = false;
  for (const auto& e : endpoints_) anyTls = anyTls || isTls(e.url);
  if (anyTls) {
    // Made once: a dial then loads no trust store and no key of its own.
    if (auto ssl = MakeSslClientOptions(tls_)) ssl_ = std::move(*ssl);
  }
  if (!endpoints_.empty()) status_.SetEndpoint(endpoints_.front().masked);
}

AMQPConnection::~AMQPConnection() {
  // Normally closed by Close; make sure no client thread outlives us.
  base::MutexLock lock(stateMu_);
  session_.reset();
  conn_.reset();
}

base::Status AMQPConnection::IsOperational() const {
  if (destroyed_.load()) return base::Fail(ErrDestroyed);
  if (!connected_.load()) return base::Fail(ErrNoConnection);
  return {};
}

base::Status AMQPConnection::Send(const CallContext& ctx, const std::string& name,
                                  const std::string& address, Message message) {
  return SendWithOpts(ctx, name, address, std::move(message), nullptr);
}

base::Status AMQPConnection::SendWithOpts(const CallContext& ctx, const std::string& name,
                                          const std::string& address, Message message,
                                          const SenderOptions* opts) {
  const InFlight::Scope counted(operationCalls_);

  if (auto status = IsOperational(); !status) return status;
  auto sender = getOrCreateSender(ctx, name, address, opts);
  if (!sender) return base::Fail(wrap2(ErrSend, "getOrCreateSender ", sender.error()));
  tracing::Inject(ctx, &message);
  auto sent = (*sender)->Send(ctx.WithTimeout(sendTimeout_), std::move(message));
  if (!sent && sent.error().Is(ErrDeliveryRefused)) {
    // The broker answered: the connection works, only this message failed.
    timeouts_.store(0);
    noteRefusedDelivery(address, sent.error());
    return base::Fail(wrap2(ErrSend, "send ", sent.error()));
  }
  if (!sent) return base::Fail(wrap2(ErrSend, "send ", checkForConnectionError(sent.error())));
  timeouts_.store(0);
  return {};
}

std::vector<base::Status> AMQPConnection::SendBatch(const CallContext& ctx, const std::string& name,
                                                    const std::string& address,
                                                    std::vector<Message> messages,
                                                    const SenderOptions* opts) {
  const InFlight::Scope counted(operationCalls_);

  // The first message fails with `e`, the others were not sent.
  auto failFirst = [&](const base::Error& e) {
    std::vector<base::Status> out(messages.size(), base::Fail(ErrBatchStopped));
    if (!out.empty()) out.front() = base::Fail(e);
    return out;
  };
  if (messages.empty()) return {};
  if (auto status = IsOperational(); !status) return failFirst(status.error());
  auto sender = getOrCreateSender(ctx, name, address, opts);
  if (!sender) return failFirst(wrap2(ErrSend, "getOrCreateSender ", sender.error()));
  for (Message& message : messages) tracing::Inject(ctx, &message);
  auto sent =
      (*sender)->SendBatch(ctx, messages, {.window = kBatchWindow, .timeout = sendTimeout_});
  bool failed = false;
  for (base::Status& status : sent) {
    if (status) {
      timeouts_.store(0);
    } else if (status.error().Is(ErrDeliveryRefused)) {
      timeouts_.store(0);
      noteRefusedDelivery(address, status.error());
      status = base::Fail(wrap2(ErrSend, "send ", status.error()));
    } else if (!failed) {
      // Only the first failure judges the connection: those behind it
      // share its cause.
      failed = true;
      status = base::Fail(wrap2(ErrSend, "send ", checkForConnectionError(status.error())));
    } else {
      status = base::Fail(wrap2(ErrSend, "send ", status.error()));
    }
  }
  return sent;
}

void AMQPConnection::noteRefusedDelivery(const std::string& address, const base::Error& e) {
  // "message <outcome> by the broker...": the outcome is the second word.
  std::string_view text = e.Text();
  std::string_view outcome = "refused";
  if (text.starts_with("message ")) {
    text.remove_prefix(8);
    outcome = text.substr(0, text.find(' '));
  }
  metrics::RecordAMQPDeliveryOutcome(outcome);
  logger()
      .WithField("endpoint", endpoints_[current_.load()].masked)
      .WithField("address", address)
      .WithField("outcome", std::string(outcome))
      .WithError(e)
      .Warning("amqp delivery refused");
}
std::shared_ptr<ClientSender> AMQPConnection::getSender(const std::string& name) {
  base::ReaderLock lock(sendersLock_);
  auto it = senders_.find(name);
  return it == senders_.end() ? nullptr : it->second;
}

std::shared_ptr<ClientSender> AMQPConnection::setSender(const std::string& name,
                                                        std::shared_ptr<ClientSender> sender) {
  base::WriterLock lock(sendersLock_);
  senders_[name] = sender;
  return sender;
}

SenderOptions AMQPConnection::getSenderOptions(const std::string& address,
                                               const SenderOptions* opts) {
  // A copy: callers may share one options record between tasks.
  SenderOptions out = opts ? *opts : SenderOptions{};
  if (address.size() >= 6 && address.starts_with("pubsub")) out.Capabilities.push_back("topic");
  return out;
}

base::Result<std::shared_ptr<ClientSender>> AMQPConnection::getOrCreateSender(
    const CallContext& ctx, const std::string& name, const std::string& address,
    const SenderOptions* opts) {
  if (auto sender = getSender(name)) return sender;
  // One link per name: tasks that miss the cache together must not each
  // attach a link of the same name (the broker would take the name from the
  // earlier link and leave its deliveries unsettled). Creation is rare, so
  // one lock for all names serves; the cache is looked at again under it.
  base::MutexLock creating(senderCreationLock_);
  if (auto sender = getSender(name)) return sender;
  SenderOptions options = getSenderOptions(address, opts);
  std::shared_ptr<ClientSession> session;
  {
    base::MutexLock lock(stateMu_);
    session = session_;
  }
  if (!session) return base::Fail(checkForConnectionError(ErrNoConnection));
  auto sender = session->NewSender(ctx.WithTimeout(kLinkOpenTimeout), address, options);
  if (!sender && !options.Name.empty() && sender.error().Is(ErrDeadlineExceeded)) {
    // The broker may still hold the named link whose attach timed out (its
    // detach crossing the attach is not always answered), and then refuses
    // or never answers a new attach of that name on this connection; only a
    // new connection frees the name.
    markConnectionClosed(wrap2(ErrAMQPError, "link attach ", sender.error()));
    return base::Fail(sender.error());
  }
  if (!sender) return base::Fail(checkForConnectionError(sender.error()));
  return setSender(name, std::move(*sender));
}

base::Error AMQPConnection::checkForConnectionError(const base::Error& e) {
  if (e.Is(ErrCanceled)) return e;
  bool timeout = e.Is(ErrDeadlineExceeded) || e.Text().ends_with("i/o timeout");
  // Settled by the broker without a known outcome: it answered, so the
  // connection works.
  if (!timeout && e.Is(ErrOutcomeUnknown)) return e;
  if (timeout) {
    if (timeouts_.load() >= maxTimeouts_) return e;
    int64_t now = timeouts_.fetch_add(1) + 1;
    if (now < maxTimeouts_) return e;
    if (now > maxTimeouts_) return e;  // another task reached the limit first
    auto err = wrap2(ErrMaxTimeoutsHit, "", e);
    markConnectionClosed(err);
    return err;
  }
  auto err = wrap2(ErrAMQPError, "", e);
  markConnectionClosed(err);
  return err;
}

void AMQPConnection::markConnectionClosed(const base::Error& cause) {
  connected_.store(false);
  if (destroyed_.load()) return;
  if (status_.Down(cause, now())) {
    metrics::RecordAMQPConnectionUp(false);
    recordEndpointInUse(std::nullopt);
    logger()
        .WithField("endpoint", endpoints_[current_.load()].masked)
        .WithError(cause)
        .Warning("amqp connection lost");
  }
}

void AMQPConnection::checkTransport() {
  std::shared_ptr<ClientConnection> conn;
  {
    base::MutexLock lock(stateMu_);
    conn = conn_;
  }
  if (!conn) return;
  if (auto ended = conn->Ended()) markConnectionClosed(wrap2(ErrAMQPError, "", *ended));
}

void AMQPConnection::warnIfStillDown(const base::Error& cause) {
  if (!status_.WarningDue(clock_.SteadyNow())) return;
  const auto now = clock_.SystemNow();
  const ConnectionState state = status_.Snapshot();
  logger()
      .WithField("endpoint", endpoints_[current_.load()].masked)
      .WithField("since_last_success",
                 state.lastSuccess
                     ? base::FormatDuration(
                           std::chrono::duration_cast<base::Duration>(now - *state.lastSuccess))
                     : std::string("never connected"))
      .WithError(cause)
      .Warning("amqp connection still down");
}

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
  const BrokerEndpoint& endpoint = endpoints_[index];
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

void AMQPConnection::noteEndpointFailure(size_t index, const base::Error& e) {
  // A stop is no failure of the address.
  if (e.Is(ErrCanceled) || endpointFailures_[index] == e.Text()) return;
  endpointFailures_[index] = e.Text();
  logger()
      .WithField("endpoint", endpoints_[index].masked)
      .WithError(e)
      .Warning("amqp endpoint failed");
}

void AMQPConnection::recordEndpointInUse(std::optional<size_t> index) const {
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    metrics::RecordAMQPEndpointInUse(endpoints_[i].masked, index && *index == i);
  }
}

base::Status AMQPConnection::connect(const CallContext& ctx) {
  base::MutexLock rebuild(rebuildMu_);
  return connectLocked(ctx);
}

base::Status AMQPConnection::connectLocked(const CallContext& ctx) {
  const size_t first = current_.load();
  base::Status status = base::Fail(ErrNoConnection);
  for (size_t step = 0; step < endpoints_.size(); ++step) {
    if (auto err = ctx.Err(); !err && step > 0) break;
    const size_t index = (first + step) % endpoints_.size();
    // Each address within a deadline of its own, so that one that does
    // not answer leaves time for the next.
    status = connectTo(ctx.WithTimeout(kReconnectTimeout), index);
    if (status) {
      if (index != first || !endpointFailures_[index].empty()) {
        logger().WithField("endpoint", endpoints_[index].masked).Info("amqp endpoint in use");
      }
      endpointFailures_[index].clear();
      current_.store(index);
      status_.SetEndpoint(endpoints_[index].masked);
      break;
    }
    noteEndpointFailure(index, status.error());
  }
  if (!status) {
    status_.AttemptFailed(status.error());
    return status;
  }
  timeouts_.store(0);
  connected_.store(true);
  if (status_.Up(now())) metrics::RecordAMQPReconnection();
  metrics::RecordAMQPConnectionUp(true);
  recordEndpointInUse(current_.load());
  return {};
}

base::Status AMQPConnection::closeCurrentConnections(base::Duration stepLimit) {
  base::MutexLock rebuild(rebuildMu_);
  return closeLocked(stepLimit);
}

base::Status AMQPConnection::closeLocked(base::Duration stepLimit) {
  if (connected_.exchange(false)) {
    // Not through a failed send: a rebuild asked for by a test, or Close.
    if (!destroyed_.load()) (void)status_.Down(base::Error::New("connection closed"), now());
    metrics::RecordAMQPConnectionUp(false);
    recordEndpointInUse(std::nullopt);
  }
  operationCalls_.WaitZero();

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
  // Dropped once the senders' lock is released.
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<ClientConnection> conn;
  {
    base::WriterLock senders(sendersLock_);
    for (auto& [name, sender] : senders_) {
      if (auto status = sender->Close(closeCtx()); !status) {
        note(status.error());
        failures.push_back(
            base::Errorf(status.error(), "failed to close sender: {}", status.error().Text()));
      }
    }
    // The receive side is not built: there are no receivers to close.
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
    senders_.clear();
  }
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
  return connectLocked(
      CallContext{closing_.get_token(), std::nullopt}.WithTimeout(kReconnectTimeout));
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
      const std::string tried = self->endpoints_[self->current_.load()].masked;
      logger().WithField("endpoint", tried).Debug("reconnecting to amqp server");
      if (auto status = self->reconnect(Rebuild::kIfDown); status) {
        logger()
            .WithField("endpoint", self->endpoints_[self->current_.load()].masked)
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
