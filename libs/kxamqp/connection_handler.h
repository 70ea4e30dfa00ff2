// ConnectionHandler: Proton's events of one AMQP connection and the records
// of its sessions, sender links and deliveries in flight, each with the
// Completion that its caller waits for.
//
// The Open*/Close*/Send operations start the work; Proton's callbacks settle
// it. When the connection ends, every waiter is failed with the reason, a
// value kept once (the first reason wins) and refused from then on.
// Not thread-safe on its own: the owner (ClientEngine) calls everything with
// its connection lock (io_) held, as Proton's objects require.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <proton/delivery.h>
#include <proton/connection.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>

#include "libs/kxamqp/completion.h"
#include "libs/kxamqp/message.h"
#include "libs/kxamqp/sender_options.h"

namespace kxamqp {

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    kClosed,          // closed by either side without an error
    kBrokerError,     // the broker closed it with an error condition
    kTransportError,  // the socket or TLS failed
  };
  Kind kind = Kind::kClosed;
  std::string text;
};

class ConnectionHandler : public proton::messaging_handler {
 public:
  // Completed when the connection has opened (or failed before).
  const std::shared_ptr<Completion>& opened() const { return opened_; }
  bool isOpen() const { return openedFlag_; }
  // The reason the connection ended; none while it has not.
  const std::optional<CloseReason>& closeReason() const { return closed_; }
  // The text of the reason, for the errors of work refused after the end.
  std::string closedText() const {
    return closed_ ? closed_->text : std::string("amqp connection closed");
  }

  // Fails `waiter` too should the connection end before it is settled.
  void Watch(const std::shared_ptr<Completion>& waiter);

  void OpenSession(proton::connection conn, uint64_t id, const std::shared_ptr<Completion>& c);
  void CloseSession(uint64_t id, const std::shared_ptr<Completion>& c);
  void OpenSender(uint64_t sessionId, uint64_t id, const std::string& address,
                  const SenderOptions& opts, const std::shared_ptr<Completion>& c);
  void CloseSender(uint64_t id, const std::shared_ptr<Completion>& c);
  void Send(uint64_t id, const Message& m, const std::shared_ptr<Completion>& c);
  // Closes an open connection; `c` completes when the transport has closed.
  void CloseConnection(proton::connection conn, const std::shared_ptr<Completion>& c);
  // The transport has finished: fails all that is left with the known
  // reason, or `fallback` when none is.
  void Finished(CloseReason fallback);
  // The connection is gone: keeps the first reason, fails every waiter
  // with `reason`.
  void FailAll(const CloseReason& reason);

  // ---- Proton callbacks ----
  void on_connection_open(proton::connection&) override;
  void on_connection_error(proton::connection& conn) override;
  void on_connection_close(proton::connection&) override;
  void on_transport_error(proton::transport& t) override;
  void on_transport_close(proton::transport&) override;
  void on_session_open(proton::session& s) override;
  void on_session_error(proton::session& s) override;
  void on_session_close(proton::session& s) override;
  void on_sender_open(proton::sender& s) override;
  void on_sender_error(proton::sender& s) override;
  void on_sender_close(proton::sender& s) override;
  // Some brokers answer a closing detach with a plain detach.
  void on_sender_detach(proton::sender& s) override;
  void on_tracker_accept(proton::tracker& t) override;
  void on_tracker_reject(proton::tracker& t) override;
  void on_tracker_release(proton::tracker& t) override;
  void on_tracker_settle(proton::tracker& t) override;
  void on_error(const proton::error_condition& e) override;

 private:
  struct SessionRec {
    proton::session session;
    std::shared_ptr<Completion> openWaiter;
    std::shared_ptr<Completion> closeWaiter;
    bool closed = false;
    std::string failure;
  };
  struct SenderRec {
    proton::sender sender;
    uint64_t session = 0;
    std::shared_ptr<Completion> openWaiter;
    std::shared_ptr<Completion> closeWaiter;
    bool closed = false;
    std::string failure;
    uint64_t encodedTags = 0;  // the deliveries sent by sendEncoded
  };
  struct TrackerRec {
    uint64_t sender = 0;
    std::shared_ptr<Completion> waiter;
  };

  void settleTracker(proton::tracker& t, base::Status result);
  // Sends a message's encoded bytes on the link of `rec` as a new delivery.
  static pn_delivery_t* sendEncoded(SenderRec& rec, const std::vector<char>& bytes);
  void senderEnded(proton::sender& s, const std::string& text);
  void endSender(uint64_t id, SenderRec& rec, const std::string& text);
  void sessionEnded(proton::session& s, const std::string& text);

  const std::shared_ptr<Completion> opened_ = std::make_shared<Completion>();
  bool openedFlag_ = false;
  std::optional<CloseReason> closed_;
  std::vector<std::weak_ptr<Completion>> waiters_;
  size_t watchSweepAt_ = 64;  // waiters_ is swept of settled ones past this size
  std::shared_ptr<Completion> closeWaiter_;
  std::map<uint64_t, SessionRec> sessions_;
  std::map<proton::session, uint64_t> sessionIds_;
  std::map<uint64_t, SenderRec> senders_;
  std::map<proton::sender, uint64_t> senderIds_;
  // Keyed by the C delivery: sendEncoded has no proton::tracker to give.
  std::map<pn_delivery_t*, TrackerRec> trackers_;
};

}  // namespace kxamqp
