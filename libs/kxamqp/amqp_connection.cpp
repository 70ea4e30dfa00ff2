#include "libs/kxamqp/amqp_connection.h"

#include <array>
#include <functional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/tls_keylog.h"
#include "libs/kxamqp/tracing/tracing.h"
#include "libs/logging/logging.h"
#include "libs/metrics/metrics.h"

namespace kxamqp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Pauses of the reconnection task; the last one repeats.
constexpr std::array<int, 4> retryTimeouts = {500, 1000, 2000, 5000};

constexpr auto kLinkOpenTimeout = seconds(5);
constexpr auto kCloseTimeout = seconds(5);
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
  auto parsed = boost::urls::parse_uri_reference(config.Url);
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

base::Status configureTlsDebugConnectionOptions(const Config& config) {
  if (!config.DebugTLS || !config.Url.starts_with("amqps")) return {};
  logger().Warning("enabling keylogging for tls tracing in wireshark");
  return EnableTlsKeyLog(kTlsKeyLogPath);
}

}  // namespace

base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope& scope,
                                                            const Config& config) {
  proton::connection_options options;
  std::string endpoint = config.Url;
  configureSaslConnectionOptions(config, options);
  if (!configureAzureConnectionOptions(config, endpoint))
    return base::Fail("azuresb configuration failed");
  if (!configureTlsDebugConnectionOptions(config))
    return base::Fail("tsldebug configuration failed");
  configureUrlCredentials(endpoint, options);
  if (!config.Identifier.empty()) options.container_id(config.Identifier);

  auto conn = std::make_shared<AMQPConnection>(config, endpoint, options);
  CallContext first{scope.token(), std::nullopt};
  metrics::RecordAMQPConnectionUp(false);
  if (auto status = conn->connect(first); !status) {
    logger()
        .WithField("endpoint", MaskPassword(endpoint))
        .WithError(status.error())
        .Error("failed to connect to AMQP endpoint");
  } else {
    logger().WithField("endpoint", MaskPassword(endpoint)).Info("session established");
  }
  conn->Start(scope);
  return std::shared_ptr<Connection>(std::move(conn));
}

