#include "libs/kxamqp/tracing/tracing.h"

#include <memory>
#include <mutex>

#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>

namespace kxamqp::tracing {
namespace {

std::mutex propagatorMu;
std::shared_ptr<const Propagator> propagator;

std::shared_ptr<const Propagator> currentPropagator() {
  std::lock_guard lock(propagatorMu);
  return propagator;
}

}  // namespace

void SetPropagator(Propagator p) {
  std::lock_guard lock(propagatorMu);
  propagator = p ? std::make_shared<const Propagator>(std::move(p)) : nullptr;
}

void Inject(const CallContext& ctx, Message* message) {
  if (message == nullptr || !message->hasProperties) return;
  auto p = currentPropagator();
  if (!p) return;
  TraceFields fields;
  (*p)(ctx, fields);
  if (fields.empty()) return;
  auto parent = fields.find("traceparent");
  message->amqp.correlation_id(parent == fields.end() ? std::string() : parent->second);
  for (const auto& [key, text] : fields) {
    if (key == "traceparent") continue;
    message->amqp.message_annotations().put(proton::symbol("_trace_" + key), text);
  }
}

}  // namespace kxamqp::tracing
