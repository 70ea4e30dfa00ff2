// CountersService: turns one posted counters document into one AMQP counters
// message per counters enumeration file.
//
// Send maps the posted signal ids to names through the counter signal store,
// fills each enumeration file's value list from those names and publishes it
// on the shared connection. All messages of one document carry the same
// "sequence" number; the number advances once per document and only when
// every file was sent.
//
// The caller guarantees that the store, the enumeration files and the
// connection outlive the service. Thread-safe: Send may run on many request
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
#include "libs/kxamqp/connection.h"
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
          std::shared_ptr<kxamqp::Connection> connection);

  base::Status Send(const kxamqp::CallContext& ctx,
                    const std::vector<vendor::OperatingDataElement>& counters) override;

  const std::string& address() const { return address_; }
  int64_t sequenceNumber() const;

 private:
  using CounterMap = std::unordered_map<std::string, base::Value>;

  base::Status sendCountersMessage(const kxamqp::CallContext& ctx, const CounterMap& counters,
                                   const enumeration_files::EnumerationV1& enumerationFile,
                                   base::TimePoint updateTime, int64_t sequence);

  const std::string address_;
  const std::string rollingStockNumber_;
  const std::shared_ptr<vendor::SignalStore> counterSignalsStore_;
  const enumeration_files::EnumerationFileList counterEnumerations_;
  const std::shared_ptr<kxamqp::Connection> connection_;

  mutable base::Mutex sequenceLock_;
  int64_t sequenceNumber_ GUARDED_BY(sequenceLock_) = 1;
};

std::unique_ptr<Service> NewService(std::string rollingStockNumber,
                                    std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                                    enumeration_files::EnumerationFileList counterEnumerations,
                                    std::shared_ptr<kxamqp::Connection> connection);

}  // namespace counters
