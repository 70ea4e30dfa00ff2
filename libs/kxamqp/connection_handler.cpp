#include "libs/kxamqp/connection_handler.h"

#include <cstring>

#include <fmt/format.h>
#include <proton/condition.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/link.h>
#include <proton/delivery_mode.hpp>
#include <proton/error_condition.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/transport.hpp>

#include "libs/kxamqp/errors.h"
#include "libs/logging/logging.h"

namespace kxamqp {
namespace {

std::string conditionText(const proton::error_condition& condition, std::string_view fallback) {
  if (condition.empty()) return std::string(fallback);
  return condition.what();
}

enum proton::terminus::durability_mode terminusDurability(Durability d) {
  return static_cast<enum proton::terminus::durability_mode>(static_cast<int>(d));
}

// Reaches the C delivery under a tracker, for the broker's condition of a
// refused delivery (the C++ binding does not give it) and as the key of the
// deliveries in flight.
class TrackerAccess : public proton::tracker {
 public:
  explicit TrackerAccess(const proton::tracker& t) : proton::tracker(t) {}
  pn_delivery_t* raw() const { return pn_object(); }
};

// Reaches the C link under a sender, to send bytes already encoded.
class SenderAccess : public proton::sender {
 public:
  explicit SenderAccess(const proton::sender& s) : proton::sender(s) {}
  pn_link_t* raw() const { return pn_object(); }
};

// "message <outcome> by the broker[: <condition>[: <description>]]", as an
// error that Is ErrDeliveryRefused, and ErrDeliveryRejected when rejected.
base::Status refused(const proton::tracker& t, std::string_view outcome) {
  std::string text = fmt::format("message {} by the broker", outcome);
  if (pn_delivery_t* d = TrackerAccess(t).raw()) {
    pn_condition_t* condition = pn_disposition_condition(pn_delivery_remote(d));
    if (condition != nullptr && pn_condition_is_set(condition)) {
      const char* name = pn_condition_get_name(condition);
      const char* description = pn_condition_get_description(condition);
      if (name != nullptr && *name != '\0') text += fmt::format(": {}", name);
      if (description != nullptr && *description != '\0') text += fmt::format(": {}", description);
    }
  }
  if (outcome == "rejected") {
    return base::Fail(base::Error::WithCauses(text, {ErrDeliveryRefused, ErrDeliveryRejected}));
  }
  return base::Fail(base::Error::WithCauses(text, {ErrDeliveryRefused}));
}

}  // namespace

void ConnectionHandler::Watch(const std::shared_ptr<Completion>& waiter) {
  // Swept when the list has doubled since the last sweep, so that a window
  // of many sends in flight is not scanned at every send.
  if (waiters_.size() > watchSweepAt_) {
    std::erase_if(waiters_, [](const std::weak_ptr<Completion>& w) {
      auto c = w.lock();
      return !c || c->done();
    });
    watchSweepAt_ = std::max<size_t>(64, 2 * waiters_.size());
  }
  waiters_.push_back(waiter);
}

void ConnectionHandler::OpenSession(proton::connection conn, uint64_t id,
                                    const std::shared_ptr<Completion>& c) {
  if (!isOpen() || conn.closed()) return c->Complete(base::Fail(closedText()));
  auto s = conn.open_session();
  sessions_[id] = SessionRec{s, c, nullptr, false, {}};
  sessionIds_[s] = id;
}

void ConnectionHandler::CloseSession(uint64_t id, const std::shared_ptr<Completion>& c) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.closed) return c->Complete({});
  it->second.closeWaiter = c;
  it->second.session.close();
}

void ConnectionHandler::OpenSender(uint64_t sessionId, uint64_t id, const std::string& address,
                                   const SenderOptions& opts,
                                   const std::shared_ptr<Completion>& c) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.closed) {
    return c->Complete(
        base::Fail(it == sessions_.end() ? std::string("session closed") : it->second.failure));
  }
  proton::sender_options so;
  if (!opts.Name.empty()) so.name(opts.Name);
  so.delivery_mode(proton::delivery_mode::AT_LEAST_ONCE);
  proton::source_options source;
  source.durability_mode(terminusDurability(opts.SourceDurability));
  if (!opts.Capabilities.empty()) {
    std::vector<proton::symbol> caps(opts.Capabilities.begin(), opts.Capabilities.end());
    source.capabilities(caps);
  }
  proton::target_options target;
  target.address(address).durability_mode(terminusDurability(opts.TargetDurability));
  so.source(source).target(target);
  auto s = it->second.session.open_sender(address, so);
  senders_[id] = SenderRec{s, sessionId, c, nullptr, false, {}};
  senderIds_[s] = id;
}

