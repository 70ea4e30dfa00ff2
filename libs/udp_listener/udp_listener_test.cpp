#include "libs/udp_listener/udp_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/udp_listener/receiver.h"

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
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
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

// Collects what a receiver hands on; can hold the receiving task inside the
// handler (as a slow consumer would) until released.
class Collector {
 public:
  DatagramHandler Handler() {
    return [this](size_t listener, std::span<const uint8_t> d) {
      std::unique_lock lock(mu_);
      got_.push_back({listener, std::vector<uint8_t>(d.begin(), d.end())});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      return true;
    };
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    holding_ = on;
    cv_.notify_all();
  }
  // Waits until `n` datagrams arrived; all of them.
  std::vector<std::pair<size_t, std::vector<uint8_t>>> WaitFor(
      size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  // Waits until the last datagram is equal to `bytes`: the count so far, or
  // 0 when it did not come within `limit`.
  size_t WaitForBytes(const std::vector<uint8_t>& bytes, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !got_.empty() && got_.back().second == bytes; }))
      return 0;
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> got_;
};

std::unique_ptr<UDPListener> Listen(const std::string& address = "127.0.0.1:0") {
  auto l = NewUDPListener(address);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

std::unique_ptr<Receiver> Receive(std::vector<std::unique_ptr<UDPListener>> listeners, Collector& c,
                                  ReceiverOptions options = {}) {
  auto r = NewReceiver(std::move(listeners), c.Handler(), options);
  EXPECT_TRUE(r) << r.error().Text();
  return std::move(*r);
}

TEST(Receiver, HandsOnExactCopiesAndCutsLongDatagrams) {
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls.push_back(Listen());
  const uint16_t port0 = ls[0]->boundPort(), port1 = ls[1]->boundPort();
  auto r = Receive(std::move(ls), c);
  base::StopScope scope;
  r->Start(scope);

  Sender sender;
  sender.SendTo("127.0.0.1", port0, Bytes(300, 1));
  sender.SendTo("127.0.0.1", port0, Bytes(3000, 2));
  sender.SendTo("127.0.0.1", port0, Bytes(2048, 3));
  sender.SendTo("127.0.0.1", port1, Bytes(7, 4));
  auto got = c.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::vector<uint8_t>> on0;
  for (const auto& [listener, bytes] : got) {
    if (listener == 0) on0.push_back(bytes);
    else EXPECT_EQ(bytes, Bytes(7, 4));
  }
  ASSERT_EQ(on0.size(), 3u);
  EXPECT_EQ(on0[0], Bytes(300, 1));
  EXPECT_EQ(on0[1], Bytes(2048, 2)) << "first 2048 bytes of a 3000-byte datagram";
  EXPECT_EQ(on0[2], Bytes(2048, 3));
  scope.Stop();
  scope.Wait();
}

// A stop ends the receiving tasks' blocked reads: an idle receiver ends at
// once, whatever its receive time-out (an hour here).
TEST(Receiver, StopEndsAnIdleReceiverAtOnce) {
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls.push_back(Listen());
  const uint16_t port = ls[0]->boundPort();
  auto r = Receive(std::move(ls), c, {.receiveTimeout = std::chrono::hours(1)});
  base::StopScope scope;
  r->Start(scope);
  Sender sender;
  sender.SendTo("127.0.0.1", port, Bytes(4, 0));
  ASSERT_EQ(c.WaitFor(1).size(), 1u);  // the tasks read
  // A receiver that kept to its read until the time-out would hold Wait for
  // the hour (and the test past its time-out); the stop ends the reads now.
  scope.Stop();
  scope.Wait();
}

// A busy socket is read in batches of about a quarter of the batch size,
// paused at most 20 ms; a full batch or a quiet socket is read at once.
TEST(Receiver, PauseBeforeNextRead) {
  using std::chrono::microseconds;
  struct Case {
    unsigned got;
    microseconds since, pause;
  } cases[] = {
      {1, 2500us, 20000us},  // 400 datagrams/s: 8 of them in the pause, at most 20 ms
      {8, 2000us, 2000us},   // 4,000/s: 8 more in 2 ms
      {8, 800us, 800us},     // 10,000/s
      {31, 31000us, 8000us}, {32, 1000us, 0us},  // a full batch: more may be waiting
      {1, 20000us, 0us},  // 50/s or fewer: a wake-up per datagram costs little
      {1, 300000us, 0us},    {0, 1000us, 0us},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PauseBeforeNextRead(c.got, 32, c.since), c.pause)
        << c.got << " in " << c.since.count() << "us";
  }
  EXPECT_EQ(PauseBeforeNextRead(1, 2, 1000us), microseconds(0)) << "a batch too small to fill";
}

