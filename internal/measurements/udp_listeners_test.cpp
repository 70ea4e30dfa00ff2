#include "internal/measurements/udp_listeners.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/measurements/test_support_for_test.h"
#include "libs/logging/log_capture_for_test.h"

namespace measurements {
namespace {

using namespace std::chrono_literals;
using testing::FreeUdpPortBase;
using testing::UdpSender;

TEST(UDPListeners, EveryConnectionForwardsItsDatagramsWithItsId) {
  logging::testing::LogCapture logs;
  const int base = FreeUdpPortBase(3);
  ASSERT_NE(base, 0);
  MeasurementQueue queue(kMeasurementQueueCapacity);
  base::StopScope mainScope, udpScope;
  auto listeners = SetupUDPListeners(mainScope.token(), mainScope.group(), udpScope.token(),
                                     udpScope.group(), queue, 3, base, 100ms);
  ASSERT_TRUE(listeners.has_value()) << listeners.error().Text();
  ASSERT_EQ((*listeners)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*listeners)->listener(i).address(), fmt::format(":{}", base + static_cast<int>(i)));
  }

  UdpSender sender;
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(sender.Send(base + i, std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i))));
    auto m = queue.TakeFor(5s, std::stop_token{});
    ASSERT_TRUE(m.has_value()) << "connection " << i;
    EXPECT_EQ(m->ConnectionId, i);
    EXPECT_EQ(m->Length, 10 + i);
    EXPECT_EQ(m->Msg, std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
  }
  // A datagram larger than the 2048-byte buffer arrives cut to it.
  ASSERT_TRUE(sender.Send(base, std::vector<uint8_t>(3000, 1)));
  auto big = queue.TakeFor(5s, std::stop_token{});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Length, 2048);
  EXPECT_EQ(big->Msg.size(), 2048u);

  // The shutdown order: listeners first, then the forwarders.
  udpScope.Stop();
  udpScope.Wait();
  mainScope.Stop();
  mainScope.Wait();
  EXPECT_EQ(logs.Count("debug", "UDPListener forwarder shutdown"), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.Count("debug", fmt::format("udp listener started on {}", base + i)), 1u);
  }
}

TEST(UDPListeners, PortInUseFailsAndLeavesNoSocketBound) {
  const int base = FreeUdpPortBase(3);
  ASSERT_NE(base, 0);
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(base + 1));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  MeasurementQueue queue(kMeasurementQueueCapacity);
  auto listeners = NewUDPListeners(queue, 3, base);
  ::close(blocker);
  ASSERT_FALSE(listeners.has_value());
  EXPECT_NE(listeners.error().Text().find(std::to_string(base + 1)), std::string::npos)
      << listeners.error().Text();
  // The socket of connection 0 was closed again: the whole range binds now.
  auto again = NewUDPListeners(queue, 3, base);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST(UDPListeners, NoConnectionsNoListeners) {
  MeasurementQueue queue(kMeasurementQueueCapacity);
  for (int64_t n : {0, -1}) {
    auto listeners = NewUDPListeners(queue, n, 1);
    ASSERT_TRUE(listeners.has_value());
    EXPECT_EQ((*listeners)->size(), 0u);
  }
}

// A forwarder that holds a datagram while the measurement queue is full and
// nobody empties it any more ends at the main stop instead of hanging.
TEST(UDPListeners, ForwarderDoesNotHangOnAFullQueueAtShutdown) {
  MeasurementQueue queue(1);
  ASSERT_TRUE(queue.TryPut(MeasurementMessage{}));
  udp_listener::DatagramQueue connectionQueue(0);
  base::StopScope mainScope;
  mainScope.Go([&](std::stop_token stop) { forwarder(stop, 0, connectionQueue, queue); });
  ASSERT_TRUE(connectionQueue.Put({1, 2, 3}, std::stop_token{}));  // taken by the forwarder
  mainScope.Stop();
  mainScope.Wait();
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace measurements
