/*
 * Routes the process's metric recordings to one installed recorder through free functions, so that
 * recording code needs no reference to a back end. Each recording function loads the shared atomic
 * pointer and forwards its arguments unchanged, or does nothing while the pointer is null.
 * Recordings made before InstallRecorder are therefore lost, not queued.
 */
#include "libs/metrics/record.h"

#include <atomic>

namespace metrics {
namespace {

// Not owned: nothing here deletes the recorder, neither on replacement nor at exit.
std::atomic<Recorder*> installed{nullptr};

// The installed recorder, read once per recording.
Recorder* recorder() { return installed.load(std::memory_order_acquire); }

}  // namespace

// The release store pairs with the acquire load in recorder(), so a thread that sees the pointer
// also sees the finished construction of the object. Null switches recording off. A thread may
// have loaded the old pointer just before a change, so the old recorder has to outlive calls still
// running in it.
void InstallRecorder(Recorder* r) { installed.store(r, std::memory_order_release); }

Recorder* InstalledRecorder() { return recorder(); }

// Takes the start time, not an elapsed time, unlike RecordAMQPConnectionAttempt, which takes
// seconds.
void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                       std::string_view label, Direction direction,
                       std::chrono::steady_clock::time_point start) {
  if (Recorder* r = recorder()) {
    r->RecordAMQPMetrics(prefix, address, messageType, label, direction, start);
  }
}

// One frame is a batch of 1, so recorders implement only RecordUDPFrames.
void RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                      std::string_view address, std::string_view frameName,
                      std::string_view result) {
  RecordUDPFrames(prefix, dir, device, address, frameName, result, 1);
}

void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                     std::string_view address, std::string_view frameName, std::string_view result,
                     uint64_t count) {
  if (Recorder* r = recorder()) {
    r->RecordUDPFrames(prefix, dir, device, address, frameName, result, count);
  }
}

void RecordTrainMode(std::string_view source, std::string_view mode, double value) {
  if (Recorder* r = recorder()) r->RecordTrainMode(source, mode, value);
}

void RecordMeasurementTick(std::string_view result) {
  if (Recorder* r = recorder()) r->RecordMeasurementTick(result);
}

void RecordAMQPConnectionUp(bool up) {
  if (Recorder* r = recorder()) r->RecordAMQPConnectionUp(up);
}

void RecordAMQPReconnection() {
  if (Recorder* r = recorder()) r->RecordAMQPReconnection();
}

void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) {
  if (Recorder* r = recorder()) r->RecordAMQPEndpointInUse(endpoint, inUse);
}

void RecordAMQPLinkWaiting(std::string_view address, std::string_view reason, bool waiting) {
  if (Recorder* r = recorder()) r->RecordAMQPLinkWaiting(address, reason, waiting);
}

void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                 double seconds) {
  if (Recorder* r = recorder()) r->RecordAMQPConnectionAttempt(endpoint, result, seconds);
}

void RecordAMQPDeliveryOutcome(std::string_view outcome) {
  if (Recorder* r = recorder()) r->RecordAMQPDeliveryOutcome(outcome);
}

// Both values go in one call and so reach the same recorder, even if another is installed
// meanwhile.
void RecordOutboxSize(uint64_t messages, uint64_t bytes) {
  if (Recorder* r = recorder()) r->RecordOutboxSize(messages, bytes);
}

void RecordOutboxOldestAge(double seconds) {
  if (Recorder* r = recorder()) r->RecordOutboxOldestAge(seconds);
}

// The reason comes before the kind; both are string views, so swapped arguments would still
// compile.
void RecordOutboxDropped(std::string_view reason, std::string_view kind, uint64_t count) {
  if (Recorder* r = recorder()) r->RecordOutboxDropped(reason, kind, count);
}

void RecordOutboxSent(std::string_view kind, uint64_t count) {
  if (Recorder* r = recorder()) r->RecordOutboxSent(kind, count);
}

void RecordOutboxStoreDamaged() {
  if (Recorder* r = recorder()) r->RecordOutboxStoreDamaged();
}

void RecordOutboxWritable(bool writable) {
  if (Recorder* r = recorder()) r->RecordOutboxWritable(writable);
}

void RecordEventMessagesReceived(uint64_t count) {
  if (Recorder* r = recorder()) r->RecordEventMessagesReceived(count);
}

// The first four parameters share a type, so their order matters here too.
void RecordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                       std::string_view statusCode, std::chrono::steady_clock::time_point start) {
  if (Recorder* r = recorder()) r->RecordHTTPMetrics(path, method, source, statusCode, start);
}

}  // namespace metrics
