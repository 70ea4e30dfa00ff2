// AMQPConnection: the one AMQP connection of a service, with its session and
// the sender links cached by name, and NewAMQPConnection, which builds it.
//
// Sends never reconnect and never wait on a broken connection: a failure
// that means the connection is broken (or the N-th send time-out in a row,
// or a time-out of a named link's attach, whose name the broker may go on
// holding on this connection) only clears `connected`, and so does the end of the transport (the broker
// closed the connection or went away); the reconnection task, started by
// NewAMQPConnection in the caller's task group, notices it within 0.5 s and
// rebuilds connection, session and links, pausing 0.5, 1, 2, then 5 s
// between failed attempts.
//
// The connection keeps its ConnectionStatus and the metrics
// "amqp_connection_up" and "amqp_reconnections_total". A lost connection is
// logged as a warning, and while it stays down a warning with the time since
// the last success and the last error follows at most once a minute.
//
// The caller guarantees that Close is called once, at shutdown, after the
// reconnection task's stop token was stopped (it is safe earlier too; the
// task then ends at its next look). Every operation is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include <proton/connection_options.hpp>

#include "libs/base/duration.h"
#include "libs/base/error.h"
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
// logged) and starts the reconnection task in `wg`, which ends when `ctx` is
// stopped or the connection is closed. Fails only with "azuresb
// configuration failed" or "tsldebug configuration failed".
base::Result<std::shared_ptr<Connection>> NewAMQPConnection(std::stop_token ctx, base::TaskGroup& wg,
                                                            const Config& config);

// Counts the sends in flight so that a rebuild can wait until none uses the
// old session and links.
class InFlight {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void WaitZero() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

class AMQPConnection : public Connection, public std::enable_shared_from_this<AMQPConnection> {
 public:
  AMQPConnection(const Config& config, std::string endpoint, proton::connection_options options);
  ~AMQPConnection() override;

  base::Status Close() override;
  base::Status IsOperational() const override;
  ConnectionState State() const override { return status_.Snapshot(); }
  base::Status Send(const CallContext& ctx, const std::string& name, const std::string& address,
                    Message message) override;
  base::Status SendWithOpts(const CallContext& ctx, const std::string& name, const std::string& address,
                            Message message, const SenderOptions* opts) override;

  // The steps of NewAMQPConnection and of the reconnection task, reachable
  // for tests.
  base::Status connect(const CallContext& ctx);
  base::Status reconnect();
  base::Status closeCurrentConnections();
  void reconnectionLoop(std::stop_token ctx, base::TaskGroup& wg);

  const std::string& endpoint() const { return endpoint_; }
  base::Duration sendTimeout() const { return sendTimeout_; }
  int64_t timeouts() const { return timeouts_.load(); }

 private:
  base::Result<std::shared_ptr<ClientSender>> getOrCreateSender(const CallContext& ctx, const std::string& name,
                                                                const std::string& address,
                                                                const SenderOptions* opts);
  std::shared_ptr<ClientSender> getSender(const std::string& name);
  std::shared_ptr<ClientSender> setSender(const std::string& name, std::shared_ptr<ClientSender> sender);
  static SenderOptions getSenderOptions(const std::string& address, const SenderOptions* opts);
  base::Error checkForConnectionError(const base::Error& e);
  void markConnectionClosed(const base::Error& cause);
  // The "still down" warning, when one is due.
  void warnIfStillDown(const base::Error& cause);
  // Marks the connection closed when its transport has ended, so that an
  // idle connection's loss is noticed without a send.
  void checkTransport();
  base::Status establishConnection(const CallContext& ctx);
  base::Status establishSession(const CallContext& ctx);

  std::mutex rebuildMu_;  // one connect or closeCurrentConnections at a time
  std::mutex stateMu_;    // guards conn_ and session_ (the pointers only)
  std::shared_ptr<ClientConnection> conn_;
  std::shared_ptr<ClientSession> session_;

  std::shared_mutex sendersLock_;  // guards senders_
  std::mutex senderCreationLock_;  // one link creation at a time
  std::unordered_map<std::string, std::shared_ptr<ClientSender>> senders_;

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
  InFlight operationCalls_;
  // Stopped by Close or the reconnection task's stop, so that a
  // reconnection attempt in progress gives up.
  std::stop_source closing_;
};

}  // namespace kxamqp
