/*
 * Holds one process-wide propagator behind a mutex and stamps its trace fields onto outgoing
 * messages. Inject takes a snapshot under the lock, runs it unlocked, and touches the message only
 * once there are fields to write.
 */
#include "libs/kxamqp/tracing/tracing.h"

#include <memory>

#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>

#include "libs/base/mutex.h"

namespace kxamqp::tracing {
namespace {

base::Mutex propagatorMu;
std::shared_ptr<const Propagator> propagator GUARDED_BY(propagatorMu);

// The copy keeps the function alive for a caller even if SetPropagator replaces it meanwhile.
std::shared_ptr<const Propagator> currentPropagator() {
  base::MutexLock lock(propagatorMu);
  return propagator;
}

}  // namespace

void SetPropagator(Propagator p) {
  base::MutexLock lock(propagatorMu);
  propagator = p ? std::make_shared<const Propagator>(std::move(p)) : nullptr;
}

void Inject(const CallContext& ctx, Message* message) {
  if (message == nullptr || !message->hasProperties) return;
  auto p = currentPropagator();
  if (!p) return;
  TraceFields fields;
  (*p)(ctx, fields);
  if (fields.empty()) return;
  // The bytes change: the message is encoded again at the send.
  if (!DecodeEncoded(*message)) return;
  message->encoded.clear();
  auto parent = fields.find("traceparent");
  // Without a traceparent the correlation-id becomes an empty string.
  message->amqp.correlation_id(parent == fields.end() ? std::string() : parent->second);
  for (const auto& [key, text] : fields) {
    if (key == "traceparent") continue;
    message->amqp.message_annotations().put(proton::symbol("_trace_" + key), text);
  }
}

}  // namespace kxamqp::tracing
