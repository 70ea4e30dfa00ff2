// CounterSignalStore: the SignalStore that maps counter signal ids to the
// names the counters are published under, from the stored counters
// specification.
//
// Each update builds a new map and swaps it in whole; an empty list never
// empties a working map. On every update the specification's version is
// compared with the "specification_version" metadata of each counters
// enumeration file and a mismatch is logged (the update goes ahead).
//
// Thread-safe: Get and IsReady share a read-write lock; UpdateSignals and a
// readiness change take it exclusively. Nothing is logged under the lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/vendor/signal_store.h"
#include "libs/base/mutex.h"
#include "libs/base/value.h"

namespace vendor {

// What the version check needs of one counters enumeration file: its header
// identifier and the value of the "specification_version" key of its
// metadata (empty when the key is absent).
struct EnumerationVersion {
  std::string Identifier;
  base::Value SpecificationVersion;
};

class CounterSignalStore final : public SignalStore {
 public:
  explicit CounterSignalStore(std::vector<EnumerationVersion> countersEnumerations);

  std::string Get(std::string_view signalId) const override EXCLUDES(mutex_);
  bool IsReady() override EXCLUDES(mutex_);
  void UpdateSignals(const SignalList& list, std::string_view version) override EXCLUDES(mutex_);

  // Logs one error line per counters enumeration file whose
  // "specification_version" is missing, not text, or not `version`.
  void checkVersionMismatches(std::string_view version) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  const std::vector<EnumerationVersion> countersEnumerations_;
  mutable base::SharedMutex mutex_;
  std::shared_ptr<const Map> store_ GUARDED_BY(mutex_);
  bool ready_ GUARDED_BY(mutex_) = false;
};

// A store with an empty map, not ready, checking against the given files.
std::unique_ptr<CounterSignalStore> NewCounterSignalStore(
    std::vector<EnumerationVersion> countersEnumerations);

}  // namespace vendor
