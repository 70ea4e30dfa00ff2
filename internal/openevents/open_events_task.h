// RetrieveAndSendOpenEventsTask: the periodic job that publishes one message
// listing every open diagnostic event, so that a receiver that missed
// messages can rebuild the full picture. Run by a PeriodicTask. An event
// whose close is pending (see EventStore) is not listed. The message goes
// through the dispatcher; a run succeeds when the broker accepted it or the
// outbox stored it.
//
// The caller guarantees that the dispatcher and the store outlive the task.
// Thread-safety: the runner calls Run from one thread at a time, so the
// task's own state (sequenceNumber) needs no lock; the store is shared with
// the event handler and is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/events/eventstore/event_store.h"
#include "libs/async/task.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/outbox/dispatcher.h"

namespace openevents {

class RetrieveAndSendOpenEventsTask final : public async::Task {
 public:
  RetrieveAndSendOpenEventsTask(std::shared_ptr<outbox::Dispatcher> dispatcher,
                                std::shared_ptr<eventstore::EventStore> eventStore,
                                std::string address, std::string rollingStockNumber,
                                int64_t sequenceNumber = 1, base::Clock* clock = nullptr);

  base::Status Run(std::stop_token stop) override;
  void Stop() override {}

  int64_t sequenceNumber() const { return sequenceNumber_; }

 private:
  base::Result<outbox::Handed> sendEvents(std::stop_token stop);

  const std::shared_ptr<outbox::Dispatcher> dispatcher_;
  const std::shared_ptr<eventstore::EventStore> eventStore_;
  const std::string address_;
  const std::string rollingStockNumber_;
  base::Clock& clock_;  // stamps the messages and times the sends
  int64_t sequenceNumber_;
};

std::shared_ptr<RetrieveAndSendOpenEventsTask> NewRetrieveAndSendOpenEventsTask(
    std::shared_ptr<outbox::Dispatcher> dispatcher,
    std::shared_ptr<eventstore::EventStore> eventStore, std::string address,
    std::string rollingStockNumber, int64_t sequenceNumber = 1, base::Clock* clock = nullptr);

}  // namespace openevents
