#include "libs/udp_listener/udp_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace udp_listener {
namespace {

using namespace std::chrono_literals;

class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  void SendTo(const char* ip, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

TEST(UDPListener, HandsOnExactCopiesAndCutsLongDatagrams) {
  DatagramQueue queue(0);
  auto listener = NewUDPListener("127.0.0.1:0", queue, 200ms);
  ASSERT_TRUE(listener) << listener.error().Text();
  base::StopScope scope;
  (*listener)->Start(scope.token(), scope.group());

  Sender sender;
  uint16_t port = (*listener)->boundPort();
  sender.SendTo("127.0.0.1", port, Bytes(300, 1));
  sender.SendTo("127.0.0.1", port, Bytes(3000, 2));
  sender.SendTo("127.0.0.1", port, Bytes(2048, 3));
  EXPECT_EQ(queue.Take(scope.token()), Bytes(300, 1));
  EXPECT_EQ(queue.Take(scope.token()), Bytes(2048, 2)) << "first 2048 bytes of a 3000-byte datagram";
  EXPECT_EQ(queue.Take(scope.token()), Bytes(2048, 3));
  scope.Stop();
  scope.Wait();  // ends within one receive time-out
}

TEST(UDPListener, StopEndsAnIdleTaskAndAPendingHandOver) {
  DatagramQueue queue(0);
  auto listener = NewUDPListener(":0", queue, 50ms);
  ASSERT_TRUE(listener) << listener.error().Text();
  base::StopScope scope;
  (*listener)->Start(scope.token(), scope.group());
  Sender sender;
  sender.SendTo("127.0.0.1", (*listener)->boundPort(), Bytes(10, 0));
  while (queue.size() == 0) std::this_thread::yield();  // offered, never taken
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(queue.size(), 0u) << "the unwanted offer is withdrawn";
}

TEST(UDPListener, ReadOutcomes) {
  DatagramQueue queue(1);
  auto created = NewUDPListener("127.0.0.1:0", queue, 20ms);
  ASSERT_TRUE(created);
  UDPListener& l = **created;
  std::vector<uint8_t> buf(2048);
  auto timeout = l.readOnce(buf);
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().SameAs(errTimeout));

  Sender sender;
  sender.SendTo("127.0.0.1", l.boundPort(), {});
  auto empty = l.readOnce(buf);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(errNoData));

  // With a long hold-down, a datagram right after the last handed-on one is
  // dropped; the start counts as the epoch, so the first one passes.
  l.SetHoldDownTime(3600 * 1000);
  sender.SendTo("127.0.0.1", l.boundPort(), Bytes(5, 0));
  EXPECT_EQ(l.readOnce(buf).value_or(0), 5u);
}

TEST(UDPListener, HoldDownDropsDatagramsCloseToTheLastHandedOn) {
  DatagramQueue queue(10);
  auto listener = NewUDPListener("127.0.0.1:0", queue, 50ms);
  ASSERT_TRUE(listener);
  (*listener)->SetHoldDownTime(3600 * 1000);
  base::StopScope scope;
  (*listener)->Start(scope.token(), scope.group());
  Sender sender;
  for (uint8_t i = 0; i < 3; ++i) sender.SendTo("127.0.0.1", (*listener)->boundPort(), Bytes(4, i));
  EXPECT_EQ(queue.Take(scope.token()), Bytes(4, 0));
  EXPECT_FALSE(queue.TakeFor(200ms, scope.token())) << "the next two are held";
  scope.Stop();
  scope.Wait();
}

TEST(UDPListener, BadAddressesFailAtCreation) {
  DatagramQueue queue(0);
  for (const char* address : {"127.0.0.1", "no-such-host.invalid:1", "127.0.0.1:notaport"}) {
    EXPECT_FALSE(NewUDPListener(address, queue, 1s)) << address;
  }
  auto first = NewUDPListener("127.0.0.1:0", queue, 1s);
  ASSERT_TRUE(first);
  auto taken = NewUDPListener("127.0.0.1:" + std::to_string((*first)->boundPort()), queue, 1s);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("Address already in use"), std::string::npos);
}

TEST(UDPListener, JoinsAMulticastGroup) {
  DatagramQueue queue(1);
  auto listener = NewUDPListener("239.1.2.3:0", queue, 100ms);
  if (!listener) GTEST_SKIP() << "no multicast route here: " << listener.error().Text();
  base::StopScope scope;
  (*listener)->Start(scope.token(), scope.group());
  Sender sender;
  // TTL 0 keeps the datagram on this host: it is only looped back to the
  // local members of the group, never put on a network.
  int loop = 1, ttl = 0;
  setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sender.SendTo("239.1.2.3", (*listener)->boundPort(), Bytes(8, 9));
  auto got = queue.TakeFor(2s, scope.token());
  scope.Stop();
  scope.Wait();
  ASSERT_TRUE(got) << "multicast datagram not received";
  EXPECT_EQ(*got, Bytes(8, 9));
}

}  // namespace
}  // namespace udp_listener