// The pause between the reads of a busy socket is taken on the receiver's
// clock: datagrams that come meanwhile are read only when it ends, and a
// stop ends it at once.
TEST(Receiver, PausesOnItsClockAndAStopEndsAPause) {
  base::testing::TestClock clock;
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  const uint16_t port = ls[0]->boundPort();
  auto r = Receive(std::move(ls), c, {.clock = &clock});
  base::StopScope scope;
  r->Start(scope);
  Sender sender;
  sender.SendTo("127.0.0.1", port, Bytes(4, 0));
  ASSERT_EQ(c.WaitFor(1).size(), 1u);
  // One datagram 2 ms after the last read: a pause of 8 x 2 ms follows.
  clock.Advance(2ms);
  sender.SendTo("127.0.0.1", port, Bytes(4, 1));
  ASSERT_EQ(c.WaitFor(2).size(), 2u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  sender.SendTo("127.0.0.1", port, Bytes(4, 2));
  clock.Advance(15ms);
  EXPECT_EQ(clock.Sleepers(), 1u) << "a millisecond short of the pause";
  EXPECT_EQ(c.WaitFor(0).size(), 2u);
  clock.Advance(1ms);
  ASSERT_EQ(c.WaitFor(3).size(), 3u);
  // 16 ms since the read before: the longest pause (20 ms), ended by the stop.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// The kernel grants a receive queue as asked, up to its limit.
TEST(UDPListener, ReceiveQueueSize) {
  auto l = Listen();
  ASSERT_TRUE(l);
  auto granted = l->SetReceiveQueueSize(64 * 1024);
  ASSERT_TRUE(granted) << granted.error().Text();
  EXPECT_EQ(*granted, 64 * 1024);
}

// The hold-down runs from the last accepted datagram on steady time; an
// empty datagram is refused and logged with the connection id.
TEST(UDPListener, AcceptAppliesTheHoldDownAndRefusesEmptyDatagrams) {
  auto l = Listen();
  ASSERT_TRUE(l);
  logging::testing::LogCapture logs;
  l->SetConnectionId(4);
  const auto t0 = base::testing::TestClock().SteadyNow();
  EXPECT_FALSE(l->accept(0, t0));
  auto lines = logs.Find("warning", "udp datagram read returned no data");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("connid", int64_t{-1}), 4);

  EXPECT_TRUE(l->accept(5, t0)) << "no hold-down";
  EXPECT_TRUE(l->accept(5, t0)) << "no hold-down";
  l->SetHoldDownTime(100);
  struct Case {
    std::chrono::microseconds at;
    bool accepted;
  } cases[] = {
      {0us, true},  // the first datagram under a hold-down passes
      {50'000us, false},  {99'999us, false},
      {100'000us, true},   // 100 ms after the last accepted one
      {150'000us, false},  // held ones do not move the hold-down
      {199'999us, false}, {200'000us, true},
      {900'000us, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l->accept(5, t0 + 1h + c.at), c.accepted) << c.at.count() << "us";
  }
  EXPECT_EQ(logs.Find("warning", "message received within hold down time, dropping").size(), 4u);
}

// Through a receiver, the hold-down is measured on its clock.
TEST(UDPListener, HoldDownDropsDatagramsCloseToTheLastHandedOn) {
  base::testing::TestClock clock;
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls[0]->SetHoldDownTime(int64_t{3600} * 1000);
  const uint16_t port = ls[0]->boundPort();
  auto r = Receive(std::move(ls), c, {.clock = &clock});
  // Queued before the receiver starts, the three arrive in its first read
  // and are judged at one time, so the clock's step below cannot reach the
  // two that follow the first.
  Sender sender;
  for (uint8_t i = 0; i < 3; ++i) sender.SendTo("127.0.0.1", port, Bytes(4, i));
  base::StopScope scope;
  r->Start(scope);
  ASSERT_EQ(c.WaitFor(1).size(), 1u);
  clock.Advance(1h);
  sender.SendTo("127.0.0.1", port, Bytes(4, 9));
  auto got = c.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, Bytes(4, 0));
  EXPECT_EQ(got[1].second, Bytes(4, 9)) << "the two in the hour after the first are held";
  scope.Stop();
  scope.Wait();
}

TEST(UDPListener, BadAddressesFailAtCreation) {
  for (const char* address : {"127.0.0.1", "no-such-host.invalid:1", "127.0.0.1:notaport"}) {
    EXPECT_FALSE(NewUDPListener(address)) << address;
  }
  auto first = NewUDPListener("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto taken = NewUDPListener("127.0.0.1:" + std::to_string((*first)->boundPort()));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("Address already in use"), std::string::npos);
}

TEST(UDPListener, JoinsAMulticastGroup) {
  auto created = NewUDPListener("239.1.2.3:0");
  if (!created) GTEST_SKIP() << "no multicast route here: " << created.error().Text();
  const uint16_t port = (*created)->boundPort();
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(std::move(*created));
  auto r = Receive(std::move(ls), c);
  base::StopScope scope;
  r->Start(scope);
  Sender sender;
  // TTL 0 keeps the datagram on this host: it is only looped back to the
  // local members of the group, never put on a network.
  int loop = 1, ttl = 0;
  setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sender.SendTo("239.1.2.3", port, Bytes(8, 9));
  auto got = c.WaitFor(1, 2s);
  scope.Stop();
  scope.Wait();
  ASSERT_EQ(got.size(), 1u) << "multicast datagram not received";
  EXPECT_EQ(got[0].second, Bytes(8, 9));
}

// Read outcomes are counted by the test recorder from here on.
void EnsureCounting() { metrics::testing::CountingRecorder::Installed(); }

// The count of one UDP read result of `frameName`.
double udpCount(const std::string& frameName, const std::string& result) {
  return static_cast<double>(
      metrics::testing::CountingRecorder::Installed().UDPFrames("rx", frameName, result));
}

// A flood while the consumer is stuck overflows the socket: what the kernel
// drops is reported, so frames handed on plus frames counted "dropped" add
// up to the frames sent, in the listener and in the metrics; the warning
// comes once for two floods within a minute.
TEST(UDPListener, KernelDropsOfAFloodAreCounted) {
  ASSERT_NO_FATAL_FAILURE(EnsureCounting());
  logging::testing::LogCapture logs;
  const std::string frameName = "flood_" + std::to_string(::getpid());
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls[0]->ConfigureMetric(chainmonitoring::Prefix::FromRS, "RCU", frameName);
  ls[0]->SetConnectionId(3);
  int small = 16 * 1024;  // holds a few datagrams only
  ASSERT_EQ(setsockopt(ls[0]->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const uint16_t port = ls[0]->boundPort();
  auto r = Receive(std::move(ls), c);
  base::StopScope scope;
  r->Start(scope);

  Sender sender;
  size_t sent = 0;
  for (int flood = 0; flood < 2; ++flood) {
    c.Hold(true);
    sender.SendTo("127.0.0.1", port, Bytes(1200, 0));
    ++sent;
    c.WaitFor(sent - r->listener(0).kernelDrops());  // the receiving task is stuck in the handler
    for (int i = 0; i < 500; ++i, ++sent) sender.SendTo("127.0.0.1", port, Bytes(1200, 1));
    c.Hold(false);
    // The last datagram carries the drop count of everything before it. It
    // is sent again until one arrives: while the receiving task still
    // empties the full buffer, it may be dropped (and counted) too.
    const std::vector<uint8_t> last = Bytes(16, static_cast<uint8_t>(flood + 7));
    size_t received = 0;
    for (int tries = 0; tries < 100 && received == 0; ++tries, ++sent) {
      sender.SendTo("127.0.0.1", port, last);
      received = c.WaitForBytes(last, 100ms);
    }
    const uint64_t dropped = r->listener(0).kernelDrops();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(received + dropped, sent);
  }
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(udpCount(frameName, "success") + udpCount(frameName, "dropped"),
            static_cast<double>(sent));
  auto warnings =
      logs.Find("warning", "UDP frames dropped by the kernel: the intake did not keep up");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("connid", int64_t{-1}), 3);
}

// A datagram's "success" is recorded soon even when no other datagram and
// no time-out follows (the read then waits less), and a quiet listener
// records a "timeout" per receive time-out.
TEST(UDPListener, OutcomesAreRecordedWhileTheSocketIsQuiet) {
  ASSERT_NO_FATAL_FAILURE(EnsureCounting());
  const std::string busy = "busy_" + std::to_string(::getpid());
  const std::string quiet = "quiet_" + std::to_string(::getpid());
  Collector c;
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls[0]->ConfigureMetric(chainmonitoring::Prefix::FromRS, "RCU", busy);
  const uint16_t port = ls[0]->boundPort();
  auto neverTimesOut = Receive(std::move(ls), c, {.receiveTimeout = std::chrono::hours(1)});
  std::vector<std::unique_ptr<UDPListener>> quietOnes;
  quietOnes.push_back(Listen());
  quietOnes[0]->ConfigureMetric(chainmonitoring::Prefix::FromRS, "RCU", quiet);
  auto timesOut = Receive(std::move(quietOnes), c, {.receiveTimeout = 100ms});
  base::StopScope scope;
  neverTimesOut->Start(scope);
  timesOut->Start(scope);

  // The second datagram comes within the recording period of the first: it
  // is recorded at the period's end, not with the next datagram.
  Sender sender;
  sender.SendTo("127.0.0.1", port, Bytes(4, 0));
  ASSERT_EQ(c.WaitFor(1).size(), 1u);
  sender.SendTo("127.0.0.1", port, Bytes(4, 1));
  ASSERT_EQ(c.WaitFor(2).size(), 2u);
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return udpCount(busy, "success") >= 2 && udpCount(quiet, "timeout") >= 3; }, 10s));
  EXPECT_EQ(udpCount(busy, "success"), 2);
  EXPECT_GE(udpCount(quiet, "timeout"), 3);
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(udpCount(busy, "timeout"), 0);
}

// A datagram the handler could not use counts as "decode_error", not as
// "success".
TEST(UDPListener, DatagramsTheHandlerRefusesAreDecodeErrors) {
  ASSERT_NO_FATAL_FAILURE(EnsureCounting());
  const std::string frameName = "refusing_" + std::to_string(::getpid());
  std::vector<std::unique_ptr<UDPListener>> ls;
  ls.push_back(Listen());
  ls[0]->ConfigureMetric(chainmonitoring::Prefix::FromRS, "RCU", frameName);
  const uint16_t port = ls[0]->boundPort();
  std::atomic<int> handled{0};
  auto r = NewReceiver(std::move(ls),
                       [&](size_t, std::span<const uint8_t> d) {
                         ++handled;
                         return d.empty() || d[0] != 0xff;
                       },
                       {.receiveTimeout = std::chrono::hours(1)});
  ASSERT_TRUE(r) << r.error().Text();
  base::StopScope scope;
  (*r)->Start(scope);
  Sender sender;
  for (int first : {0x01, 0xff, 0x02, 0xff, 0x03}) {
    sender.SendTo("127.0.0.1", port, Bytes(4, static_cast<uint8_t>(first)));
  }
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return udpCount(frameName, "success") + udpCount(frameName, "decode_error") >= 5; },
      10s));
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(handled.load(), 5);
  EXPECT_EQ(udpCount(frameName, "success"), 3);
  EXPECT_EQ(udpCount(frameName, "decode_error"), 2);
}

}  // namespace
}  // namespace udp_listener
