// Test messages for the tap's tests: two enumeration files and messages
// made by the service's own builders (MakeEnumerationList over a file,
// NewEnvelope), so that a change of bit order, envelope or body shape on
// either side shows in the tap's tests. Test-only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "tools/tmx_tap/decode.h"

namespace tap::test_messages {

using namespace std::chrono;

// 2024-03-07T08:15:30.042Z
inline const base::TimePoint kCreated = sys_days{2024y / March / 7} + 8h + 15min + 30s + 42ms;

// Mixes a plain integer, an enum that declares only 0 to 2 (so 3 is an undeclared value), a group
// of three booleans, a group of two antivalents, a float and a string. The identifier is also the
// default in measurementsMessage, so change both together.
inline constexpr const char* kMeasurementsYaml = R"(version: 1.0.0
header: {identifier: test-measurements, rollingstock: ORVEL, version: "1"}
metadata: {specification_version: "1"}
fields:
  - {name: Speed, type: ushort}
  - name: TrainMode
    type: enum
    enum:
      - {name: standby, value: 0}
      - {name: shunting, value: 1}
      - {name: service, value: 2}
  - type: booleans
    fields:
      - {name: CabActive, type: boolean}
      - {name: CabA, type: boolean}
      - {name: CabB, type: boolean}
  - type: antivalents
    fields:
      - {name: BrakeA, type: antivalent}
      - {name: BrakeB, type: antivalent}
  - {name: LineVoltage, type: float}
  - {name: Label, type: string}
)";

// Adds ulong and double, which the measurements file does not use. Its identifier has to differ
// from that file's, because decoder() keys its map by identifier.
inline constexpr const char* kCountersYaml = R"(version: 1.0.0
header: {identifier: test-counters, rollingstock: ORVEL, version: "1"}
metadata: {specification_version: "1"}
fields:
  - {name: Counter01, type: ulong}
  - {name: Counter02, type: double}
)";

inline enumeration_files::EnumerationV1 parse(const char* yaml) {
  auto file = enumeration_files::Parse(std::string_view(yaml));
  // gtest evaluates the streamed text only when the expectation fails, so error() is not called on
  // a good parse.
  EXPECT_TRUE(file.has_value()) << file.error().Text();
  return *file;
}

inline Decoder decoder() {
  std::map<std::string, enumeration_files::EnumerationV1> files;
  for (const char* yaml : {kMeasurementsYaml, kCountersYaml}) {
    auto file = parse(yaml);
    // emplace keeps the first entry when a key is already there, so a second file with the same
    // identifier would be dropped silently.
    files.emplace(file.Header.Identifier, file);
  }
  return Decoder(std::move(files));
}

// The list the service would publish for `file` with these named values.
inline base::List serviceList(const enumeration_files::EnumerationV1& file,
                              const std::map<std::string, base::Value>& values) {
  auto list = enumeration_files::MakeEnumerationList(
      file, [&](const std::string& name) -> base::Result<base::Value> {
        auto it = values.find(name);
        // A field without an entry in `values` gets a default-constructed Value rather than an
        // error, so a test names only the fields it cares about. A misspelt key is not reported
        // here either: the field it was meant for just stays at the default.
        return it == values.end() ? base::Value() : it->second;
      });
  EXPECT_FALSE(list.Err.has_value()) << list.Err->Text();
  return list.Values;
}

inline proton::message envelope(const std::string& address, int64_t sequence,
                                const base::Value& body, const std::string& messageType = "",
                                base::TimePoint created = kCreated) {
  auto builder =
      builders::NewEnvelope(address, created, builders::kMeasurementsTTL, sequence, "4711");
  // Durability and the type property go together: an empty messageType leaves both untouched, and
  // any other text sets both.
  if (!messageType.empty()) {
    builder.WithDurability(true).WithProperty(std::string(builders::kMessageTypeProperty),
                                              messageType);
  }
  auto message = builder.WithPayload(body).Build();
  EXPECT_TRUE(message.has_value()) << message.error().Text();
  return message->amqp;
}

// `created` goes into both the enumeration map and the envelope, so the two times agree, while
// `sequence` goes into the envelope alone. Two calls with sequence 5 and the default time make a
// repeat; giving the second a new time makes it a different message with the same number.
inline proton::message measurementsMessage(int64_t sequence, base::List values,
                                           const std::string& identifier = "test-measurements",
                                           base::TimePoint created = kCreated) {
  base::StringMap map = builders::NewEnumerationBuilder()
                            .WithEnumeration(identifier)
                            .WithCreatedTimestamp(created)
                            .WithMeasurements(std::move(values))
                            .Build();
  // The "4711" matches the one envelope() passes to NewEnvelope. The empty message type is spelled
  // out only to reach the `created` parameter behind it.
  return envelope(builders::GetMeasurementsAddress("4711"), sequence,
                  builders::NewMeasurementMessageBuilder().AddEnumeration(map).Build(), "",
                  created);
}

}  // namespace tap::test_messages
