// AmqpLinkRecorder: a minimal AMQP 1.0 peer on a loopback port that accepts
// every connection, link and message and records how each incoming link
// was attached (name, source capabilities, target address and durability):
// the receiving side's view of a client's sender options. Messages to a
// target address starting "reject." are rejected (condition
// "amqp:precondition-failed", "not taken at this address"), "release."
// released and "modify." modified. A message whose application property
// "peer-action" is "reject" is rejected the same way wherever it goes, and
// one whose "peer-action" is "close" makes the peer close the connection
// with the error "amqp:internal-error" and answer no message of that
// connection any more.
// Proton's C++ API
// does not report the remote source's durability, so Start also turns on
// Proton's frame trace for the process and keeps every attach frame that
// this process sends (SentAttachFrames), in Proton's trace notation.
// Runs its own Proton container thread; Links() is thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tmxtest {

struct AttachedLink {
  std::string containerId;  // of the client's connection
  std::string name;
  std::vector<std::string> sourceCapabilities;
  std::string targetAddress;
  int targetDurability = 0;
  int messages = 0;
  // The application property "sequence" (a long) of each message that has it.
  std::vector<int64_t> sequences;
};

class AmqpLinkRecorder {
 public:
  static base::Result<std::unique_ptr<AmqpLinkRecorder>> Start();
  ~AmqpLinkRecorder();

  int port() const { return port_; }
  std::vector<AttachedLink> Links();
  static std::vector<std::string> SentAttachFrames();

  class Handler;

 private:
  AmqpLinkRecorder() = default;
  std::unique_ptr<Handler> handler_;
  int port_ = 0;
};

}  // namespace tmxtest
