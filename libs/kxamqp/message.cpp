#include "libs/kxamqp/message.h"

#include <exception>
#include <memory>

#include <proton/codec.h>
#include <proton/error.h>

namespace kxamqp {

base::Status CheckEncoded(std::span<const char> bytes) {
  if (bytes.empty()) return base::Fail("no bytes");
  std::unique_ptr<pn_data_t, decltype(&pn_data_free)> data(pn_data(16), pn_data_free);
  if (!data) return base::Fail("out of memory");
  // A message is a sequence of described sections, each one value.
  while (!bytes.empty()) {
    pn_data_clear(data.get());
    const ssize_t n = pn_data_decode(data.get(), bytes.data(), bytes.size());
    if (n <= 0) return base::Fail(pn_code(static_cast<int>(n)));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Message BytesOf(const Message& message) {
  Message bytes;
  bytes.encoded = message.encoded;
  bytes.hasHeader = message.hasHeader;
  bytes.hasProperties = message.hasProperties;
  bytes.hasSubject = message.hasSubject;
  bytes.hasCreationTime = message.hasCreationTime;
  bytes.hasBody = message.hasBody;
  return bytes;
}

base::Status DecodeEncoded(Message& message) {
  if (message.encoded.empty()) return {};
  // Proton's decode takes some bytes that are not a message without a word.
  if (auto s = CheckEncoded(message.encoded); !s) return s;
  try {
    message.amqp.decode(message.encoded);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return {};
}

}  // namespace kxamqp
