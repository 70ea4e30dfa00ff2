/*
 * Sends messages to an AMQP broker through sender links cached by name, and decides from each
 * failure whether the message, the address or the whole connection is at fault. A send checks the
 * state flags, gets or opens its link, adds the tracing data and hands the message over; errors
 * that are not plain refusals go through checkForConnectionError. When that blames the connection,
 * markConnectionClosed clears connected_ and new sends fail at once. stateMu_ guards session_ and
 * conn_, and the send path holds it only to copy a pointer, never during a network call.
 */
#include "libs/kxamqp/amqp_connection.h"

#include <fmt/format.h>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/tracing/tracing.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace kxamqp {
namespace {

// Separate from sendTimeout_: a send that must first open its link can wait this long before its
// own timeout begins.
constexpr auto kLinkOpenTimeout = std::chrono::seconds(5);

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

// "<outer>: <context><inner>" keeping both as causes (the "%w: ...%w" forms).
base::Error wrap2(const base::Error& outer, std::string_view context, const base::Error& inner) {
  return base::Error::WithCauses(fmt::format("{}: {}{}", outer.Text(), context, inner.Text()),
                                 {outer, inner});
}

}  // namespace

base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope& scope,
                                                            const Config& config,
                                                            const ConnectionOptions& options) {
  auto endpoints = MakeBrokerEndpoints(config);
  // Unusable endpoints are the one failure returned to the caller; a failed first connect is only
  // logged below.
  if (!endpoints) return base::Fail(endpoints.error());
  auto conn = std::make_shared<AMQPConnection>(config, std::move(*endpoints), options);
  // Recorded as down before the first attempt, so the metric is already right while connecting
  // takes time or fails.
  metrics::RecordAMQPConnectionUp(false);
  conn->endpoints_.RecordInUse(std::nullopt);
  conn->resolver_->Start(scope);
  CallContext first{scope.token(), std::nullopt, &conn->clock_};
  if (auto status = conn->connect(first); !status) {
    logger()
        .WithField("endpoint", conn->endpoints_.inUse().masked)
        .WithError(status.error())
        .Error("failed to connect to AMQP endpoint");
  } else {
    logger().WithField("endpoint", conn->endpoints_.inUse().masked).Info("session established");
  }
  // Started whether or not the first connect worked. The caller may thus get a connection whose
  // sends return ErrNoConnection for now.
  conn->Start(scope);
  return std::shared_ptr<Connection>(std::move(conn));
}

// Members are initialised in the order the class declares them, so clock_ and seed_ must stay
// declared ahead of waits_ and status_, which use them here. A MaxReconnectDelay of zero or less
// selects the default.
AMQPConnection::AMQPConnection(const Config& config, std::vector<BrokerEndpoint> endpoints,
                               const ConnectionOptions& options)
    : clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      seed_(options.seed),
      waits_(clock_, seed_),
      endpoints_(std::move(endpoints)),
      status_(ConnectionStatus::Now{clock_.SystemNow(), clock_.SteadyNow()}),
      maxTimeouts_(config.MaxTimeoutsUntilReconnect),
      maxReconnectDelay_(config.MaxReconnectDelay > base::Duration::zero()
                             ? config.MaxReconnectDelay
                             : kDefaultMaxReconnectDelay),
      tls_(config.TLS),
      resolver_(std::make_shared<ResolverWorker>(options.lookup ? options.lookup : SystemLookup)) {
  // Zero or a negative value keeps the timeout that sendTimeout_ already has.
  if (config.SendTimeout > base::Duration::zero()) sendTimeout_ = config.SendTimeout;
  // One TLS endpoint among several is enough to need the options; a list of plain ones skips the
  // work.
  bool anyTls = false;
  for (size_t i = 0; i < endpoints_.size(); ++i) anyTls = anyTls || IsTlsUrl(endpoints_.at(i).url);
  if (anyTls) {
    // Made once: a dial then loads no trust store and no key of its own.
    if (auto ssl = MakeSslClientOptions(tls_)) ssl_ = std::move(*ssl);
  }
  if (endpoints_.size() > 0) status_.SetEndpoint(endpoints_.at(0).masked);
}

AMQPConnection::~AMQPConnection() {
  // Normally closed by Close; make sure no client thread outlives us.
  base::MutexLock lock(stateMu_);
  session_.reset();
  conn_.reset();
}

ConnectionState AMQPConnection::State() const {
  ConnectionState state = status_.Snapshot();
  // Taken after the first snapshot and not together with it, so the waiting addresses can be
  // slightly newer than the rest.
  state.waitingAddresses = waits_.Snapshot();
  return state;
}

