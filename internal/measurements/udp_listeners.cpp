/*
 * Binds one UDP listener per connection id, joins them in a single receiver that passes datagrams
 * to the sink, and starts that receiver on request. Binding and starting are separate steps:
 * NewUDPListeners opens the ports, Start launches the reading in the stop scope, and
 * SetupUDPListeners does both. A listener's position in the vector is what ties its port to the id
 * the sink sees, so listeners are added in id order.
 */
#include "internal/measurements/udp_listeners.h"

#include <fmt/format.h>

#include "libs/chainmonitoring/prefix.h"
#include "libs/logging/logging.h"

namespace measurements {

namespace {
constexpr const char* kDevice = "RCU";
}  // namespace

base::Result<std::unique_ptr<UDPListeners>> NewUDPListeners(FrameSink& sink, int64_t connections,
                                                            int64_t udpPortBase,
                                                            base::Duration receiveTimeout,
                                                            std::string_view host) {
  // An IPv6 address goes in brackets before the port.
  const std::string hostPart =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  std::vector<std::unique_ptr<udp_listener::UDPListener>> listeners;
  for (int64_t i = 0; i < connections; ++i) {
    // With base 5000 and i = 1 an empty host gives ":5001", and "::1" gives "[::1]:5001".
    auto listener = udp_listener::NewUDPListener(fmt::format("{}:{}", hostPart, udpPortBase + i));
    if (!listener) return base::Fail(listener.error());
    (*listener)->ConfigureMetric(chainmonitoring::Prefix::FromRS, kDevice,
                                 fmt::format("connection_{}", i));
    (*listener)->SetConnectionId(i);
    // Room for bursts and for the receiving task's pauses between batches;
    // the kernel caps it at net.core.rmem_max.
    if (auto granted = (*listener)->SetReceiveQueueSize(kUDPReceiveQueueBytes); !granted) {
      // A refused queue size is not fatal: the listener is kept and goes on with the queue it has.
      logging::WithField("connid", i)
          .WithError(granted.error())
          .Warning("udp receive queue left at the system default");
    } else if (*granted < kUDPReceiveQueueBytes) {
      logging::WithField("connid", i)
          .Debug("udp receive queue {} bytes (net.core.rmem_max)", *granted);
    }
    listeners.push_back(std::move(*listener));
  }
  // The listener index is the connection id.
  auto receiver =
      udp_listener::NewReceiver(std::move(listeners),
                                [&sink](size_t i, std::span<const uint8_t> datagram) {
                                  // The sink's verdict goes back to the receiver, which is how an
                                  // undecodable frame gets counted.
                                  return sink.handleFrame(static_cast<int64_t>(i), datagram);
                                },
                                {.receiveTimeout = receiveTimeout});
  if (!receiver) return base::Fail(receiver.error());
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<UDPListeners> out(new UDPListeners(udpPortBase));
  out->receiver_ = std::move(*receiver);
  return out;
}

void UDPListeners::Start(base::StopScope& udp) {
  receiver_->Start(udp);
  for (size_t i = 0; i < receiver_->size(); ++i) {
    const auto id = static_cast<int64_t>(i);
    logging::WithField("connid", id).Debug("udp listener started on {}", udpPortBase_ + id);
  }
}

base::Result<std::unique_ptr<UDPListeners>> SetupUDPListeners(base::StopScope& udp, FrameSink& sink,
                                                              int64_t connections,
                                                              int64_t udpPortBase,
                                                              base::Duration receiveTimeout) {
  auto listeners = NewUDPListeners(sink, connections, udpPortBase, receiveTimeout);
  // Hands the bind error on before Start, so a failed setup leaves no task in the scope.
  if (!listeners) return listeners;
  (*listeners)->Start(udp);
  return listeners;
}

}  // namespace measurements
