// AMQPConnection: the one AMQP connection of a service, with its session and
// the sender links cached by name, and NewAMQPConnection, which builds it.
//
// Brokers: `amqp.url`, then each of `amqp.failover_urls`, in turn. An
// attempt tries the addresses in order (round-robin) from the one after the
// last that failed or was lost (the one in use while it works), each within
// a share of time of its own (5 s; a silent address cannot use up the
// attempt), and stops at the first that opens a session. A failed address is logged ("amqp endpoint
// failed") once per change of its error; the address in use is in the logs, in /infoz
// (ConnectionState::endpoint) and in the gauge "amqp_endpoint_in_use{endpoint}" (1 for the one in
// use), password masked.
//
// Sends never reconnect and never wait on a broken connection: a transport
// or link failure (or the N-th send time-out in a row, or a time-out of a
// named link's attach, whose name the broker may go on holding on this
// connection) only clears `connected`, and so does the end of the transport
// (the broker closed the connection, went away, or sent no frame for twice
// the idle time-out offered, `amqp.idle_timeout`). A delivery that the
// broker settles as rejected, released or modified fails only its own
// message (ErrDeliveryRefused), is logged ("amqp delivery refused") and
// counted ("amqp_delivery_outcomes_total{outcome}"), and leaves the
// connection up. A link the broker refuses to attach (not found, not
// allowed, resource limit) fails its address only (link_waits.h): the
// connection stays up and sends to the address fail at once with
// ErrLinkWaiting until its link is tried again.
//
// The reconnection task, started by NewAMQPConnection in the caller's stop
// scope, looks at the connection every 0.5 s; once it is down it rebuilds
// connection, session and links, pausing between failed attempts for a
// random time in [0, min(cap, 0.5 s * 2^n)] (backoff.h; the cap is
// `amqp.max_reconnect_delay`), the first pause at most 0.5 s. Every pause
// goes through the base::Clock. The connection's ConnectionReader
// (client.h), one task in the same scope for the connection's life, reads
// whichever client connection is current, and a ResolverWorker
// (resolver.h) in the same scope looks the host names up, so that a
// lookup that hangs ends neither the stop nor the attempt's deadline late.
//
// The connection keeps its ConnectionStatus and the metrics
// "amqp_connection_up" and "amqp_reconnections_total". A lost connection is
// logged as a warning, and while it stays down a warning with the time since
// the last success and the last error follows at most once a minute.
//
// The parts: broker_endpoints.h makes the addresses and their options,
// endpoint_rotation.h orders the attempts over them, backoff.h times the
// pauses, link_cache.h keeps the links; amqp_connection.cpp sends and judges
// failures, amqp_reconnection.cpp builds, closes and rebuilds the connection.
//
// The caller guarantees that Close is called once, at shutdown, after the
// scope of the connection's tasks was stopped (it is safe earlier too; the
// tasks then end at their next look). Every operation is thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <proton/connection_options.hpp>
#include <proton/ssl.hpp>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/broker_endpoints.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/client.h"
#include "libs/kxamqp/config.h"
#include "libs/kxamqp/connection.h"
#include "libs/kxamqp/endpoint_rotation.h"
#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/link_cache.h"
#include "libs/kxamqp/link_waits.h"
#include "libs/kxamqp/resolver.h"

namespace kxamqp {

// What NewAMQPConnection takes besides the configuration; the defaults are
// the production ones.
struct ConnectionOptions {
  // Times the reconnection pauses; null: base::RealClock().
  base::Clock* clock = nullptr;
  // Looks host names up; null: getaddrinfo (SystemLookup).
  LookupFn lookup = nullptr;
  // Seeds the pauses' random part; 0: the system's random device.
  uint64_t seed = 0;
};

// Builds the connection, makes the first attempt (its failure is only
// logged) and starts the reconnection task, the background reader and the
// resolver in `scope`; they end when the scope stops (the reconnection task
// also when the connection is closed). Fails only with "azuresb
// configuration failed" or "tsldebug configuration failed".
base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope& scope,
                                                            const Config& config,
                                                            const ConnectionOptions& options = {});