void ConnectionHandler::CloseSender(uint64_t id, const std::shared_ptr<Completion>& c) {
  auto it = senders_.find(id);
  if (it == senders_.end() || it->second.closed) return c->Complete({});
  it->second.closeWaiter = c;
  it->second.sender.close();
}

void ConnectionHandler::Send(uint64_t id, const Message& m, const std::shared_ptr<Completion>& c) {
  auto it = senders_.find(id);
  if (it == senders_.end()) return c->Complete(base::Fail("sender link closed"));
  if (it->second.closed) return c->Complete(base::Fail(it->second.failure));
  if (m.encoded.empty()) {
    auto t = it->second.sender.send(m.amqp);
    trackers_[TrackerAccess(t).raw()] = TrackerRec{id, c};
  } else {
    trackers_[sendEncoded(it->second, m.encoded)] = TrackerRec{id, c};
  }
  c->MarkHandedOver();
}

pn_delivery_t* ConnectionHandler::sendEncoded(SenderRec& rec, const std::vector<char>& bytes) {
  // As Proton's sender sends an encoded message, with a tag of 9 bytes: the
  // link's own 8-byte tags never equal one of these.
  pn_link_t* link = SenderAccess(rec.sender).raw();
  char tag[9] = {'e'};
  const uint64_t n = ++rec.encodedTags;
  std::memcpy(tag + 1, &n, sizeof n);
  pn_delivery_t* d = pn_delivery(link, pn_dtag(tag, sizeof tag));
  pn_link_send(link, bytes.data(), bytes.size());
  pn_link_advance(link);
  return d;
}

void ConnectionHandler::CloseConnection(proton::connection conn,
                                        const std::shared_ptr<Completion>& c) {
  if (isOpen() && conn.active()) {
    closeWaiter_ = c;
    conn.close();
  } else {
    c->Complete({});
  }
}

void ConnectionHandler::Finished(CloseReason fallback) {
  FailAll(closed_ ? *closed_ : std::move(fallback));
  if (auto c = std::exchange(closeWaiter_, nullptr)) c->Complete({});
}

// ---- Proton callbacks ----

void ConnectionHandler::on_connection_open(proton::connection&) {
  opened_->Complete({});
  openedFlag_ = true;
}

void ConnectionHandler::on_connection_error(proton::connection& conn) {
  FailAll({CloseReason::Kind::kBrokerError,
           conditionText(conn.error(), "connection closed by the broker")});
}

void ConnectionHandler::on_connection_close(proton::connection&) {
  FailAll({CloseReason::Kind::kClosed, "connection closed"});
}

void ConnectionHandler::on_transport_error(proton::transport& t) {
  FailAll({CloseReason::Kind::kTransportError, conditionText(t.error(), "transport error")});
}

void ConnectionHandler::on_transport_close(proton::transport&) {
  FailAll({CloseReason::Kind::kClosed, "connection closed"});
  if (auto c = std::exchange(closeWaiter_, nullptr)) c->Complete({});
}

void ConnectionHandler::on_session_open(proton::session& s) {
  auto id = sessionIds_.find(s);
  if (id == sessionIds_.end()) return;
  auto& rec = sessions_[id->second];
  if (rec.openWaiter) rec.openWaiter->Complete({});
}

void ConnectionHandler::on_session_error(proton::session& s) {
  sessionEnded(s, conditionText(s.error(), "session ended by the broker"));
}

void ConnectionHandler::on_session_close(proton::session& s) { sessionEnded(s, "session closed"); }

void ConnectionHandler::on_sender_open(proton::sender& s) {
  auto id = senderIds_.find(s);
  if (id == senderIds_.end()) return;
  // A broker that refuses the link answers with no target and then
  // detaches it with its reason: wait for that.
  if (s.target().address().empty() && !s.target().dynamic()) return;
  auto& rec = senders_[id->second];
  if (rec.openWaiter) rec.openWaiter->Complete({});
}

void ConnectionHandler::on_sender_error(proton::sender& s) {
  senderEnded(s, conditionText(s.error(), "link detached by the broker"));
}

