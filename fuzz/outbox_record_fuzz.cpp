// The outbox's read-back of a stored record with arbitrary bytes and link
// options, as a damaged store (a flipped bit, a cut body) may hold them:
// both ways of reading it (checked only, and decoded) either give a message
// or an error, never a crash or a read outside the bytes; what the decode
// gives is encoded again without failing.
//
// Input: the body bytes, then three trailing bytes (read from the end):
// source durability, target durability, section flags.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/outbox/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  outbox::Record record;
  record.address = "pubsub/tavi/toshore/4711/tmx/events.v1";
  record.linkName = "zel-tmx-orvel-events";
  record.capabilities = "queue";
  record.sourceDurability = in.ConsumeIntegral<int8_t>();
  record.targetDurability = in.ConsumeIntegral<int8_t>();
  record.sections = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> body = in.ConsumeRemainingBytes<uint8_t>();
  record.body.assign(body.begin(), body.end());

  (void)outbox::FromRecord(record, outbox::Decode::kCheckOnly);
  auto decoded = outbox::FromRecord(record, outbox::Decode::kFull);
  if (decoded) {
    decoded->message.encoded.clear();
    (void)outbox::ToRecord(*decoded);
  }
  return 0;
}
