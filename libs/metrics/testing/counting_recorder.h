// CountingRecorder: a Recorder (record.h) for the tests of recording
// components. It sums the UDP frames, the AMQP sends and the outbox's
// drops and sends recorded, by their labels, with no back end behind it, so those tests link
// neither the facade nor Prometheus. Installed() installs the process's one for the rest of the
// test program: the tests of one program share it, so each should record under labels of its own.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/mutex.h"
#include "libs/metrics/record.h"

namespace metrics::testing {

class CountingRecorder final : public Recorder {
 public:
  // The process's counting recorder, installed on first use and never
  // destroyed (recordings may come from tasks until the program ends).
  static CountingRecorder& Installed() {
    static CountingRecorder* recorder = [] {
      auto* r = new CountingRecorder();
      InstallRecorder(r);
      return r;
    }();
    return *recorder;
  }

  // The frames recorded in direction `dir` of `frameName` with `result`.
  uint64_t UDPFrames(std::string_view dir, std::string_view frameName,
                     std::string_view result) const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(udp_, {std::string(dir), std::string(frameName), std::string(result)});
  }
  // The connection attempts recorded at `endpoint` with `result`.
  uint64_t ConnectionAttempts(std::string_view endpoint, std::string_view result) const
      EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(attempts_, {std::string(endpoint), std::string(result), ""});
  }
  // The seconds of each connection attempt recorded at `endpoint`.
  std::vector<double> ConnectionAttemptSeconds(std::string_view endpoint) const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    auto it = attemptSeconds_.find(std::string(endpoint));
    return it == attemptSeconds_.end() ? std::vector<double>{} : it->second;
  }
  // The sends recorded to `address` of `messageType` with `label`
  // (kSentOk, kSentNok).
  uint64_t AMQPSends(std::string_view address, std::string_view messageType,
                     std::string_view label) const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(amqp_, {std::string(address), std::string(messageType), std::string(label)});
  }

  // The outbox's drops of `reason` and `kind`, its messages of `kind`
  // sent from the store, and the stores it set aside as damaged.
  uint64_t OutboxDropped(std::string_view reason, std::string_view kind) const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(outbox_, {"dropped", std::string(reason), std::string(kind)});
  }
  uint64_t OutboxSent(std::string_view kind) const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(outbox_, {"sent", "", std::string(kind)});
  }
  uint64_t OutboxStoresDamaged() const EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return find(outbox_, {"damaged", "", ""});
  }

  void RecordAMQPMetrics(Prefix, std::string_view address, AMQPMessageType messageType,
                         std::string_view label, Direction,
                         std::chrono::steady_clock::time_point) override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    amqp_[{std::string(address), std::string(messageType), std::string(label)}] += 1;
  }
  void RecordUDPFrames(Prefix, Direction dir, std::string_view, std::string_view,
                       std::string_view frameName, std::string_view result, uint64_t count) override
      EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    udp_[{std::string(dir), std::string(frameName), std::string(result)}] += count;
  }
  void RecordTrainMode(std::string_view, std::string_view, double) override {}
  void RecordMeasurementTick(std::string_view) override {}
  void RecordAMQPConnectionUp(bool) override {}
  void RecordAMQPReconnection() override {}
  void RecordAMQPEndpointInUse(std::string_view, bool) override {}
  void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                   double seconds) override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    attempts_[{std::string(endpoint), std::string(result), ""}] += 1;
    attemptSeconds_[std::string(endpoint)].push_back(seconds);
  }
  void RecordAMQPLinkWaiting(std::string_view, std::string_view, bool) override {}
  void RecordAMQPDeliveryOutcome(std::string_view) override {}
  void RecordOutboxSize(uint64_t, uint64_t) override {}
  void RecordOutboxOldestAge(double) override {}
  void RecordOutboxDropped(std::string_view reason, std::string_view kind, uint64_t count) override
      EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    outbox_[{"dropped", std::string(reason), std::string(kind)}] += count;
  }
  void RecordOutboxSent(std::string_view kind, uint64_t count) override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    outbox_[{"sent", "", std::string(kind)}] += count;
  }
  void RecordOutboxStoreDamaged() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    outbox_[{"damaged", "", ""}] += 1;
  }
  void RecordOutboxWritable(bool) override {}
  void RecordEventMessagesReceived(uint64_t) override {}
  void RecordHTTPMetrics(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::chrono::steady_clock::time_point) override {}

 private:
  using Key = std::array<std::string, 3>;
  using Counts = std::map<Key, uint64_t>;

  static uint64_t find(const Counts& counts, const Key& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }

  mutable base::Mutex mu_;
  Counts udp_ GUARDED_BY(mu_);
  Counts amqp_ GUARDED_BY(mu_);
  Counts attempts_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<double>> attemptSeconds_ GUARDED_BY(mu_);
  Counts outbox_ GUARDED_BY(mu_);
};

}  // namespace metrics::testing
