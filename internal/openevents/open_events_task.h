// RetrieveAndSendOpenEventsTask: the periodic job that publishes one message
// listing every open diagnostic event, so that a receiver that missed
// messages can rebuild the full picture. Run by a PeriodicTask. An event
// whose close is pending (see EventStore) is not listed.
//
// The caller guarantees that the connection and the store outlive the task.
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
#include "libs/base/error.h"
#include "libs/kxamqp/connection.h"

namespace openevents {

class RetrieveAndSendOpenEventsTask final : public async::Task {
 public:
  RetrieveAndSendOpenEventsTask(std::shared_ptr<kxamqp::Connection> connection,
                                std::shared_ptr<eventstore::EventStore> eventStore,
                                std::string address, std::string rollingStockNumber,
                                int64_t sequenceNumber = 1);

  base::Status Run(std::stop_token stop) override;
  void Stop() override {}

  int64_t sequenceNumber() const { return sequenceNumber_; }

 private:
  base::Status sendEvents(std::stop_token stop);

  const std::shared_ptr<kxamqp::Connection> connection_;
  const std::shared_ptr<eventstore::EventStore> eventStore_;
  const std::string address_;
  const std::string rollingStockNumber_;
  int64_t sequenceNumber_;
};

std::shared_ptr<RetrieveAndSendOpenEventsTask> NewRetrieveAndSendOpenEventsTask(
    std::shared_ptr<kxamqp::Connection> connection,
    std::shared_ptr<eventstore::EventStore> eventStore, std::string address,
    std::string rollingStockNumber, int64_t sequenceNumber = 1);

}  // namespace openevents
