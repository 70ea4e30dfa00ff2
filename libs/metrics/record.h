// Recording metrics: the operations a component calls to count what it does,
// without the set-up and serving side (metrics.h) and without any
// third-party header or library.
//
// Each recording goes to the process-wide Recorder that the metrics facade
// installs when it starts (metrics.h: Start), and the facade fans it out to
// the chain-monitoring store and to Prometheus, whichever its configuration
// enabled. Until a recorder is installed a recording does nothing, so
// components record unconditionally. Of chain monitoring only the Prefix
// enum is used (header-only).
//
// Thread-safe: recordings run concurrently from any task, and a recorder may
// be installed while they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libs/chainmonitoring/prefix.h"

namespace metrics {

using chainmonitoring::Prefix;

// The kind of an AMQP message ("counters", "events", "openevents",
// "measurements") and the direction of a flow ("rx", "tx").
using AMQPMessageType = std::string_view;
using Direction = std::string_view;

inline constexpr Direction kDirectionRx = "rx";
inline constexpr Direction kDirectionTx = "tx";
inline constexpr std::string_view kSentOk = "sent_ok";
inline constexpr std::string_view kSentNok = "sent_nok";

// The results of a tick of the measurement publishing task: a message sent,
// nothing valid to send (no fresh data, nothing convertible), or a message
// that could not be built or sent.
inline constexpr std::string_view kTickPublished = "published";
inline constexpr std::string_view kTickNoValidData = "no_valid_data";
inline constexpr std::string_view kTickSendFailed = "send_failed";

// Where recordings go; the free functions below forward to the installed
// one. Implementations are thread-safe.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // One AMQP send: +1 and the seconds since `start` (steady time).
  virtual void RecordAMQPMetrics(Prefix prefix, std::string_view address,
                                 AMQPMessageType messageType, std::string_view label,
                                 Direction direction,
                                 std::chrono::steady_clock::time_point start) = 0;
  // `count` UDP frames of one result; Prometheus counts only "rx" and "tx".
  virtual void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                               std::string_view address, std::string_view frameName,
                               std::string_view result, uint64_t count) = 0;
  virtual void RecordTrainMode(std::string_view source, std::string_view mode, double value) = 0;
  virtual void RecordMeasurementTick(std::string_view result) = 0;
  virtual void RecordAMQPConnectionUp(bool up) = 0;
  virtual void RecordAMQPReconnection() = 0;
  virtual void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) = 0;
  virtual void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                           double seconds) = 0;
  virtual void RecordAMQPLinkWaiting(std::string_view address, std::string_view reason,
                                     bool waiting) = 0;
  virtual void RecordAMQPDeliveryOutcome(std::string_view outcome) = 0;
  virtual void RecordOutboxSize(uint64_t messages, uint64_t bytes) = 0;
  virtual void RecordOutboxOldestAge(double seconds) = 0;
  virtual void RecordOutboxDropped(std::string_view reason, std::string_view kind,
                                   uint64_t count) = 0;
  virtual void RecordOutboxSent(std::string_view kind, uint64_t count) = 0;
  virtual void RecordOutboxStoreDamaged() = 0;
  virtual void RecordOutboxWritable(bool writable) = 0;
  virtual void RecordEventMessagesReceived(uint64_t count) = 0;
  // One HTTP request answered: +1 and the seconds since `start`.
  virtual void RecordHTTPMetrics(std::string_view path, std::string_view method,
                                 std::string_view source, std::string_view statusCode,
                                 std::chrono::steady_clock::time_point start) = 0;
};

// Makes `recorder` the target of every recording below (null: recordings do
// nothing again). It must outlive every recording that may reach it: the
// service installs its never-destroyed facade; a test uninstalls its own
// before destroying it.
void InstallRecorder(Recorder* recorder);
// The recorder installed now, or null.
Recorder* InstalledRecorder();

// One AMQP send: +1 and the seconds since `start`.
void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                       std::string_view label, Direction direction,
                       std::chrono::steady_clock::time_point start);
// One UDP frame; Prometheus counts only "rx" and "tx".
void RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                      std::string_view address, std::string_view frameName,
                      std::string_view result);
// `count` UDP frames of one result at once (a batch of reads, or the frames
// the kernel reports "dropped"); the same series as RecordUDPMetrics.
void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                     std::string_view address, std::string_view frameName, std::string_view result,
                     uint64_t count);
void RecordTrainMode(std::string_view source, std::string_view mode, double value);
// One tick of the measurement publishing task: +1 on
// "measurement_ticks_total{result}" (Prometheus only). The series of the
// three results above exist from Start on, at 0.
void RecordMeasurementTick(std::string_view result);
// The AMQP connection: "amqp_connection_up" 1 or 0, and one more
// "amqp_reconnections_total" (a rate in chain monitoring).
void RecordAMQPConnectionUp(bool up);
void RecordAMQPReconnection();
// The broker address in use: "amqp_endpoint_in_use{endpoint}" 1 for it, 0
// for the others (the caller masks the password). Prometheus only.
void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse);
// One connection attempt at a broker address: one more
// "amqp_connection_attempts_total{endpoint,result}" (result "ok",
// "refused", "timeout", "error") and its `seconds` in
// "amqp_connection_attempt_duration_seconds{endpoint}" (the caller masks
// the password). Prometheus only.
void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                 double seconds);
// An address whose link the broker refused: "amqp_link_waiting{address,
// reason}" 1 while it waits, 0 once attached (reason: the broker's
// condition). Prometheus only.
void RecordAMQPLinkWaiting(std::string_view address, std::string_view reason, bool waiting);
// A delivery the broker refused: one more
// "amqp_delivery_outcomes_total{outcome}" ("rejected", "released",
// "modified"). Prometheus only.
void RecordAMQPDeliveryOutcome(std::string_view outcome);
// The outbox: "outbox_messages" and "outbox_bytes" (the messages kept and
// the bytes of their encoded form), "outbox_oldest_age_seconds" (0 when
// empty), "outbox_dropped_total{reason,kind}" (reasons "full", "expired",
// "rejected", "damaged"; kind as AMQPMessageType) and
// "outbox_sent_total{kind}" (stored messages the broker accepted) by
// `count`, "outbox_store_damaged_total" (stores set aside at the start) and
// "outbox_writable" (1 while the store's writes succeed). Prometheus only.
void RecordOutboxSize(uint64_t messages, uint64_t bytes);
void RecordOutboxOldestAge(double seconds);
void RecordOutboxDropped(std::string_view reason, std::string_view kind, uint64_t count);
void RecordOutboxSent(std::string_view kind, uint64_t count);
void RecordOutboxStoreDamaged();
void RecordOutboxWritable(bool writable);
// `count` more diagnostic-events posts received on
// "event_messages_received" (Prometheus only; 0 exposes it at 0).
void RecordEventMessagesReceived(uint64_t count);
// One HTTP request under the metric path `path`, from `source`, answered
// `statusCode`: +1 and the seconds since `start` (middleware.h applies it
// to every request of a route group).
void RecordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                       std::string_view statusCode, std::chrono::steady_clock::time_point start);

}  // namespace metrics
