// SignalStore: the counter signal id -> signal name map as other components
// see it.
//
// Implementations are thread-safe: lookups may run on many threads while
// one thread installs a new list.
#pragma once

#include <string>
#include <string_view>

#include "internal/vendor/documents.h"

namespace vendor {

class SignalStore {
 public:
  virtual ~SignalStore() = default;

  // The name of counter `signalId`, or the empty text when it is unknown.
  virtual std::string Get(std::string_view signalId) const = 0;
  // True once the map holds at least one id.
  virtual bool IsReady() = 0;
  // Replaces the map by the ids of `list` (a counters specification of
  // `version`); an empty list leaves everything as it is.
  virtual void UpdateSignals(const SignalList& list, std::string_view version) = 0;
};

}  // namespace vendor
