/*
 * Exercises the UDP intake with real sockets: FreeUdpPortBase picks the ports, UdpSender sends to
 * them, and a RecordingSink collects what arrives. The sink is where the threads meet: receiving
 * tasks append frames under its mutex while the test thread waits in Take. Only the first test
 * starts receiving tasks; the others look at what binding alone does, with a port in use, with a
 * given host and with no connections.
 */
#include "internal/measurements/udp_listeners.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/measurements/measurement_message.h"
#include "internal/measurements/testing/fixtures.h"
#include "libs/logging/testing/log_capture.h"

namespace measurements {
namespace {

using namespace std::chrono_literals;
using testing::FreeUdpPortBase;
using testing::UdpSender;

// Records the frames handed to it (from the receiving task).
class RecordingSink final : public FrameSink {
 public:
  bool handleFrame(int64_t connectionId, std::span<const uint8_t> frame) override {
    std::lock_guard lock(mu_);
    // The bytes are copied because the span is valid only during this call, while Take reads them
    // later on another thread.
    frames_.push_back(
        {connectionId, {frame.begin(), frame.end()}, static_cast<int64_t>(frame.size())});
    cv_.notify_all();
    return true;
  }
  // The next frame not yet taken, waiting at most `limit`.
  std::optional<MeasurementMessage> Take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a frame that came in before Take was
    // called is returned at once, and a spurious wakeup does not end the wait.
    if (!cv_.wait_for(lock, limit, [&] { return taken_ < frames_.size(); })) return std::nullopt;
    return frames_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MeasurementMessage> frames_;
  // Index of the next frame to hand out, guarded by mu_. It never exceeds frames_.size(), and
  // taken frames stay in the vector.
  size_t taken_ = 0;
};

TEST(UDPListeners, EveryConnectionHandsOnItsDatagramsWithItsId) {
  // Must exist before the setup call, which logs the start lines counted at the end.
  logging::testing::LogCapture logs;
  const int base = FreeUdpPortBase(3);
  ASSERT_NE(base, 0);
  RecordingSink sink;
  base::StopScope udpScope;
  auto listeners = SetupUDPListeners(udpScope, sink, 3, base, 100ms);
  ASSERT_TRUE(listeners.has_value()) << listeners.error().Text();
  ASSERT_EQ((*listeners)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*listeners)->listener(i).address(), fmt::format(":{}", base + static_cast<int>(i)));
  }

  UdpSender sender;
  // Length and fill byte both depend on the connection: id 2 gets 12 bytes of value 2, so a
  // mixed-up id would show. Each frame is taken before the next is sent, which keeps the order
  // fixed although the connections are read by separate tasks.
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(sender.Send(
        base + i, std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i))));
    auto m = sink.Take(5s);
    ASSERT_TRUE(m.has_value()) << "connection " << i;
    EXPECT_EQ(m->ConnectionId, i);
    EXPECT_EQ(m->Length, 10 + i);
    EXPECT_EQ(m->Msg, std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
  }
  // A datagram larger than the 2048-byte buffer arrives cut to it.
  ASSERT_TRUE(sender.Send(base, std::vector<uint8_t>(3000, 1)));
  auto big = sink.Take(5s);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Length, 2048);
  EXPECT_EQ(big->Msg.size(), 2048u);

  // The tasks use the sink and the listeners, so they are stopped and waited for before these
  // locals are destroyed.
  udpScope.Stop();
  udpScope.Wait();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.Count("debug", fmt::format("udp listener started on {}", base + i)), 1u);
  }
}

TEST(UDPListeners, PortInUseFailsAndLeavesNoSocketBound) {
  const int base = FreeUdpPortBase(3);
  ASSERT_NE(base, 0);
  // Occupies the middle port, so that connection 0 binds first and connection 1 is the one to
  // fail.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(base + 1));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  RecordingSink sink;
  auto listeners = NewUDPListeners(sink, 3, base);
  ::close(blocker);
  ASSERT_FALSE(listeners.has_value());
  EXPECT_NE(listeners.error().Text().find(std::to_string(base + 1)), std::string::npos)
      << listeners.error().Text();
  // The socket of connection 0 was closed again: the whole range binds now.
  auto again = NewUDPListeners(sink, 3, base);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

// With a host the listeners hold only that address: another loopback
// address takes the same port; without one they hold every address.
TEST(UDPListeners, HostBindsOnlyThatAddress) {
  struct Case {
    const char* host;
    bool otherAddressFree;
  } cases[] = {{"127.0.0.1", true}, {"", false}};
  for (const auto& c : cases) {
    const int base = FreeUdpPortBase(2);
    ASSERT_NE(base, 0);
    RecordingSink sink;
    auto listeners = NewUDPListeners(sink, 2, base, kUDPReceiveTimeout, c.host);
    ASSERT_TRUE(listeners.has_value()) << c.host << listeners.error().Text();
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port of connection 1, already held by the second listener; only the address differs.
    a.sin_port = htons(static_cast<uint16_t>(base + 1));
    a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    const bool bound = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(other);
    EXPECT_EQ(bound, c.otherAddressFree) << "host \"" << c.host << "\"";
  }
  RecordingSink sink;
  // The colons make this count as IPv6, so it is put in brackets, but "zz" is not hexadecimal and
  // the address cannot be parsed.
  auto bad = NewUDPListeners(sink, 1, FreeUdpPortBase(1), kUDPReceiveTimeout, "::ffff:zz");
  EXPECT_FALSE(bad.has_value());
}

TEST(UDPListeners, NoConnectionsNoListeners) {
  RecordingSink sink;
  for (int64_t n : {0, -1}) {
    // Port 1 is never touched: the bind loop does not run for 0 or -1, and the call succeeds with
    // an empty receiver.
    auto listeners = NewUDPListeners(sink, n, 1);
    ASSERT_TRUE(listeners.has_value());
    EXPECT_EQ((*listeners)->size(), 0u);
  }
}

}  // namespace
}  // namespace measurements
