/*
 * Keeps the id-to-name map behind a shared pointer. UpdateSignals builds a replacement without the
 * lock and holds it only for the swap, so lookups are barely held up. Readiness is worked out from
 * the map when IsReady is called, so a change is logged at the next call, not at the update.
 */
#include "internal/vendor/counter_signal_store.h"

#include <utility>

#include "libs/logging/logging.h"

namespace vendor {

CounterSignalStore::CounterSignalStore(std::vector<EnumerationVersion> countersEnumerations)
    : countersEnumerations_(std::move(countersEnumerations)), store_(std::make_shared<Map>()) {}

std::unique_ptr<CounterSignalStore> NewCounterSignalStore(
    std::vector<EnumerationVersion> countersEnumerations) {
  return std::make_unique<CounterSignalStore>(std::move(countersEnumerations));
}

std::string CounterSignalStore::Get(std::string_view signalId) const {
  base::ReaderLock lock(mutex_);
  auto it = store_->find(signalId);
  // Returns a copy, because an update may free the map once the lock is released.
  return it == store_->end() ? std::string() : it->second;
}

bool CounterSignalStore::IsReady() {
  bool ready;
  {
    base::ReaderLock lock(mutex_);
    ready = !store_->empty();
    if (ready == ready_) return ready;
  }
  bool changed = false;
  {
    base::WriterLock lock(mutex_);
    // Read again, since the map or ready_ may have changed between the two locks; only the caller
    // that flips ready_ logs.
    ready = !store_->empty();
    changed = ready != ready_;
    ready_ = ready;
  }
  if (changed) logging::Info("counters signals configuration changed state to: {}", ready);
  return ready;
}

void CounterSignalStore::UpdateSignals(const SignalList& list, std::string_view version) {
  if (list.Signals.empty()) return;
  checkVersionMismatches(version);
  auto next = std::make_shared<Map>();
  next->reserve(list.Signals.size());
  for (const OpDataSignal& s : list.Signals) next->insert_or_assign(s.ID, s.Name);
  std::shared_ptr<const Map> previous;
  {
    base::WriterLock lock(mutex_);
    previous = std::exchange(store_, std::move(next));
  }
  // The old map is freed here, outside the lock.
}

void CounterSignalStore::checkVersionMismatches(std::string_view version) const {
  for (const EnumerationVersion& file : countersEnumerations_) {
    // Null for anything but text, so a numeric 2 mismatches even version "2".
    const std::string* text = file.SpecificationVersion.get_if<std::string>();
    if (text != nullptr && *text == version) continue;
    logging::Error("counters enumeration file {} specfication upload mismatch: '{}' != '{}'",
                   file.Identifier, file.SpecificationVersion.ToString(), version);
  }
}

}  // namespace vendor
