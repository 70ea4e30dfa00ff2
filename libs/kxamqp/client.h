// The AMQP 1.0 client under the connection: one physical connection on Qpid
// Proton with its sessions and sender links.
//
// Each ClientConnection drives Proton's connection driver over a socket of
// its own (socket.h); Proton objects and their records (connection_handler.h)
// are touched only under the connection's lock. Callers do the work of their
// call themselves and, while they wait for the broker's answer, read the
// socket when no one else does (read_turn.h: who reads, and why), so a send
// takes no thread hand-over. The ConnectionReader given to Dial reads while
// no caller does.
// Every wait ends at the caller's CallContext (deadline or stop signal).
// After the transport has closed every operation fails at once.
// ClientConnection, ClientSession and ClientSender are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <proton/connection_options.hpp>
#include <proton/ssl.hpp>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/config.h"
#include "libs/kxamqp/message.h"
#include "libs/kxamqp/resolver.h"
#include "libs/kxamqp/sender_options.h"

namespace kxamqp {

class ClientEngine;

// The background reader of the successive ClientConnections of one
// connection: a single task, for the connection's whole life, that reads the
// current ClientConnection while no caller does and idles while there is
// none. A task per ClientConnection in the caller's scope would leave a
// finished thread in its task group for every reconnection until the group
// is waited for. Thread-safe.
class ConnectionReader : public std::enable_shared_from_this<ConnectionReader> {
 public:
  // Runs the reader in `scope` until the scope stops.
  void Start(base::StopScope& scope);

  // Makes `engine` the one read, in place of any other.
  void Attach(ClientEngine* engine) EXCLUDES(mu_);
  // Stops reading `engine`; returns once the reader has let go of it.
  void Detach(ClientEngine* engine) EXCLUDES(mu_);

 private:
  void run(const std::stop_token& stop) EXCLUDES(mu_);

  base::Mutex mu_;
  base::StopCondVar cv_;
  ClientEngine* current_ GUARDED_BY(mu_) = nullptr;  // the engine to read
  std::stop_source detach_ GUARDED_BY(mu_);          // ends the reading of current_
  ClientEngine* reading_ GUARDED_BY(mu_) = nullptr;  // the engine read right now
};

// How SendBatch hands its messages over.
struct BatchOptions {
  // Messages handed over and not yet settled, at most.
  size_t window = 64;
  // The longest wait for each message's outcome, counted from when the
  // message before it was settled (or from the call for the first).
  base::Duration timeout = std::chrono::seconds(5);
};

class ClientSender {
 public:
  ClientSender(std::shared_ptr<ClientEngine> engine, uint64_t id)
      : engine_(std::move(engine)), id_(id) {}
  // Sends `message` and waits until the broker settles it: accepted is
  // success; rejected, released or modified is an error that Is
  // ErrDeliveryRefused ("message <outcome> by the broker[: <condition>[:
  // <description>]]"); a failed link is an error. A deadline that passes
  // after the message was handed to the transport (which sends it whenever
  // it can) fails with ErrOutcomeUnknown beside the time-out.
  base::Status Send(const CallContext& ctx, Message message);
  // Sends `messages` in order with up to `options.window` of them in flight,
  // and returns one status per message, as Send would for it. After the
  // first failure other than a refusal nothing more is handed over: the
  // messages not yet handed over fail with ErrBatchStopped, and those
  // already in flight get the outcome known by then (none: ErrOutcomeUnknown).
  std::vector<base::Status> SendBatch(const CallContext& ctx, std::span<Message> messages,
                                      const BatchOptions& options);
  base::Status Close(const CallContext& ctx);

 private:
  std::shared_ptr<ClientEngine> engine_;
  uint64_t id_;
};

class ClientSession {
 public:
  ClientSession(std::shared_ptr<ClientEngine> engine, uint64_t id)
      : engine_(std::move(engine)), id_(id) {}
  // Opens a sender link to `address`, delivery mode at-least-once, and waits
  // for the broker's attach. A link the broker refuses fails with its text.
  base::Result<std::shared_ptr<ClientSender>> NewSender(const CallContext& ctx,
                                                        const std::string& address,
                                                        const SenderOptions& opts);
  base::Status Close(const CallContext& ctx);

 private:
  std::shared_ptr<ClientEngine> engine_;
  uint64_t id_;
};

// What Dial connects to and how.
struct DialOptions {
  std::string url;  // amqp:// or amqps://
  proton::connection_options options;
  // For amqps: a trust store and client certificate of its own (empty:
  // the system trust store, no client certificate).
  TlsConfig tls;
  // Reads the connection while no caller does; none: only callers read.
  std::shared_ptr<ConnectionReader> reader{};
  // Looks the host up; none: getaddrinfo on the dialling thread.
  std::shared_ptr<Resolver> resolver{};
  // The TLS settings made from `tls` once (MakeSslClientOptions), shared by
  // every dial; none: made for this dial.
  std::optional<proton::ssl_client_options> ssl{};
};

// The TLS settings of an amqps connection from `tls`: the system trust store
// unless a CA file is given, and the client certificate when one is. A
// client key that does not match its certificate fails with "the client key
// does not match its certificate: <reason>" before Proton sees it.
base::Result<proton::ssl_client_options> MakeSslClientOptions(const TlsConfig& tls);

class ClientConnection {
 public:
  // Dials and waits for the connection to open (SASL and TLS done). A
  // failed TLS check fails with the check named (tls_diagnosis.h) before the
  // TLS error: "the broker's certificate is not trusted: expired: <TLS
  // error>", "the broker refused the client certificate: <alert>: ...".
  static base::Result<std::shared_ptr<ClientConnection>> Dial(const CallContext& ctx,
                                                              const DialOptions& options);
  ~ClientConnection();

  base::Result<std::shared_ptr<ClientSession>> NewSession(const CallContext& ctx);
  // Why the connection has ended (closed by either side, or its transport
  // failed); none while it is open.
  std::optional<base::Error> Ended() const;
  // Closes the connection, waiting for the broker's answer until the
  // context ends, then stops the background reader. Idempotent.
  base::Status Close(const CallContext& ctx);

 private:
  explicit ClientConnection(std::shared_ptr<ClientEngine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<ClientEngine> engine_;
};

}  // namespace kxamqp
