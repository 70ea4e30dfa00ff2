// Helpers for tests of the outbox and its users: a temporary directory, a
// message as a sender would build it, and the bytes a directory holds.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libs/base/testing/temp_dir.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/outbox/dispatcher.h"
#include "libs/outbox/kind.h"
#include "libs/tmx_amqp/builders/addresses.h"

namespace outbox::testing {

using base::testing::TempDir;

// A message to `address` carrying `sequence`, a body of `bodyBytes`
// pseudo-random text, a ttl of 72 hours and the sender link
// "<address>-link" (of kind measurements to the outbox).
inline Outgoing TestMessage(const std::string& address, int64_t sequence, size_t bodyBytes = 64) {
  std::string text(bodyBytes, ' ');
  uint64_t x = static_cast<uint64_t>(sequence) * 2654435761u + 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  auto built = kxamqp::NewMessageBuilder()
                   .WithTo(address)
                   .WithSubject(address)
                   .WithCreationTimestamp(std::chrono::system_clock::time_point(
                       std::chrono::milliseconds(1767225600000 + sequence)))
                   .WithTTL(std::chrono::hours(72))
                   .WithProperty("sequence", sequence)
                   .WithProperty("x-generated-by", "tmx_orvel")
                   .WithPayload(base::List{base::Value(std::move(text))})
                   .Build();
  EXPECT_TRUE(built.has_value());
  Outgoing out;
  out.address = address;
  out.message = std::move(*built);
  out.link = kxamqp::UnsettledSenderOptions(address + "-link");
  out.link.Capabilities = {"queue", "shared"};
  return out;
}

// The "sequence" property of a message.
inline int64_t SequenceOf(const Outgoing& m) {
  return proton::get<int64_t>(m.message.amqp.properties().get("sequence"));
}

// A message of `kind` as its sender builds it: the kind's address, link
// and "tmx-message-type", with no ttl of its own when `ttl` is zero.
inline Outgoing KindMessage(Kind kind, int64_t sequence, size_t bodyBytes = 64,
                            std::chrono::milliseconds ttl = std::chrono::milliseconds(0)) {
  const std::string name(KindName(kind));
  Outgoing out = TestMessage("tmx/" + name + ".v1", sequence, bodyBytes);
  out.message.amqp.ttl(proton::duration(ttl.count()));
  switch (kind) {
    case Kind::kMeasurements: out.link.Name = std::string(builders::kMeasurementsLinkName); break;
    case Kind::kCounters: out.link.Name = std::string(builders::kCountersLinkName); break;
    case Kind::kEvents:
    case Kind::kOpenEvents:
      out.address = "tmx/events.v1";
      out.link.Name = std::string(builders::kEventsLinkName);
      out.message.amqp.properties().put(
          std::string(builders::kMessageTypeProperty),
          std::string(kind == Kind::kEvents ? builders::kEventMessageType
                                            : builders::kOpenEventsMessageType));
      break;
  }
  return out;
}

// The bytes the files of `dir` take on disk, and their apparent sizes,
// whichever is larger.
inline uint64_t DiskBytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (!entry.is_regular_file(ec) || ::stat(entry.path().c_str(), &st) != 0) continue;
    total += std::max<uint64_t>(static_cast<uint64_t>(st.st_size),
                                static_cast<uint64_t>(st.st_blocks) * 512);
  }
  return total;
}

}  // namespace outbox::testing
