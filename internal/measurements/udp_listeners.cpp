#include "internal/measurements/udp_listeners.h"

#include <fmt/format.h>

#include "libs/chainmonitoring/prefix.h"
#include "libs/logging/logging.h"

namespace measurements {

namespace {
constexpr const char* kDevice = "RCU";
}  // namespace

base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(MeasurementQueue& measurementQueue,
                                                             int64_t connections, int64_t udpPortBase,
                                                             base::Duration receiveTimeout) {
  std::unique_ptr<UDPListeners> out(new UDPListeners(measurementQueue, udpPortBase));
  for (int64_t i = 0; i < connections; ++i) {
    auto queue = std::make_unique<udp_listener::DatagramQueue>(0);
    auto listener =
        udp_listener::NewUDPListener(fmt::format(":{}", udpPortBase + i), *queue, receiveTimeout);
    if (!listener) return base::Fail(listener.error());
    (*listener)->ConfigureMetric(chainmonitoring::Prefix::FromRS, kDevice,
                                 fmt::format("connection_{}", i));
    out->queues_.push_back(std::move(queue));
    out->listeners_.push_back(std::move(*listener));
  }
  return out;
}

void UDPListeners::Start(std::stop_token mainStop, base::TaskGroup& mainGroup, std::stop_token udpStop,
                         base::TaskGroup& udpGroup) {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    const auto id = static_cast<int64_t>(i);
    udp_listener::DatagramQueue& queue = *queues_[i];
    MeasurementQueue& measurementQueue = measurementQueue_;
    mainGroup.Go(mainStop, [id, &queue, &measurementQueue](std::stop_token stop) {
      forwarder(std::move(stop), id, queue, measurementQueue);
    });
    listeners_[i]->Start(udpStop, udpGroup);
    logging::WithField("connid", id).Debug("udp listener started on {}", udpPortBase_ + id);
  }
}

base::Result<std::unique_ptr<UDPListeners>> SetupUDPListeners(
    std::stop_token mainStop, base::TaskGroup& mainGroup, std::stop_token udpStop,
    base::TaskGroup& udpGroup, MeasurementQueue& measurementQueue, int64_t connections,
    int64_t udpPortBase, base::Duration receiveTimeout) {
  auto listeners = NewUDPListeners(measurementQueue, connections, udpPortBase, receiveTimeout);
  if (!listeners) return listeners;
  (*listeners)->Start(std::move(mainStop), mainGroup, std::move(udpStop), udpGroup);
  return listeners;
}

void forwarder(std::stop_token stop, int64_t connectionId, udp_listener::DatagramQueue& connectionQueue,
               MeasurementQueue& measurementQueue) {
  while (auto datagram = connectionQueue.Take(stop)) {
    const auto length = static_cast<int64_t>(datagram->size());
    MeasurementMessage message{connectionId, std::move(*datagram), length};
    // Waits while the queue is full. The wait gives up only when the main
    // scope stops: by then the queue handler has ended and would never make
    // room, so the frame is dropped rather than hanging the shutdown.
    if (!measurementQueue.Put(std::move(message), stop)) {
      logging::WithField("connid", connectionId)
          .Debug("Dropped message of {} bytes at shutdown", length);
      break;
    }
    if (logging::Enabled(logging::Level::kDebug)) {
      logging::WithField("connid", connectionId).Debug("Queued message of {} bytes", length);
    }
  }
  logging::WithField("connid", connectionId).Debug("UDPListener forwarder shutdown");
}

}  // namespace measurements
