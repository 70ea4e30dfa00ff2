// Body builders of the four outgoing message kinds. Each With... call sets
// one key of the body map and returns the builder; Build hands the map (or
// list) over and leaves the builder empty for reuse. Times are stored as the
// body timestamp text (UTC, milliseconds truncated, "Z").
//
// The maps are base::StringMap (text keys, encoded as AMQP strings; key order
// is not significant). A builder is a plain value: use one per task.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libs/base/timestamp.h"
#include "libs/base/value.h"

namespace builders {

// The event code of an event message: the id left-padded with "0" to four
// characters; ids of four or more characters stay as they are.
std::string PadEventCode(std::string_view id);

// One measurements or counters map: "enumeration", "created", "measurements".
class EnumerationBuilder {
 public:
  EnumerationBuilder& WithEnumeration(std::string enumeration);
  EnumerationBuilder& WithCreatedTimestamp(base::TimePoint created);
  EnumerationBuilder& WithMeasurements(base::List amqpList);
  base::StringMap Build();

 private:
  base::StringMap body_;
};
EnumerationBuilder NewEnumerationBuilder();

// The measurements body: a list of enumeration maps (one in practice).
class MeasurementMessageBuilder {
 public:
  MeasurementMessageBuilder& AddEnumeration(base::StringMap enumeration);
  base::List Build();

 private:
  base::List list_;
};
MeasurementMessageBuilder NewMeasurementMessageBuilder();

// A counters map: "enumeration", "created", "counters".
class CounterMessageBuilder {
 public:
  CounterMessageBuilder& WithEnumeration(std::string enumeration);
  CounterMessageBuilder& WithCreatedTimestamp(base::TimePoint timestamp);
  CounterMessageBuilder& WithCountersList(base::List countersToSend);
  base::StringMap Build();

 private:
  base::StringMap body_;
};
CounterMessageBuilder NewCounterMessageBuilder();

// An event map: "code", "reported_by", "category", "opened", "closed".
class EventMessageBuilder {
 public:
  // Stores PadEventCode(code).
  EventMessageBuilder& WithEventCode(std::string_view code);
  EventMessageBuilder& WithReportedBy(std::string reportedBy);
  EventMessageBuilder& WithCategory(std::string category);
  EventMessageBuilder& WithOpenedTimestamp(base::TimePoint timestamp);
  EventMessageBuilder& WithClosedTimestamp(base::TimePoint timestamp);
  base::StringMap Build();

 private:
  base::StringMap body_;
};
EventMessageBuilder NewEventMessageBuilder();

// The open-events map: "created", "reported_by" and "events", a list of
// {"code", "opened"} maps, one per recorded code (codes are not padded).
class OpenEventMessageBuilder {
 public:
  OpenEventMessageBuilder& WithCreatedTimestamp(base::TimePoint timestamp);
  OpenEventMessageBuilder& WithReportedBy(std::string reportedBy);
  // Records code -> opened time; the same code again replaces the entry.
  OpenEventMessageBuilder& AddOpenEvent(std::string code, base::TimePoint timestamp);
  base::StringMap Build();

 private:
  base::StringMap body_;
  std::map<std::string, std::string> openEvents_;
};
OpenEventMessageBuilder NewOpenEventMessageBuilder();

}  // namespace builders