void ConnectionHandler::on_sender_close(proton::sender& s) { senderEnded(s, "link detached"); }

void ConnectionHandler::on_sender_detach(proton::sender& s) { senderEnded(s, "link detached"); }

void ConnectionHandler::on_tracker_accept(proton::tracker& t) { settleTracker(t, {}); }

void ConnectionHandler::on_tracker_reject(proton::tracker& t) {
  settleTracker(t, refused(t, "rejected"));
}

// Proton reports a modified delivery as released too.
void ConnectionHandler::on_tracker_release(proton::tracker& t) {
  settleTracker(t, refused(t, t.state() == proton::transfer::MODIFIED ? "modified" : "released"));
}

void ConnectionHandler::on_tracker_settle(proton::tracker& t) {
  switch (t.state()) {
    case proton::transfer::ACCEPTED: return settleTracker(t, {});
    case proton::transfer::REJECTED: return settleTracker(t, refused(t, "rejected"));
    case proton::transfer::RELEASED: return settleTracker(t, refused(t, "released"));
    case proton::transfer::MODIFIED: return settleTracker(t, refused(t, "modified"));
    default:
      // Settled without a known outcome: the broker may or may not have it.
      return settleTracker(
          t, base::Fail(base::Error::WithCauses(
                 fmt::format("message settled by the broker as {}", proton::to_string(t.state())),
                 {ErrOutcomeUnknown})));
  }
}

void ConnectionHandler::on_error(const proton::error_condition& e) {
  logging::WithField("package", "kxamqp").Debug("AMQP client error: {}", e.what());
}

// ---- records ----

void ConnectionHandler::settleTracker(proton::tracker& t, base::Status result) {
  auto it = trackers_.find(TrackerAccess(t).raw());
  if (it == trackers_.end()) return;
  it->second.waiter->Complete(std::move(result));
  trackers_.erase(it);
}

void ConnectionHandler::senderEnded(proton::sender& s, const std::string& text) {
  auto id = senderIds_.find(s);
  if (id == senderIds_.end()) return;
  auto rec = senders_.find(id->second);
  if (rec != senders_.end()) endSender(rec->first, rec->second, text);
  // The broker's end is detached: the link is of no further use.
  if (rec != senders_.end()) senders_.erase(rec);
  senderIds_.erase(id);
}

void ConnectionHandler::endSender(uint64_t id, SenderRec& rec, const std::string& text) {
  if (!rec.closed) {
    rec.closed = true;
    rec.failure = text;
  }
  if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(rec.failure));
  if (rec.closeWaiter) rec.closeWaiter->Complete({});
  std::erase_if(trackers_, [&](auto& entry) {
    if (entry.second.sender != id) return false;
    entry.second.waiter->Complete(base::Fail(rec.failure));
    return true;
  });
}

void ConnectionHandler::sessionEnded(proton::session& s, const std::string& text) {
  auto id = sessionIds_.find(s);
  if (id == sessionIds_.end()) return;
  auto& rec = sessions_[id->second];
  if (!rec.closed) {
    rec.closed = true;
    rec.failure = text;
  }
  if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(rec.failure));
  if (rec.closeWaiter) rec.closeWaiter->Complete({});
  // A broker may refuse a link by ending the whole session.
  for (auto& [senderId, sender] : senders_) {
    if (sender.session == id->second) endSender(senderId, sender, rec.failure);
  }
}

void ConnectionHandler::FailAll(const CloseReason& reason) {
  if (!closed_) closed_ = reason;
  const std::string& text = reason.text;
  std::vector<std::weak_ptr<Completion>> waiters;
  waiters.swap(waiters_);
  opened_->Complete(base::Fail(text));
  for (auto& [id, rec] : sessions_) {
    if (!rec.closed) {
      rec.closed = true;
      rec.failure = text;
    }
    if (rec.openWaiter) rec.openWaiter->Complete(base::Fail(text));
    if (rec.closeWaiter) rec.closeWaiter->Complete({});
  }
  for (auto& [id, rec] : senders_) endSender(id, rec, text);
  for (auto& [t, rec] : trackers_) rec.waiter->Complete(base::Fail(text));
  trackers_.clear();
  for (auto& w : waiters) {
    if (auto c = w.lock()) c->Complete(base::Fail(text));
  }
}

}  // namespace kxamqp