// Counts the sends in flight so that a rebuild can wait until none uses the
// old session and links.
class InFlight {
 public:
  void Add() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ++count_;
  }
  void Done() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (--count_ == 0) cv_.NotifyAll();
  }
  // Counts one operation for as long as it lives.
  class Scope {
   public:
    explicit Scope(InFlight& calls) : calls_(calls) { calls_.Add(); }
    ~Scope() { calls_.Done(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InFlight& calls_;
  };
  void WaitZero() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (count_ != 0) cv_.Wait(lock);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

class AMQPConnection : public Connection, public std::enable_shared_from_this<AMQPConnection> {
 public:
  AMQPConnection(const Config& config, std::vector<BrokerEndpoint> endpoints,
                 const ConnectionOptions& options = {});
  ~AMQPConnection() override;

  base::Status Close() override;
  base::Status IsOperational() const override;
  ConnectionState State() const override;
  base::Status Send(const CallContext& ctx, const std::string& name, const std::string& address,
                    Message message) override;
  base::Status SendWithOpts(const CallContext& ctx, const std::string& name,
                            const std::string& address, Message message,
                            const SenderOptions* opts) override;
  // Keeps up to kBatchWindow messages in flight; each waits at most the
  // send time-out for its outcome once the one before it is settled. The
  // first failure other than a refusal is classified as SendWithOpts does
  // (a broken connection is marked closed once); the messages in flight
  // behind it take the outcome known by then.
  std::vector<base::Status> SendBatch(const CallContext& ctx, const std::string& name,
                                      const std::string& address, std::vector<Message> messages,
                                      const SenderOptions* opts) override;
  static constexpr size_t kBatchWindow = 64;

  // Starts the background reader, the resolver and the reconnection task in
  // `scope`.
  void Start(base::StopScope& scope);

  // The address in use (or tried first while down), as configured.
  const std::string& endpoint() const { return endpoints_.inUse().url; }
  base::Duration sendTimeout() const { return sendTimeout_; }
  int64_t timeouts() const { return timeouts_.load(); }

  // Test seams: a rebuild as the reconnection task does it, and the closing
  // of the current connection (which the next look of the task notices).
  base::Status TEST_Reconnect() { return reconnect(Rebuild::kAlways); }
  base::Status TEST_CloseCurrentConnections() {
    return closeCurrentConnections(std::chrono::seconds(5));
  }

 private:
  friend base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope&,
                                                                     const Config&,
                                                                     const ConnectionOptions&);

  // One round over the addresses, from the one in use on.
  base::Status connect(const CallContext& ctx) EXCLUDES(rebuildMu_);
  base::Status connectLocked(const CallContext& ctx) REQUIRES(rebuildMu_) EXCLUDES(stateMu_);
  // Closes and connects again under one hold of rebuildMu_, so that no
  // other rebuild runs in between; kIfDown keeps a connection that is up.
  enum class Rebuild { kAlways, kIfDown };
  base::Status reconnect(Rebuild rebuild) EXCLUDES(rebuildMu_);
  // Closes the links, the session and the connection, each step waiting
  // for the broker at most `stepLimit`.
  base::Status closeCurrentConnections(base::Duration stepLimit) EXCLUDES(rebuildMu_, stateMu_);
  base::Status closeLocked(base::Duration stepLimit) REQUIRES(rebuildMu_) EXCLUDES(stateMu_);

  base::Result<std::shared_ptr<ClientSender>> getOrCreateSender(const CallContext& ctx,
                                                                const std::string& name,
                                                                const std::string& address,
                                                                const SenderOptions* opts)
      EXCLUDES(stateMu_);
  static SenderOptions getSenderOptions(const std::string& address, const SenderOptions* opts);
  base::Error checkForConnectionError(const base::Error& e);
  // A delivery the broker refused: logged and counted; the connection stays.
  void noteRefusedDelivery(const std::string& address, const base::Error& e);
  void markConnectionClosed(const base::Error& cause);
  // The "still down" warning, when one is due.
  void warnIfStillDown(const base::Error& cause);
  // Marks the connection closed when its transport has ended, so that an
  // idle connection's loss is noticed without a send.
  void checkTransport() EXCLUDES(stateMu_);
  ConnectionStatus::Now now() const { return {clock_.SystemNow(), clock_.SteadyNow()}; }
  // One attempt at endpoints_[index]: connection and session.
  base::Status connectTo(const CallContext& ctx, size_t index) REQUIRES(rebuildMu_)
      EXCLUDES(stateMu_);
  base::Status establishConnection(const CallContext& ctx, const BrokerEndpoint& endpoint)
      REQUIRES(rebuildMu_) EXCLUDES(stateMu_);
  base::Status establishSession(const CallContext& ctx, const BrokerEndpoint& endpoint)
      REQUIRES(rebuildMu_) EXCLUDES(stateMu_);

  base::Mutex rebuildMu_;  // one connect or closeCurrentConnections at a time
  base::Mutex stateMu_;    // guards conn_ and session_ (the pointers only)
  std::shared_ptr<ClientConnection> conn_ GUARDED_BY(stateMu_);
  std::shared_ptr<ClientSession> session_ GUARDED_BY(stateMu_);

  LinkCache links_;

  base::Clock& clock_;
  const uint64_t seed_;
  LinkWaits waits_;
  EndpointRotation endpoints_;
  ConnectionStatus status_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<int64_t> timeouts_{0};
  const int64_t maxTimeouts_;
  const base::Duration maxReconnectDelay_;
  base::Duration sendTimeout_ = std::chrono::seconds(5);
  const TlsConfig tls_;
  // The TLS settings made once for every amqps dial (none: no amqps address,
  // or they could not be made and each dial reports why).
  std::optional<proton::ssl_client_options> ssl_;
  // Reads the current client connection while no send does.
  const std::shared_ptr<ConnectionReader> reader_ = std::make_shared<ConnectionReader>();
  const std::shared_ptr<ResolverWorker> resolver_;
  InFlight operationCalls_;
  // Stopped by Close or the reconnection task's stop, so that a
  // reconnection attempt in progress gives up.
  std::stop_source closing_;
};

}  // namespace kxamqp