base::Status AMQPConnection::IsOperational() const {
  // Tested first, so that a destroyed connection is reported as such even when connected_ is false
  // too.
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
  // Counted before the state check, so a call that passes the check is already visible as running;
  // the scope object ends the count on every return path.
  const InFlight::Scope counted(operationCalls_);

  if (auto status = IsOperational(); !status) return status;
  auto sender = getOrCreateSender(ctx, name, address, opts);
  if (!sender) return base::Fail(wrap2(ErrSend, "getOrCreateSender ", sender.error()));
  tracing::Inject(ctx, &message);
  auto sent = (*sender)->Send(ctx.WithTimeout(sendTimeout_), std::move(message));
  // Must be tested before the general case below, which would treat a refusal as a connection
  // error and close a working connection.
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

// Gives one status per message. If no link can be had for three messages, the result is the real
// error followed by ErrBatchStopped twice.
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
  // Comes before the state check, so an empty batch yields an empty result even while the
  // connection is down.
  if (messages.empty()) return {};
  if (auto status = IsOperational(); !status) return failFirst(status.error());
  auto sender = getOrCreateSender(ctx, name, address, opts);
  if (!sender) return failFirst(wrap2(ErrSend, "getOrCreateSender ", sender.error()));
  for (Message& message : messages) tracing::Inject(ctx, &message);
  auto sent =
      (*sender)->SendBatch(ctx, messages, {.window = kBatchWindow, .timeout = sendTimeout_});
  // Keeps one batch from using up the timeout limit alone: with maxTimeouts_ at 3, ten messages
  // that time out together count as one timeout, not ten.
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
      .WithField("endpoint", endpoints_.inUse().masked)
      .WithField("address", address)
      .WithField("outcome", std::string(outcome))
      .WithError(e)
      .Warning("amqp delivery refused");
}
SenderOptions AMQPConnection::getSenderOptions(const std::string& address,
                                               const SenderOptions* opts) {
  // A copy: callers may share one options record between tasks.
  SenderOptions out = opts ? *opts : SenderOptions{};
  // Adds to the capabilities the caller gave; it does not replace them.
  if (address.size() >= 6 && address.starts_with("pubsub")) out.Capabilities.push_back("topic");
  return out;
}

base::Result<std::shared_ptr<ClientSender>> AMQPConnection::getOrCreateSender(
    const CallContext& ctx, const std::string& name, const std::string& address,
    const SenderOptions* opts) {
  // The cache key is the name alone. Address and options matter only when this function runs to
  // open a link.
  return links_.GetOrCreate(name, [&]() -> base::Result<std::shared_ptr<ClientSender>> {
    // An address the broker refused fails at once until its pause is over.
    if (auto reason = waits_.Waiting(address)) {
      return base::Fail(base::Error::WithCauses(
          fmt::format("{}: {}: {}", ErrLinkWaiting.Text(), address, *reason), {ErrLinkWaiting}));
    }
    SenderOptions options = getSenderOptions(address, opts);
    std::shared_ptr<ClientSession> session;
    {
      // Copies the shared pointer and lets go of the lock, so that opening the link, which may
      // take seconds, does not block others; the copy keeps the session alive meanwhile.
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
    if (!sender) {
      // A refusal of this link fails this address only; the connection
      // stays up.
      if (auto condition = LinkRefusal(sender.error()); !condition.empty()) {
        waits_.Refused(address, condition, sender.error());
        // ErrLinkWaiting is among the causes, so callers can recognise this first refusal by the
        // same test as the quick failures during the pause.
        return base::Fail(base::Error::WithCauses(
            fmt::format("{}: {}", ErrAMQPError.Text(), sender.error().Text()),
            {ErrAMQPError, ErrLinkWaiting, sender.error()}));
      }
      return base::Fail(checkForConnectionError(sender.error()));
    }
    waits_.Attached(address);
    return sender;
  });
}

// Returns the error to report and closes the connection where the error calls for it. A timeout is
// examined before an unknown outcome, so an error that is both still counts as a timeout.
base::Error AMQPConnection::checkForConnectionError(const base::Error& e) {
  // The caller gave up, which says nothing about the connection.
  if (e.Is(ErrCanceled)) return e;
  bool timeout = e.Is(ErrDeadlineExceeded) || e.Text().ends_with("i/o timeout");
  // Settled by the broker without a known outcome: it answered, so the
  // connection works.
  if (!timeout && e.Is(ErrOutcomeUnknown)) return e;
  if (timeout) {
    // With maxTimeouts_ at 3, the first two timeouts return unchanged and the third closes the
    // connection; a success or refusal in between sets the count back to 0. This early return
    // stops the count from growing past the limit. At a limit of 0 or less it is taken each time,
    // so timeouts never close the connection here.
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

// Clears the flag first so that new sends stop at once, even if the rest is skipped. It takes no
// stateMu_ itself and leaves session_ and conn_ set.
void AMQPConnection::markConnectionClosed(const base::Error& cause) {
  connected_.store(false);
  // A destroyed connection is down on purpose, so no loss is recorded or logged for it.
  if (destroyed_.load()) return;
  if (status_.Down(cause, now())) {
    endpoints_.Lost();
    metrics::RecordAMQPConnectionUp(false);
    endpoints_.RecordInUse(std::nullopt);
    logger()
        .WithField("endpoint", endpoints_.inUse().masked)
        .WithError(cause)
        .Warning("amqp connection lost");
  }
}

// Notices a connection that ended while nobody was sending, which no failed send would reveal.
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
  // Whether a warning is due is judged by the steady clock, which changes of the system time do
  // not move. The elapsed time below needs the system clock, because lastSuccess is a system time.
  if (!status_.WarningDue(clock_.SteadyNow())) return;
  const auto now = clock_.SystemNow();
  const ConnectionState state = status_.Snapshot();
  logger()
      .WithField("endpoint", endpoints_.inUse().masked)
      .WithField("since_last_success",
                 state.lastSuccess
                     ? base::FormatDuration(
                           std::chrono::duration_cast<base::Duration>(now - *state.lastSuccess))
                     : std::string("never connected"))
      .WithError(cause)
      .Warning("amqp connection still down");
}

}  // namespace kxamqp
