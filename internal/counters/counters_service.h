// CountersService: turns one posted counters document into one AMQP counters
// message per counters enumeration file.
//
// Send maps the posted signal ids to names through the counter signal store,
// fills each enumeration file's value list from those names and hands it to
// the dispatcher. A message counts as taken when the broker accepted it or
// the outbox stored it.
//
// A document is all or nothing at the size limit: every message of it is
// built and encoded before any is handed on, and when one is larger than
// kMaxMessageBytes nothing of the document is sent or stored, Send fails
// with ErrDocumentTooLarge (the HTTP API answers 413) and its number is not
// used. Other failures stay per file: a file that fails does not stop the
// others.
//
// All messages of one document carry the same "sequence" number, taken for
// the document once it is built, so that two documents in flight at once
// never share one. The number is given back for the next document only when
// a message failed, none may have left (no outcome unknown) and no later
// document took a number meanwhile: a send whose outcome is unknown may
// still arrive, so its number is never used for a different document.
//
// The caller guarantees that the store, the enumeration files and the
// dispatcher outlive the service. Thread-safe: Send may run on many request
// threads at once; the sequence number is the only shared mutable state and
// is guarded by the service's own lock, which is held while a document is
// built (in memory) and never across a send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/vendor/documents.h"
#include "internal/vendor/signal_store.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/timestamp.h"
#include "libs/base/value.h"
#include "libs/kxamqp/call_context.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace counters {

// The largest encoded AMQP message that leaves: the outbox keeps none
// larger (256 KiB), and a document must be able to wait there whole.
inline constexpr size_t kMaxMessageBytes = size_t{256} * 1024;

// "counters document too large": a message of the document is larger than
// kMaxMessageBytes; nothing of it was sent.
extern const base::Error ErrDocumentTooLarge;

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
          std::shared_ptr<outbox::Dispatcher> dispatcher, base::Clock* clock = nullptr);

  base::Status Send(const kxamqp::CallContext& ctx,
                    const std::vector<vendor::OperatingDataElement>& counters) override;

  const std::string& address() const { return address_; }
  int64_t sequenceNumber() const;

 private:
  using CounterMap = std::unordered_map<std::string, base::Value>;

  // One file's message of a document, built and encoded, or why not.
  struct Prepared {
    const enumeration_files::EnumerationV1* file = nullptr;
    outbox::Outgoing outgoing;
    std::optional<base::Error> failed;  // its build failed; sent as not sent
  };
  // Every message of one document, with the number they carry.
  struct Document {
    int64_t sequence = 0;
    std::vector<Prepared> messages;
  };

  // Builds the document's messages and takes its number, or fails with
  // ErrDocumentTooLarge (and takes none).
  base::Result<Document> buildDocument(const CounterMap& values) EXCLUDES(sequenceLock_);
  base::Result<outbox::Outgoing> buildCountersMessage(
      const CounterMap& counters, const enumeration_files::EnumerationV1& enumerationFile,
      base::TimePoint updateTime, int64_t sequence) const;
  base::Result<outbox::Handed> dispatch(const kxamqp::CallContext& ctx, outbox::Outgoing outgoing);
  void giveBackSequence(int64_t sequence);

  const std::string address_;
  const std::string rollingStockNumber_;
  const std::shared_ptr<vendor::SignalStore> counterSignalsStore_;
  const enumeration_files::EnumerationFileList counterEnumerations_;
  const std::shared_ptr<outbox::Dispatcher> dispatcher_;
  base::Clock& clock_;

  mutable base::Mutex sequenceLock_;
  int64_t sequenceNumber_ GUARDED_BY(sequenceLock_) = 1;
};

std::unique_ptr<Service> NewService(std::string rollingStockNumber,
                                    std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                                    enumeration_files::EnumerationFileList counterEnumerations,
                                    std::shared_ptr<outbox::Dispatcher> dispatcher,
                                    base::Clock* clock = nullptr);

}  // namespace counters
