/*
 * Collects message bodies key by key in a map or list and hands them over whole. The setters
 * replace the value under their key, so a repeated call wins over the earlier one, and a key that
 * is not set stays absent from the result. Build goes through takeAll, which moves the content out
 * and resets the member; the open-events builder first turns its side map into the "events" list.
 */
#include "libs/tmx_amqp/builders/message_builders.h"

#include <utility>

namespace builders {
namespace {

template <typename T>
T takeAll(T& from) {
  // Moving avoids copying a body that may hold large lists.
  T out = std::move(from);
  // A moved-from container is valid but its content is unspecified, so the reset is what
  // guarantees an empty builder for the next body.
  from = T{};
  return out;
}

}  // namespace

std::string PadEventCode(std::string_view id) {
  std::string code;
  // The size test also keeps the unsigned subtraction from wrapping: for five characters, 4 - 5
  // would ask for a huge string. "7" gets three zeros and becomes "0007"; an empty id becomes
  // "0000".
  if (id.size() < 4) code.assign(4 - id.size(), '0');
  code += id;
  return code;
}

EnumerationBuilder NewEnumerationBuilder() { return {}; }

EnumerationBuilder& EnumerationBuilder::WithEnumeration(std::string enumeration) {
  body_["enumeration"] = std::move(enumeration);
  return *this;
}
EnumerationBuilder& EnumerationBuilder::WithCreatedTimestamp(base::TimePoint created) {
  body_["created"] = base::FormatUTCMillis(created);
  return *this;
}
EnumerationBuilder& EnumerationBuilder::WithMeasurements(base::List amqpList) {
  body_["measurements"] = std::move(amqpList);
  return *this;
}
base::StringMap EnumerationBuilder::Build() { return takeAll(body_); }

MeasurementMessageBuilder NewMeasurementMessageBuilder() { return {}; }

MeasurementMessageBuilder& MeasurementMessageBuilder::AddEnumeration(base::StringMap enumeration) {
  list_.emplace_back(std::move(enumeration));
  return *this;
}
base::List MeasurementMessageBuilder::Build() { return takeAll(list_); }

CounterMessageBuilder NewCounterMessageBuilder() { return {}; }

CounterMessageBuilder& CounterMessageBuilder::WithEnumeration(std::string enumeration) {
  body_["enumeration"] = std::move(enumeration);
  return *this;
}
CounterMessageBuilder& CounterMessageBuilder::WithCreatedTimestamp(base::TimePoint timestamp) {
  body_["created"] = base::FormatUTCMillis(timestamp);
  return *this;
}
CounterMessageBuilder& CounterMessageBuilder::WithCountersList(base::List countersToSend) {
  body_["counters"] = std::move(countersToSend);
  return *this;
}
base::StringMap CounterMessageBuilder::Build() { return takeAll(body_); }

EventMessageBuilder NewEventMessageBuilder() { return {}; }

EventMessageBuilder& EventMessageBuilder::WithEventCode(std::string_view code) {
  body_["code"] = PadEventCode(code);
  return *this;
}
EventMessageBuilder& EventMessageBuilder::WithReportedBy(std::string reportedBy) {
  body_["reported_by"] = std::move(reportedBy);
  return *this;
}
EventMessageBuilder& EventMessageBuilder::WithCategory(std::string category) {
  body_["category"] = std::move(category);
  return *this;
}
EventMessageBuilder& EventMessageBuilder::WithOpenedTimestamp(base::TimePoint timestamp) {
  body_["opened"] = base::FormatUTCMillis(timestamp);
  return *this;
}
EventMessageBuilder& EventMessageBuilder::WithClosedTimestamp(base::TimePoint timestamp) {
  body_["closed"] = base::FormatUTCMillis(timestamp);
  return *this;
}
base::StringMap EventMessageBuilder::Build() { return takeAll(body_); }

OpenEventMessageBuilder NewOpenEventMessageBuilder() { return {}; }

OpenEventMessageBuilder& OpenEventMessageBuilder::WithCreatedTimestamp(base::TimePoint timestamp) {
  body_["created"] = base::FormatUTCMillis(timestamp);
  return *this;
}
OpenEventMessageBuilder& OpenEventMessageBuilder::WithReportedBy(std::string reportedBy) {
  body_["reported_by"] = std::move(reportedBy);
  return *this;
}
OpenEventMessageBuilder& OpenEventMessageBuilder::AddOpenEvent(std::string code,
                                                               base::TimePoint timestamp) {
  // Keyed by code, so the latest time given for a code is the one sent.
  openEvents_[std::move(code)] = base::FormatUTCMillis(timestamp);
  return *this;
}
base::StringMap OpenEventMessageBuilder::Build() {
  base::List events;
  events.reserve(openEvents_.size());
  for (auto& [code, opened] : openEvents_) {
    // The map iterates in text order of the codes, so "10" comes before "9". Both strings are
    // copied here, which leaves openEvents_ intact until it is cleared below.
    events.emplace_back(base::StringMap{{"code", code}, {"opened", opened}});
  }
  // Set even with no open events, so the body then carries an empty list instead of lacking the
  // key.
  body_["events"] = std::move(events);
  // takeAll resets body_ only; without this clear the codes would reappear in the next body.
  openEvents_.clear();
  return takeAll(body_);
}

}  // namespace builders
