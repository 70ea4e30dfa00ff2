// CountersService: turns one posted counters document into one AMQP counters
// message per counters enumeration file.
//
// Send maps the posted signal ids to names through the counter signal store,
// fills each enumeration file's value list from those names and hands it to
// the dispatcher. A message counts as taken when the broker accepted it or
// the outbox stored it.
//
// All messages of one document carry the same "sequence" number, taken for
// the document when it starts, so that two documents in flight at once never
// share one. The number is given back for the next document only when a
// message failed, none may have left (no outcome unknown) and no later
// document took a number meanwhile: a send whose outcome is unknown may
// still arrive, so its number is never used for a different document.
//
// The caller guarantees that the store, the enumeration files and the
// dispatcher outlive the service. Thread-safe: Send may run on many request
// threads at once; the sequence number is the only shared mutable state and
// is guarded by the service's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/vendor/documents.h"
#include "internal/vendor/signal_store.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/timestamp.h"
#include "libs/base/value.h"
#include "libs/kxamqp/call_context.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace counters {

class CountersService {
 public:
  virtual ~CountersService() = default;
  // Publishes the counters of one document. Errors of the files that failed
  // come back joined (one line each); a document ignored because no counters
  // specification is installed is not an error.
  virtual base::Status Send(const kxamqp::CallContext& ctx,
                            const std::vector<vendor::OperatingDataElement>& counters) = 0;
};

class Service final : public CountersService {
 public:
  Service(std::string rollingStockNumber, std::shared_ptr<vendor::SignalStore> counterSignalsStore,
          enumeration_files::EnumerationFileList counterEnumerations,
          std::shared_ptr<outbox::Dispatcher> dispatcher);

  base::Status Send(const kxamqp::CallContext& ctx,
                    const std::vector<vendor::OperatingDataElement>& counters) override;

  const std::string& address() const { return address_; }
  int64_t sequenceNumber() const;

 private:
  using CounterMap = std::unordered_map<std::string, base::Value>;

  base::Result<outbox::Handed> sendCountersMessage(
      const kxamqp::CallContext& ctx, const CounterMap& counters,
      const enumeration_files::EnumerationV1& enumerationFile, base::TimePoint updateTime,
      int64_t sequence);
  int64_t takeSequence();
  void giveBackSequence(int64_t sequence);

  const std::string address_;
  const std::string rollingStockNumber_;
  const std::shared_ptr<vendor::SignalStore> counterSignalsStore_;
  const enumeration_files::EnumerationFileList counterEnumerations_;
  const std::shared_ptr<outbox::Dispatcher> dispatcher_;

  mutable base::Mutex sequenceLock_;
  int64_t sequenceNumber_ GUARDED_BY(sequenceLock_) = 1;
};

std::unique_ptr<Service> NewService(std::string rollingStockNumber,
                                    std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                                    enumeration_files::EnumerationFileList counterEnumerations,
                                    std::shared_ptr<outbox::Dispatcher> dispatcher);

}  // namespace counters
