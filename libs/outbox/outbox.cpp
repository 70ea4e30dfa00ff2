#include "libs/outbox/outbox.h"

#include <span>
#include <vector>

#include "libs/kxamqp/errors.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/outbox/record.h"

namespace outbox {

Outbox::Outbox(OutboxOptions options)
    : connection_(std::move(options.connection)),
      store_(std::move(options.store)),
      clock_(options.clock ? *options.clock : base::RealClock()),
      poll_(options.poll),
      batch_(std::max<size_t>(options.batch, 1)) {}

base::Result<Handed> Outbox::Dispatch(const kxamqp::CallContext& ctx, Outgoing message) {
  // One step per address: a later message for it waits until this one was
  // sent or stored, so that it can overtake neither.
  const AddressLanes::Held step = lanes_.Enter(message.address);
  // Behind the messages waiting for the same address, and straight to the
  // store once the service stops.
  if (stopping(ctx) || store_->Holds(message.address)) return keep(ctx, message, std::nullopt);
  // The send ends at the caller's stop or at StopSending, whichever is first.
  std::stop_source sendStop;
  std::stop_callback byCaller(ctx.stop, [&sendStop] { sendStop.request_stop(); });
  std::stop_callback byOutbox(stopSending_.get_token(), [&sendStop] { sendStop.request_stop(); });
  // Encoded once: the send takes a copy of the bytes as they are, and the
  // same bytes are kept should it fail (a copy of bytes is cheap where a
  // copy of a message of a thousand fields is not).
  if (auto s = EncodeOnce(message); !s) return base::Fail(s.error());
  auto sent = connection_->SendWithOpts(
      kxamqp::CallContext{sendStop.get_token(), ctx.deadline, ctx.clock}, message.link.Name,
      message.address, kxamqp::BytesOf(message.message), &message.link);
  if (sent) return Handed::kAccepted;
  // Rejected: it would be refused again. Released or modified: the broker
  // may take it later, so it waits in order like any message not sent.
  if (sent.error().Is(kxamqp::ErrDeliveryRejected)) return base::Fail(sent.error());
  return keep(ctx, message, sent.error());
}

bool Outbox::stopping(const kxamqp::CallContext& ctx) const {
  return ctx.stop.stop_requested() || stopSending_.stop_requested();
}

base::Result<Handed> Outbox::keep(const kxamqp::CallContext& ctx, const Outgoing& message,
                                  const std::optional<base::Error>& why) {
  if (stopping(ctx)) store_->DeferSync();
  if (auto s = store_->Append(message); !s) {
    std::vector<base::Error> errors;
    if (why) errors.push_back(*why);
    errors.push_back(s.error());
    return base::Fail(errors.size() == 1 ? errors.front() : base::Join(std::move(errors)));
  }
  if (why) logging::WithError(*why).Debug("message for {} kept in the outbox", message.address);
  return Handed::kStored;
}

void Outbox::Start(base::StopScope& scope) {
  publishAge();
  scope.Go([this](const std::stop_token& stop) { drain(stop); });
}

void Outbox::drain(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto taken = drainOnce(stop);
    publishAge();
    // A full batch goes on at once; an idle store, a connection that is
    // down or a failed send waits a poll.
    if (taken && *taken >= batch_) continue;
    if (!taken) logging::WithError(taken.error()).Debug("outbox: drain paused");
    if (!clock_.SleepFor(poll_, stop)) break;
  }
}

base::Result<size_t> Outbox::drainOnce(const std::stop_token& stop) {
  if (store_->Empty()) return 0;
  if (auto expired = store_->DropExpired(); !expired) return base::Fail(expired.error());
  if (store_->Empty() || !connection_->IsOperational()) return 0;
  std::vector<int64_t> done;
  std::optional<base::Error> failure;
  // One position per address: a link that fails holds back only its own
  // address, the others are sent in the same turn.
  for (const std::string& address : store_->Addresses()) {
    if (stop.stop_requested()) break;
    if (auto f = drainAddress(address, stop, done)) failure = std::move(f);
  }
  if (auto s = store_->Remove(done); !s) return base::Fail(s.error());
  if (failure) return base::Fail(*failure);
  return done.size();
}

