// Updater: keeps the measurement decoder and the counter signal map in step
// with the stored specifications.
//
// Start builds both once from whatever is stored (on the calling thread),
// then runs a task that rebuilds the decoder for every announced
// "measurements" key and the counter map for every "counters" key, one at a
// time in announcement order; other keys are ignored. An upload (an
// Installation with a pending file) is parsed from that file and committed
// only when it parses: a refused upload changes nothing. A stored
// specification that cannot be read or parsed removes the decoder (the
// handler turns not ready), while the counter store keeps its current map.
// Each announcement's Installation, when it has one, is told the outcome once
// the new decoder or map is in place (or was refused); ignored keys count as
// installed.
//
// The caller keeps the queue, the storage, the parser, the decoder sink and the
// signal store alive until the task group given to Start has been waited
// for. newDecoder and newSignalsList are called by one thread at a time
// (Start, then the task only).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/specifications/decoder_sink.h"
#include "internal/specifications/spec_storage.h"
#include "internal/vendor/document_parser.h"
#include "internal/vendor/signal_decoder.h"
#include "internal/vendor/signal_store.h"
#include "libs/base/stop_scope.h"

namespace specifications {

// The keys whose stored specifications the service itself reads.
inline constexpr const char* kMeasurementsKey = "measurements";
inline constexpr const char* kCountersKey = "counters";

// A counters specification's signal list and version; both empty when
// nothing could be read.
struct SignalsList {
  vendor::SignalList List;
  std::string Version;
};

class Updater {
 public:
  Updater(NotificationQueue& notificationsChannel, SpecStorage& specificationStorage,
          const vendor::DocumentParser& parser, DecoderSink& measurementsHandler,
          vendor::SignalStore& counterSignalStore, int64_t maxConnectionID);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The initial build of both, then the task in `scope` until it stops.
  void Start(base::StopScope& scope);

  // The decoder of the stored measurement specification, or null.
  std::shared_ptr<const vendor::SignalDecoder> newDecoder();
  // The stored counters specification's list and version, or both empty.
  SignalsList newSignalsList();

 private:
  void run(std::stop_token stop);
  // Rebuilds what `key` feeds, from the installation's pending file when it
  // has one (committed once accepted); the reason when it was refused.
  base::Status apply(const std::string& key, Installation* installation);
  // From `pending` when not empty, else from the stored specification.
  base::Result<std::shared_ptr<const vendor::SignalDecoder>> loadDecoder(
      const std::string& pending);
  base::Result<SignalsList> loadSignalsList(const std::string& pending);

  NotificationQueue& notificationsChannel_;
  SpecStorage& specificationStorage_;
  const vendor::DocumentParser& parser_;
  DecoderSink& measurementsHandler_;
  vendor::SignalStore& counterSignalStore_;
  const int64_t maxConnectionID_;
};

std::unique_ptr<Updater> NewUpdater(NotificationQueue& notificationsChannel,
                                    SpecStorage& specificationStorage,
                                    const vendor::DocumentParser& parser,
                                    DecoderSink& measurementsHandler,
                                    vendor::SignalStore& counterSignalStore,
                                    int64_t maxConnectionID);

}  // namespace specifications
