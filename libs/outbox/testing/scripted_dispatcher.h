// ScriptedDispatcher: an outbox::Dispatcher for tests of the senders. It
// records every message it is given and answers each with the result the
// test scripted for it (by default kAccepted), so that a test can play an
// outbox that stores, a broker that refuses, or a store that fails.
//
//   auto d = std::make_shared<outbox::testing::ScriptedDispatcher>();
//   d->SetResult([](size_t index) -> base::Result<outbox::Handed> {
//     return outbox::Handed::kStored;
//   });
//
// Thread-safe: mu_ guards the script and the record; the script runs under
// mu_, so it must not call back into the dispatcher.
#pragma once

#include <functional>
#include <vector>

#include <proton/scalar.hpp>

#include "libs/base/mutex.h"
#include "libs/outbox/dispatcher.h"

namespace outbox::testing {

class ScriptedDispatcher final : public Dispatcher {
 public:
  // The result of dispatch number `index` (0-based).
  using Script = std::function<base::Result<Handed>(size_t index)>;

  base::Result<Handed> Dispatch(const kxamqp::CallContext&, Outgoing message) override {
    base::MutexLock lock(mu_);
    const size_t index = given_.size();
    given_.push_back(std::move(message));
    if (!script_) return Handed::kAccepted;
    return script_(index);
  }

  void SetResult(Script script) {
    base::MutexLock lock(mu_);
    script_ = std::move(script);
  }

  // Every message given so far, in order, whatever its result.
  std::vector<Outgoing> given() const {
    base::MutexLock lock(mu_);
    return given_;
  }

  // The "sequence" application property of a given message.
  static int64_t SequenceOf(const Outgoing& m) {
    return proton::get<int64_t>(m.message.amqp.properties().get("sequence"));
  }

 private:
  mutable base::Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<Outgoing> given_ GUARDED_BY(mu_);
};

}  // namespace outbox::testing
