// The proxy's link shaping against real loopback sockets: a request and its
// answer take at least the round trip, N bytes take at least N ÷ rate, bytes
// keep their order while the shape changes under them, and a side that does
// not read holds up no other connection. Elapsed times are checked only from
// below (the link may never be faster than its shape); upper bounds are
// scaled by TimeScale().
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"

namespace tmxtest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

int listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  for (size_t off = 0; off < n;) {
    const ssize_t r = ::read(fd, out.data() + off, n - off);
    if (r <= 0) return out.substr(0, off);
    off += static_cast<size_t>(r);
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A server behind the proxy and one connection through it: `client` is the
// test's end at the proxy, `server` the accepted end behind it.
class ShapedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenFd_ = listenLoopback();
    ASSERT_GE(listenFd_, 0);
    auto proxy = TcpProxy::Start(portOf(listenFd_));
    ASSERT_TRUE(proxy.has_value());
    proxy_ = std::move(*proxy);
  }
  void TearDown() override {
    proxy_.reset();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  struct Connection {
    int client = -1;
    int server = -1;
    ~Connection() {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
    }
  };
  // A connection through the proxy, accepted behind it.
  std::unique_ptr<Connection> connect() {
    auto c = std::make_unique<Connection>();
    c->client = connectTo(proxy_->port());
    c->server = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return c;
  }
  // The time of one request through the proxy and its answer back.
  Steady::duration exchange(Connection& c) {
    const auto start = Steady::now();
    EXPECT_TRUE(writeAll(c.client, "ping"));
    EXPECT_EQ(readExactly(c.server, 4), "ping");
    EXPECT_TRUE(writeAll(c.server, "pong"));
    EXPECT_EQ(readExactly(c.client, 4), "pong");
    return Steady::now() - start;
  }

  int listenFd_ = -1;
  std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(ShapedLinkTest, ExchangeTakesAtLeastTheRoundTripAndNoMoreOnceUnshaped) {
  auto c = connect();
  ASSERT_GE(c->server, 0);
  // Unshaped: as fast as loopback, well within a round trip of the shapes
  // below even on a loaded machine.
  EXPECT_LT(exchange(*c), 150ms * base::testing::TimeScale());

  for (const auto rtt : {100ms, 300ms}) {
    SCOPED_TRACE(rtt.count());
    proxy_->SetLink({.roundTrip = rtt});
    EXPECT_GE(exchange(*c), rtt);
  }
  // The shape applies to connections made while it holds, too.
  auto fresh = connect();
  ASSERT_GE(fresh->server, 0);
  EXPECT_GE(exchange(*fresh), 300ms);

  proxy_->SetLink({});
  EXPECT_LT(exchange(*c), 150ms * base::testing::TimeScale());
}

TEST_F(ShapedLinkTest, CappedRateMakesNBytesTakeAtLeastNOverRateEachWay) {
  constexpr int64_t kRate = 200'000;
  constexpr size_t kBytes = 150'000;  // 0.75 s at the rate
  proxy_->SetLink({.bytesPerSecond = kRate});
  auto c = connect();
  ASSERT_GE(c->server, 0);
  const std::string bytes = randomBytes(kBytes);
  const auto least = std::chrono::duration<double>(
      static_cast<double>(kBytes - TcpProxy::kBurstBytes) / static_cast<double>(kRate));
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "client to server" : "server to client");
    const int from = up ? c->client : c->server;
    const int to = up ? c->server : c->client;
    const auto start = Steady::now();
    std::jthread writer([&] { EXPECT_TRUE(writeAll(from, bytes)); });
    EXPECT_EQ(readExactly(to, kBytes), bytes);
    const auto took = Steady::now() - start;
    writer.join();
    EXPECT_GE(took, least);
    // Counted once written: the reader may have the bytes a moment before.
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          return (up ? proxy_->traffic().up : proxy_->traffic().down) ==
                 static_cast<int64_t>(kBytes);
        },
        5s));
    EXPECT_LT(took, least * 4 * base::testing::TimeScale());
  }
}

TEST_F(ShapedLinkTest, BytesKeepTheirOrderWhileTheShapeChanges) {
  auto c = connect();
  ASSERT_GE(c->server, 0);
  const std::string bytes = randomBytes(3 << 20);
  proxy_->SetLink({.roundTrip = 400ms, .bytesPerSecond = 4'000'000});
  std::jthread writer([&] {
    EXPECT_TRUE(writeAll(c->client, bytes.substr(0, bytes.size() / 2)));
    // Bytes read from here on are due earlier than those still held.
    proxy_->SetLink({});
    EXPECT_TRUE(writeAll(c->client, bytes.substr(bytes.size() / 2)));
  });
  EXPECT_TRUE(readExactly(c->server, bytes.size()) == bytes);  // not printed when it fails
}

TEST_F(ShapedLinkTest, SideThatDoesNotReadHoldsUpNoOtherConnection) {
  proxy_->SetLink({.roundTrip = 50ms});
  auto stuck = connect();
  ASSERT_GE(stuck->server, 0);
  // The stuck server never reads: the client writes until half a second
  // passes without room, so the proxy holds all it may and its writes
  // towards the server would block.
  ::fcntl(stuck->client, F_SETFL, ::fcntl(stuck->client, F_GETFL) | O_NONBLOCK);
  const std::string block(1 << 16, 'x');
  size_t written = 0;
  for (;;) {
    const ssize_t w = ::write(stuck->client, block.data(), block.size());
    if (w > 0) {
      written += static_cast<size_t>(w);
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{stuck->client, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
    ASSERT_LT(written, size_t{256} << 20) << "the proxy never stopped taking bytes";
  }
  EXPECT_GT(written, size_t{4} << 20);  // the proxy's own queue, at least

  auto other = connect();
  ASSERT_GE(other->server, 0);
  EXPECT_LT(exchange(*other), 1s * base::testing::TimeScale());
  // The stuck connection's answer direction still flows.
  ::fcntl(stuck->client, F_SETFL, ::fcntl(stuck->client, F_GETFL) & ~O_NONBLOCK);
  EXPECT_TRUE(writeAll(stuck->server, "late"));
  EXPECT_EQ(readExactly(stuck->client, 4), "late");
}

TEST_F(ShapedLinkTest, EndOfStreamFollowsTheBytesBeforeIt) {
  proxy_->SetLink({.roundTrip = 200ms});
  auto c = connect();
  ASSERT_GE(c->server, 0);
  ASSERT_TRUE(writeAll(c->client, "last words"));
  ::shutdown(c->client, SHUT_WR);
  EXPECT_EQ(readExactly(c->server, 10), "last words");
  char b;
  EXPECT_EQ(::read(c->server, &b, 1), 0);  // then the proxy closes its side
}

}  // namespace
}  // namespace tmxtest
