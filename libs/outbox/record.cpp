/*
 * Turns an outgoing message into a flat record for the disk and back. On the way out the link
 * options become text and integers, the sections the sender set become a bit mask, and the message
 * becomes its encoded bytes. On the way back the integers are checked before they are cast, and
 * the bytes are then decoded in full or only checked. The stored kind and ttl are not copied back,
 * since they can be read again from a decoded message. Encoding and decoding exceptions are turned
 * into failed results here.
 */
#include "libs/outbox/record.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "libs/outbox/kind.h"

namespace outbox {
namespace {

// The bits of Record::sections.
constexpr int64_t kHeader = 1;
constexpr int64_t kProperties = 2;
constexpr int64_t kSubject = 4;
constexpr int64_t kCreationTime = 8;
constexpr int64_t kBody = 16;

// The inverse of splitLines for items that are not empty and hold no line break: "a" and "b"
// become "a\nb", and no items become an empty text.
std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

base::Status encodeInto(const Outgoing& message, std::vector<char>& bytes) {
  try {
    message.message.amqp.encode(bytes);
  } catch (const std::exception& e) {
    return base::Fail(
        fmt::format("cannot encode the message for {}: {}", message.address, e.what()));
  }
  return {};
}

// Empty text gives no items, not one empty item. For "a\nb" the first pass takes "a" and sets
// start to 2; the second finds no break, and substr cuts the huge length down to what is left,
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

base::Result<Record> ToRecord(const Outgoing& message) {
  Record record;
  record.address = message.address;
  record.linkName = message.link.Name;
  record.capabilities = joinLines(message.link.Capabilities);
  record.sourceDurability = static_cast<int64_t>(message.link.SourceDurability);
  record.targetDurability = static_cast<int64_t>(message.link.TargetDurability);
  // The kind comes first because TtlOf takes it as well as the message.
  const Kind kind = KindOf(message);
  record.kind = std::string(KindName(kind));
  record.ttlMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(TtlOf(message, kind)).count();
  const kxamqp::Message& m = message.message;
  // A message with only a header and a body gives 1 | 16 = 17, which FromRecord takes apart with
  // the same bits.
  record.sections = (m.hasHeader ? kHeader : 0) | (m.hasProperties ? kProperties : 0) |
                    (m.hasSubject ? kSubject : 0) | (m.hasCreationTime ? kCreationTime : 0) |
                    (m.hasBody ? kBody : 0);
  if (!m.encoded.empty()) {
    record.body = m.encoded;  // the message is its bytes
    return record;
  }
  if (auto s = encodeInto(message, record.body); !s) return base::Fail(s.error());
  return record;
}

// Can be called repeatedly: once the bytes are there, later calls return at once and leave them
// unchanged.
base::Status EncodeOnce(Outgoing& message) {
  if (!message.message.encoded.empty()) return {};
  return encodeInto(message, message.message.encoded);
}

base::Result<Outgoing> FromRecord(Record record, Decode decode) {
  // A damaged record: values no store wrote.
  constexpr int64_t kMaxDurability = static_cast<int64_t>(kxamqp::Durability::kUnsettledState);
  constexpr int64_t kAllSections = kHeader | kProperties | kSubject | kCreationTime | kBody;
  // This has to come before the casts below, which would accept any integer. The five section bits
  // add up to 31, so a mask of 32 or more is refused, and so is a negative one.
  if (record.sourceDurability < 0 || record.sourceDurability > kMaxDurability ||
      record.targetDurability < 0 || record.targetDurability > kMaxDurability ||
      (record.sections & ~kAllSections) != 0) {
    return base::Fail(
        fmt::format("a stored message for {} has link options out of range", record.address));
  }
  Outgoing out;
  out.address = std::move(record.address);
  out.link.Name = std::move(record.linkName);
  out.link.Capabilities = splitLines(record.capabilities);
  out.link.SourceDurability = static_cast<kxamqp::Durability>(record.sourceDurability);
  out.link.TargetDurability = static_cast<kxamqp::Durability>(record.targetDurability);
  kxamqp::Message& m = out.message;
  m.hasHeader = (record.sections & kHeader) != 0;
  m.hasProperties = (record.sections & kProperties) != 0;
  m.hasSubject = (record.sections & kSubject) != 0;
  m.hasCreationTime = (record.sections & kCreationTime) != 0;
  m.hasBody = (record.sections & kBody) != 0;
  // Sent as stored: the send does not encode the message again.
  m.encoded = std::move(record.body);
  base::Status decoded;
  // Both ways of reading give a status, and a thrown exception is folded into it, so one check
  // below covers every failure. That message uses out.address because record.address has been
  // moved from.
  try {
    decoded = decode == Decode::kFull ? kxamqp::DecodeEncoded(m) : kxamqp::CheckEncoded(m.encoded);
  } catch (const std::exception& e) {
    decoded = base::Fail(e.what());
  }
  if (!decoded) {
    return base::Fail(fmt::format("cannot decode a stored message for {}: {}", out.address,
                                  decoded.error().Text()));
  }
  return out;
}

}  // namespace outbox
