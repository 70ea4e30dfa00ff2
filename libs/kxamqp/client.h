// The AMQP 1.0 client under the connection: one physical connection on Qpid
// Proton with its sessions and sender links.
//
// Each ClientConnection drives Proton's connection driver over a socket of
// its own (socket.h); Proton objects and their records (connection_handler.h)
// are touched only under the connection's lock. Callers do the work of their
// call themselves and, while they wait for the broker's answer, read the
// socket when no one else does (read_turn.h: who reads, and why), so a send
// takes no thread hand-over. A task in the connection's own stop scope reads
// while no caller does.
// Every wait ends at the caller's CallContext (deadline or stop signal).
// After the transport has closed every operation fails at once.
// ClientConnection, ClientSession and ClientSender are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <proton/connection_options.hpp>

#include "libs/base/error.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/config.h"
#include "libs/kxamqp/message.h"
#include "libs/kxamqp/sender_options.h"

namespace kxamqp {

class ClientEngine;

class ClientSender {
 public:
  ClientSender(std::shared_ptr<ClientEngine> engine, uint64_t id) : engine_(std::move(engine)), id_(id) {}
  // Sends `message` and waits until the broker settles it: accepted is
  // success; rejected, released or a failed link is an error. A deadline
  // that passes after the message was handed to the transport (which sends
  // it whenever it can) fails with ErrOutcomeUnknown beside the time-out.
  base::Status Send(const CallContext& ctx, Message message);
  base::Status Close(const CallContext& ctx);

 private:
  std::shared_ptr<ClientEngine> engine_;
  uint64_t id_;
};

class ClientSession {
 public:
  ClientSession(std::shared_ptr<ClientEngine> engine, uint64_t id) : engine_(std::move(engine)), id_(id) {}
  // Opens a sender link to `address`, delivery mode at-least-once, and waits
  // for the broker's attach. A link the broker refuses fails with its text.
  base::Result<std::shared_ptr<ClientSender>> NewSender(const CallContext& ctx, const std::string& address,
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
};

class ClientConnection {
 public:
  // Dials and waits for the connection to open (SASL and TLS done). A broker
  // certificate that does not verify fails with "the broker's certificate
  // is not trusted: <TLS error>".
  static base::Result<std::shared_ptr<ClientConnection>> Dial(const CallContext& ctx, const DialOptions& options);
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
