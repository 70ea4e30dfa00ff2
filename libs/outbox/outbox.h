// Outbox: the dispatcher of a service with an outbox directory. It sends a
// message straight to the broker while the link is up and nothing for its
// address waits; otherwise, and whenever a send fails or its outcome is
// unknown, it keeps the message in the Store (durable before Dispatch
// returns kStored). Its drain task sends the stored messages, oldest first
// per address (each address has its own position: a failing link holds
// back only its own address), once the connection is up, and deletes each only after the broker
// accepted it (counted in outbox_sent_total{kind}); a message the broker rejects is deleted and
// counted "rejected". One it releases or modifies is kept and tried again later, in order. Each run
// of stored messages of one link goes out as one batch send (several in flight at a time); at the
// first message that failed otherwise, it and every message after it in the turn stay, whatever
// their outcome.
//
// Order per address: while the store holds a message for an address, new
// messages for it are stored behind it rather than sent. The dispatch of
// one message (the look at the store, the send, and the store should the
// send fail) is one step per address (AddressLanes): a second sender's
// message for the address waits for it, and other addresses flow on. A
// message whose outcome was unknown may reach the shore twice, with the
// same sequence.
//
// Nothing is written while the link is up and the store is empty: the direct
// path does not touch the disk. After a stop (Dispatch under a stopped
// context) messages go to the store at once without a send, and their
// commits reach the disk at the store's close (Store::DeferSync), so that a
// thousand of them are kept within the shutdown's second.
//
// Thread-safety: Dispatch may be called from any task; Start once. The
// connection and the clock must outlive the drain task.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/connection.h"
#include "libs/outbox/address_lanes.h"
#include "libs/outbox/dispatcher.h"
#include "libs/outbox/store.h"

namespace outbox {

struct OutboxOptions {
  std::shared_ptr<kxamqp::Connection> connection;
  std::unique_ptr<Store> store;
  base::Clock* clock = nullptr;  // RealClock() when null
  // How often an idle drain looks at the store and the connection, and the
  // pause after a send that failed.
  base::Duration poll = std::chrono::seconds(1);
  // Messages read per turn; their deletions are committed together.
  size_t batch = 256;
};

class Outbox final : public Dispatcher {
 public:
  explicit Outbox(OutboxOptions options);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  base::Result<Handed> Dispatch(const kxamqp::CallContext& ctx, Outgoing message) override;
  // Starts the drain task in `scope`.
  void Start(base::StopScope& scope);
  // The service begins to stop: a send in progress ends at once, and it and
  // every later message are kept rather than sent (their commits reach the
  // disk at the store's close), so that no send on a broker that does not
  // answer holds the stop.
  void StopSending() { stopSending_.request_stop(); }

  StoreStats Stats() const { return store_->Stats(); }
  // Dispatches waiting for the step of `address` to be free.
  size_t TEST_Waiting(const std::string& address) const { return lanes_.TEST_Waiting(address); }
  Store& store() { return *store_; }

  // One turn of the drain: drops the expired messages and, while the
  // connection is up, sends up to a batch of each address. Returns the
  // messages it took off the store (sent or refused), or an error when a
  // send failed (the other addresses were sent all the same).
  base::Result<size_t> drainOnce(const std::stop_token& stop);

 private:
  base::Result<Handed> keep(const kxamqp::CallContext& ctx, const Outgoing& message,
                            const std::optional<base::Error>& why);
  void drain(const std::stop_token& stop);
  // The caller's stop or StopSending.
  bool stopping(const kxamqp::CallContext& ctx) const;
  // Sends up to a batch of the messages of `address`, adding the ids taken
  // off to `done`; returns the failure that stopped it.
  std::optional<base::Error> drainAddress(const std::string& address, const std::stop_token& stop,
                                          std::vector<int64_t>& done);
  // The end of the run of messages of one link (address, name, options)
  // that starts at `first`.
  static size_t runEnd(const std::vector<StoredMessage>& batch, size_t first);
  // Sends `run` as one batch; adds the ids of the messages taken off (sent
  // or refused) to `done` and returns the failure that stopped the run.
  std::optional<base::Error> sendRun(std::span<StoredMessage> run, const std::stop_token& stop,
                                     std::vector<int64_t>& done);
  void publishAge() const;

  const std::shared_ptr<kxamqp::Connection> connection_;
  const std::unique_ptr<Store> store_;
  base::Clock& clock_;
  const base::Duration poll_;
  const size_t batch_;
  std::stop_source stopSending_;
  AddressLanes lanes_;
};

// Opens the store in `directory` and makes the outbox around `connection`.
struct OutboxConfig {
  std::string directory;
  int64_t maxBytes = int64_t{256} * 1024 * 1024;
  // The longest any message is kept; none: each message's own ttl only.
  std::optional<base::Duration> maxAge;
};
base::Result<std::shared_ptr<Outbox>> NewOutbox(const OutboxConfig& config,
                                                std::shared_ptr<kxamqp::Connection> connection,
                                                base::Clock* clock = nullptr);

}  // namespace outbox
