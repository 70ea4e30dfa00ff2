// Trace-context propagation into outgoing messages.
//
// Inject asks the process-wide propagator for the caller's trace fields and
// writes them into the message: "traceparent" becomes the correlation-id,
// every other field a message annotation "_trace_<key>". With no propagator
// installed (this service installs none) it leaves the message untouched.
// SetPropagator is meant for start-up; Inject is thread-safe, but must not
// run on a message another task is using.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/message.h"

namespace kxamqp::tracing {

using TraceFields = std::map<std::string, std::string>;
// Writes the trace context of a call into the fields.
using Propagator = std::function<void(const CallContext&, TraceFields&)>;

// Installs the process-wide propagator (nullptr: none, the default).
void SetPropagator(Propagator propagator);

void Inject(const CallContext& ctx, Message* message);

}  // namespace kxamqp::tracing