std::optional<base::Error> Outbox::drainAddress(const std::string& address,
                                                const std::stop_token& stop,
                                                std::vector<int64_t>& done) {
  // At most a batch and 4 MiB of the address's messages in memory. They
  // are sent as stored: only checked, not decoded (a decode of a
  // 1,000-field message cost more than the rest of its drain).
  auto batch = store_->Oldest(batch_, size_t{4} << 20, Decode::kCheckOnly, address);
  if (!batch) return batch.error();
  for (size_t first = 0; first < batch->size() && !stop.stop_requested();) {
    // A run of messages of one link goes out as one batch send, several
    // in flight at a time.
    const size_t end = runEnd(*batch, first);
    if (auto failure = sendRun(std::span(*batch).subspan(first, end - first), stop, done)) {
      return failure;
    }
    first = end;
  }
  return std::nullopt;
}

namespace {

bool sameLink(const Outgoing& a, const Outgoing& b) {
  return a.address == b.address && a.link == b.link;
}

}  // namespace

size_t Outbox::runEnd(const std::vector<StoredMessage>& batch, size_t first) {
  size_t end = first + 1;
  while (end < batch.size() && sameLink(batch[end].message, batch[first].message)) ++end;
  return end;
}

std::optional<base::Error> Outbox::sendRun(std::span<StoredMessage> run,
                                           const std::stop_token& stop,
                                           std::vector<int64_t>& done) {
  const Outgoing& head = run.front().message;
  std::vector<kxamqp::Message> messages;
  messages.reserve(run.size());
  // Moved: a message that does not leave is still in the store.
  for (StoredMessage& stored : run) messages.push_back(std::move(stored.message.message));
  auto sent = connection_->SendBatch(kxamqp::CallContext{stop, std::nullopt}, head.link.Name,
                                     head.address, std::move(messages), &head.link);
  for (size_t i = 0; i < run.size(); ++i) {
    // A connection that answered short: the rest did not leave.
    if (i >= sent.size()) return base::Error::New("the batch send answered for fewer messages");
    if (sent[i]) {
      metrics::RecordOutboxSent(KindName(run[i].kind), 1);
      done.push_back(run[i].id);
      continue;
    }
    if (sent[i].error().Is(kxamqp::ErrDeliveryRejected)) {
      // It would be refused again.
      logging::WithError(sent[i].error())
          .Warning("outbox: the broker rejected a message for {}", head.address);
      store_->CountRejected(run[i].kind);
      done.push_back(run[i].id);
      continue;
    }
    // Not sent, perhaps sent, or released or modified by the broker: it and
    // every message after it stay, and go again (the same messages, with
    // their sequences) on the next turn, so that the order per address
    // holds.
    return sent[i].error();
  }
  return std::nullopt;
}

void Outbox::publishAge() const {
  // On the store's elapsed time: a step of the wall clock does not move it.
  const auto age = store_->Stats().oldestAge;
  metrics::RecordOutboxOldestAge(age ? std::chrono::duration<double>(*age).count() : 0.0);
}

base::Result<std::shared_ptr<Outbox>> NewOutbox(const OutboxConfig& config,
                                                std::shared_ptr<kxamqp::Connection> connection,
                                                base::Clock* clock) {
  auto store = Store::Open({.directory = config.directory,
                            .maxBytes = config.maxBytes,
                            .maxAge = config.maxAge,
                            .clock = clock});
  if (!store) return base::Fail(store.error());
  const StoreStats stats = (*store)->Stats();
  if (stats.messages > 0) {
    logging::Info("outbox: {} messages ({} bytes) from before the start wait to be sent",
                  stats.messages, stats.bytes);
  }
  return std::make_shared<Outbox>(OutboxOptions{std::move(connection), std::move(*store), clock});
}

}  // namespace outbox