AMQPConnection::AMQPConnection(const Config& config, std::string endpoint,
                               const proton::connection_options& options)
    : maxTimeouts_(config.MaxTimeoutsUntilReconnect),
      endpoint_(std::move(endpoint)),
      maskedEndpoint_(MaskPassword(endpoint_)),
      connectionOptions_(options),
      tls_(config.TLS) {
  if (config.SendTimeout > base::Duration::zero()) sendTimeout_ = config.SendTimeout;
  if (config.ReceiveTimeout > base::Duration::zero()) receiveTimeout_ = config.ReceiveTimeout;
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
  operationCalls_.Add();
  struct Deregister {
    InFlight& calls;
    ~Deregister() { calls.Done(); }
  } deregister{operationCalls_};

  if (auto status = IsOperational(); !status) return status;
  auto sender = getOrCreateSender(ctx, name, address, opts);
  if (!sender) return base::Fail(wrap2(ErrSend, "getOrCreateSender ", sender.error()));
  tracing::Inject(ctx, &message);
  auto sent = (*sender)->Send(ctx.WithTimeout(sendTimeout_), std::move(message));
  if (!sent) return base::Fail(wrap2(ErrSend, "send ", checkForConnectionError(sent.error())));
  timeouts_.store(0);
  return {};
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
  if (status_.Down(cause, std::chrono::system_clock::now())) {
    metrics::RecordAMQPConnectionUp(false);
    logger()
        .WithField("endpoint", maskedEndpoint_)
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
  const auto now = std::chrono::system_clock::now();
  if (!status_.WarningDue(now)) return;
  const ConnectionState state = status_.Snapshot();
  logger()
      .WithField("endpoint", maskedEndpoint_)
      .WithField("since_last_success",
                 state.lastSuccess
                     ? base::FormatDuration(
                           std::chrono::duration_cast<base::Duration>(now - *state.lastSuccess))
                     : std::string("never connected"))
      .WithError(cause)
      .Warning("amqp connection still down");
}

base::Status AMQPConnection::establishConnection(const CallContext& ctx) {
  {
    base::MutexLock lock(stateMu_);
    if (conn_) return {};
  }
  auto conn = ClientConnection::Dial(ctx.WithTimeout(kDialTimeout),
                                     DialOptions{endpoint_, connectionOptions_, tls_, reader_});
  if (!conn) {
    return base::Fail(base::Join(
        {base::Error::New(fmt::format("connection failed to {}", maskedEndpoint_)), conn.error()}));
  }
  base::MutexLock lock(stateMu_);
  conn_ = std::move(*conn);
  return {};
}

base::Status AMQPConnection::establishSession(const CallContext& ctx) {
  std::shared_ptr<ClientConnection> conn;
  {
    base::MutexLock lock(stateMu_);
    if (session_) return {};
    conn = conn_;
  }
  auto failed = [&](const base::Error& e) {
    return base::Fail(base::Join(
        {base::Error::New(fmt::format("session connection failed to {}", maskedEndpoint_)), e}));
  };
  if (!conn) return failed(ErrNoConnection);
  auto session = conn->NewSession(ctx.WithTimeout(kSessionTimeout));
  if (!session) return failed(session.error());
  base::MutexLock lock(stateMu_);
  session_ = std::move(*session);
  return {};
}

base::Status AMQPConnection::connect(const CallContext& ctx) {
  base::MutexLock rebuild(rebuildMu_);
  if (auto status = establishConnection(ctx); !status) {
    status_.AttemptFailed(status.error());
    return status;
  }
  if (auto status = establishSession(ctx); !status) {
    status_.AttemptFailed(status.error());
    return status;
  }
  timeouts_.store(0);
  connected_.store(true);
  if (status_.Up(std::chrono::system_clock::now())) metrics::RecordAMQPReconnection();
  metrics::RecordAMQPConnectionUp(true);
  return {};
}

base::Status AMQPConnection::closeCurrentConnections() {
  base::MutexLock rebuild(rebuildMu_);
  if (connected_.exchange(false)) {
    // Not through a failed send: a rebuild asked for by a test, or Close.
    if (!destroyed_.load())
      (void)status_.Down(base::Error::New("connection closed"), std::chrono::system_clock::now());
    metrics::RecordAMQPConnectionUp(false);
  }
  operationCalls_.WaitZero();

  std::vector<base::Error> failures;
  // Each close may take 5 seconds; once one has timed out the broker is not
  // answering, and the remaining steps only tear down without waiting.
  bool unresponsive = false;
  auto closeCtx = [&] {
    return CallContext::Background().WithTimeout(unresponsive ? base::Duration::zero()
                                                              : kCloseTimeout);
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
  return closeCurrentConnections();
}

base::Status AMQPConnection::reconnect() {
  (void)closeCurrentConnections();
  return connect(CallContext{closing_.get_token(), std::nullopt}.WithTimeout(kReconnectTimeout));
}

void AMQPConnection::Start(base::StopScope& scope) {
  reader_->Start(scope);
  std::function<base::Status()> fn = [this] { return reconnect(); };
  scope.Go([self = shared_from_this(), fn = std::move(fn)](std::stop_token stop) {
    // The stop also ends an attempt in progress, which otherwise runs to
    // its own time-outs (seconds against a broker that does not answer).
    std::stop_callback giveUp(stop, [&self] { self->closing_.request_stop(); });
    size_t current = 0;
    while (true) {
      if (!base::SleepFor(stop, milliseconds(retryTimeouts[current]))) {
        logger().Debug("closing amqp reconnection loop");
        return;
      }
      if (self->destroyed_.load()) {
        logger().Debug("closing amqp reconnection loop - instance destroyed");
        return;
      }
      if (self->connected_.load()) {
        self->checkTransport();
        continue;
      }
      logger().WithField("endpoint", self->maskedEndpoint_).Debug("reconnecting to amqp server");
      if (auto status = fn(); status) {
        logger().WithField("endpoint", self->maskedEndpoint_).Info("session re-established");
        current = 0;
        continue;
      } else {
        if (current + 1 < retryTimeouts.size()) ++current;
        self->warnIfStillDown(status.error());
        logger()
            .WithField("endpoint", self->maskedEndpoint_)
            .WithError(status.error())
            .Debug("failed to connect to AMQP endpoint retrying in {}ms", retryTimeouts[current]);
      }
    }
  });
}

}  // namespace kxamqp
