// The integration test kit's own promises: a broker of a test's own moves
// off a taken port at its first start, and what a test started ends with
// the test even when the test is killed (as ctest kills one at its time
// limit) before a destructor could run.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "tests/support/broker_env.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;

std::chrono::seconds scaled(std::chrono::seconds bound) {
  return std::chrono::duration_cast<std::chrono::seconds>(bound * base::testing::TimeScale());
}

// A process that has ended but was not reaped yet (its parent gone, it
// waits for init) counts as ended.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'Z';
}

// A loopback TCP port held by a listening socket while it lives.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Runs `body` in a child process that writes one number to the pipe and
// then waits to be killed; returns that number after the child was killed
// with SIGKILL, or -1.
template <typename Body>
long inAKilledChild(Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const long value = body();
    (void)!::write(fds[1], &value, sizeof value);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  long value = -1;
  if (::read(fds[0], &value, sizeof value) != sizeof value) value = -1;
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return value;
}

class OwnBrokerTest : public ::testing::TestWithParam<tmxtest::BrokerKind> {
 protected:
  void SetUp() override {
    // Where the test brokers run, an own broker can be started too.
    if (!tmxtest::SharedBroker(GetParam())) GTEST_SKIP() << tmxtest::NoBrokerText(GetParam());
  }
};

TEST_P(OwnBrokerTest, AFirstStartMovesOffATakenPort) {
  const int base = base::testing::FreePortRange(6);
  ASSERT_GT(base, 0);
  HeldPort taken(base);
  ASSERT_TRUE(taken.held());
  tmxtest::OwnBroker own(tmxtest::BrokerScriptName(GetParam()), base);
  ASSERT_TRUE(own.Start()) << "the start log is printed above";
  const std::string& url = own.broker().url;
  EXPECT_NE(url, fmt::format("amqp://localhost:{}", base));
  EXPECT_TRUE(url.starts_with("amqp://localhost:")) << url;
}

TEST_P(OwnBrokerTest, TheBrokerStopsWhenItsTestIsKilled) {
  const long broker = inAKilledChild([&] {
    // Left running on purpose: the test process is killed.
    auto* own = new tmxtest::OwnBroker(tmxtest::BrokerScriptName(GetParam()));
    if (!own->Start()) return -1L;
    std::ifstream in(
        fmt::format("{}/{}.pid", own->workDir(), tmxtest::BrokerScriptName(GetParam())));
    long pid = -1;
    in >> pid;
    return pid;
  });
  ASSERT_GT(broker, 0) << "the own broker did not start";
  EXPECT_TRUE(
      base::testing::WaitUntil([&] { return !alive(static_cast<pid_t>(broker)); }, scaled(60s)))
      << "the broker of a killed test still runs";
  ::kill(static_cast<pid_t>(-broker), SIGKILL);  // should it have outlived its test
}

INSTANTIATE_TEST_SUITE_P(Brokers, OwnBrokerTest, ::testing::ValuesIn(tmxtest::kBrokerKinds),
                         [](const auto& info) { return tmxtest::BrokerName(info.param); });

TEST(ServiceProcessTest, TheChildEndsWithItsTest) {
  const long child = inAKilledChild([] {
    // Left running on purpose: the test process is killed.
    auto* service = new tmxtest::ServiceProcess("/bin/sleep", {"600"}, {});
    return static_cast<long>(service->pid());
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(
      base::testing::WaitUntil([&] { return !alive(static_cast<pid_t>(child)); }, scaled(10s)))
      << "the service process of a killed test still runs";
  ::kill(static_cast<pid_t>(child), SIGKILL);
}

}  // namespace
