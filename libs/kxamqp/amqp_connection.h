// AMQPConnection: the one AMQP connection of a service, with its session and
// the sender links cached by name, and NewAMQPConnection, which builds it.
//
// Sends never reconnect and never wait on a broken connection: a failure
// that means the connection is broken (or the N-th send time-out in a row,
// or a time-out of a named link's attach, whose name the broker may go on
// holding on this connection) only clears `connected`, and so does the end of the transport (the
// broker closed the connection or went away); the reconnection task, started by NewAMQPConnection
// in the caller's stop scope, notices it within 0.5 s and rebuilds connection, session and links,
// pausing 0.5, 1, 2, then 5 s between failed attempts. The connection's ConnectionReader
// (client.h), one task in the same scope for the connection's life, reads whichever client
// connection is current.
//
// The connection keeps its ConnectionStatus and the metrics
// "amqp_connection_up" and "amqp_reconnections_total". A lost connection is
// logged as a warning, and while it stays down a warning with the time since
// the last success and the last error follows at most once a minute.
//
// The caller guarantees that Close is called once, at shutdown, after the
// scope of the connection's tasks was stopped (it is safe earlier too; the
// tasks then end at their next look). Every operation is thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>

#include <proton/connection_options.hpp>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/client.h"
#include "libs/kxamqp/config.h"
#include "libs/kxamqp/connection.h"
#include "libs/kxamqp/errors.h"

namespace kxamqp {

// The path of the key-log file of the TLS debug mode.
inline constexpr const char* kTlsKeyLogPath = "/tmp/tls-secrets.txt";

// Builds the connection, makes the first attempt (its failure is only
// logged) and starts the reconnection task and the background reader in
// `scope`; they end when the scope stops (the reconnection task also when
// the connection is closed). Fails only with "azuresb configuration failed"
// or "tsldebug configuration failed".
base::Result<std::shared_ptr<Connection>> NewAMQPConnection(base::StopScope& scope,
                                                            const Config& config);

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
  AMQPConnection(const Config& config, std::string endpoint,
                 const proton::connection_options& options);
  ~AMQPConnection() override;

  base::Status Close() override;
  base::Status IsOperational() const override;
  ConnectionState State() const override { return status_.Snapshot(); }
  base::Status Send(const CallContext& ctx, const std::string& name, const std::string& address,
                    Message message) override;
  base::Status SendWithOpts(const CallContext& ctx, const std::string& name,
                            const std::string& address, Message message,
                            const SenderOptions* opts) override;

  // The steps of NewAMQPConnection and of the reconnection task, reachable
  // for tests.
  base::Status connect(const CallContext& ctx) EXCLUDES(rebuildMu_);
  base::Status reconnect();
  base::Status closeCurrentConnections() EXCLUDES(rebuildMu_, sendersLock_, stateMu_);
  // Starts the background reader and the reconnection task in `scope`.
  void Start(base::StopScope& scope);

  const std::string& endpoint() const { return endpoint_; }
  base::Duration sendTimeout() const { return sendTimeout_; }
  int64_t timeouts() const { return timeouts_.load(); }

 private:
  base::Result<std::shared_ptr<ClientSender>> getOrCreateSender(const CallContext& ctx,
                                                                const std::string& name,
                                                                const std::string& address,
                                                                const SenderOptions* opts)
      EXCLUDES(senderCreationLock_, stateMu_);
  std::shared_ptr<ClientSender> getSender(const std::string& name) EXCLUDES(sendersLock_);
  std::shared_ptr<ClientSender> setSender(const std::string& name,
                                          std::shared_ptr<ClientSender> sender)
      EXCLUDES(sendersLock_);
  static SenderOptions getSenderOptions(const std::string& address, const SenderOptions* opts);
  base::Error checkForConnectionError(const base::Error& e);
  void markConnectionClosed(const base::Error& cause);
  // The "still down" warning, when one is due.
  void warnIfStillDown(const base::Error& cause);
  // Marks the connection closed when its transport has ended, so that an
  // idle connection's loss is noticed without a send.
  void checkTransport() EXCLUDES(stateMu_);
  base::Status establishConnection(const CallContext& ctx) REQUIRES(rebuildMu_) EXCLUDES(stateMu_);
  base::Status establishSession(const CallContext& ctx) REQUIRES(rebuildMu_) EXCLUDES(stateMu_);

  base::Mutex rebuildMu_;  // one connect or closeCurrentConnections at a time
  base::Mutex stateMu_;    // guards conn_ and session_ (the pointers only)
  std::shared_ptr<ClientConnection> conn_ GUARDED_BY(stateMu_);
  std::shared_ptr<ClientSession> session_ GUARDED_BY(stateMu_);

  base::SharedMutex sendersLock_;   // guards senders_
  base::Mutex senderCreationLock_;  // one link creation at a time
  std::unordered_map<std::string, std::shared_ptr<ClientSender>> senders_ GUARDED_BY(sendersLock_);

  ConnectionStatus status_{std::chrono::system_clock::now()};
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<int64_t> timeouts_{0};
  const int64_t maxTimeouts_;
  const std::string endpoint_;
  const std::string maskedEndpoint_;
  base::Duration sendTimeout_ = std::chrono::seconds(5);
  base::Duration receiveTimeout_{0};
  const base::Duration acceptMessageTimeout_ = std::chrono::seconds(5);
  const proton::connection_options connectionOptions_;
  const TlsConfig tls_;
  // Reads the current client connection while no send does.
  const std::shared_ptr<ConnectionReader> reader_ = std::make_shared<ConnectionReader>();
  InFlight operationCalls_;
  // Stopped by Close or the reconnection task's stop, so that a
  // reconnection attempt in progress gives up.
  std::stop_source closing_;
};

}  // namespace kxamqp
