// Lookups that hang: the caller's wait ends at its stop and deadline, and
// the worker ends with its scope's stop although the lookup still hangs.
#include "libs/kxamqp/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

// A lookup that hangs, as getaddrinfo does against a name server that does
// not answer, and is left at its stop as the system lookup is.
struct HangingLookup {
  base::Mutex mu;
  base::StopCondVar cv;
  std::atomic<int> calls{0};

  LookupFn fn() {
    return [this](const std::string&, const std::string&,
                  const std::stop_token& stop) -> base::Result<ResolvedAddresses> {
      ++calls;
      base::MutexLock lock(mu);
      (void)cv.Wait(lock, stop, [] { return false; });
      return base::Fail(ErrCanceled);
    };
  }
};

TEST(SystemLookup, AnswersAndIsLeftAtTheStop) {
  auto numeric = SystemLookup("127.0.0.1", "5672");
  ASSERT_TRUE(numeric.has_value()) << numeric.error().Text();
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ((*numeric)[0].family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&(*numeric)[0].addr)->sin_port), 5672);

  auto named = SystemLookup("localhost", "5672");
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_FALSE(named->empty());

  auto unknown = SystemLookup("no-such-host.invalid", "5672");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Text().starts_with("lookup no-such-host.invalid: "))
      << unknown.error().Text();

  std::stop_source stop;
  stop.request_stop();
  auto stopped = SystemLookup("localhost", "5672", stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().SameAs(ErrCanceled)) << stopped.error().Text();
}

// A name server that never answers: the lookup waits on it until its stop,
// and then ends at once (its own time-outs would end it with another error,
// seconds later).
TEST(SystemLookup, ASilentNameServerHoldsTheLookupOnlyUntilTheStop) {
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const LookupOptions options{.servers = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port))};

  std::stop_source stop;
  base::Result<ResolvedAddresses> result = ResolvedAddresses{};
  std::jthread lookup(
      [&] { result = LookupWith(options, "broker.tmx-test.example", "5672", stop.get_token()); });
  // The query has reached the server, which keeps it unanswered.
  pollfd query{server, POLLIN, 0};
  ASSERT_EQ(::poll(&query, 1, 30'000), 1);
  stop.request_stop();
  lookup.join();
  ::close(server);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(ErrCanceled)) << result.error().Text();
}

TEST(ResolverWorker, AnswersWithTheSystemsAddresses) {
  base::StopScope scope;
  auto worker = std::make_shared<ResolverWorker>();
  worker->Start(scope);
  auto addresses = worker->Resolve(CallContext::Background().WithTimeout(30s), "127.0.0.1", "5672");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Text();
  ASSERT_FALSE(addresses->empty());
  EXPECT_EQ((*addresses)[0].family, AF_INET);
  scope.Stop();
  scope.Wait();
}

TEST(ResolverWorker, AHangingLookupEndsAtTheDeadlineAndAtTheStop) {
  HangingLookup lookup;
  base::StopScope scope;
  auto worker = std::make_shared<ResolverWorker>(lookup.fn());
  worker->Start(scope);

  // Ends when the test clock reaches the deadline, the lookup still hanging.
  base::testing::TestClock clock;
  auto pending = std::async(std::launch::async, [&] {
    return worker->Resolve(CallContext::On(clock).WithTimeout(200ms), "broker", "5672");
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return lookup.calls.load() == 1; }, 30s));
  clock.Advance(200ms);
  auto late = pending.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_EQ(lookup.calls.load(), 1);

  std::stop_source stop;
  std::jthread stopper([&] {
    // Stops the second caller once it waits (the worker is still stuck).
    EXPECT_TRUE(base::testing::WaitUntil([&] { return worker->TEST_Pending() == 1; }, 30s));
    stop.request_stop();
  });
  auto cancelled = worker->Resolve(CallContext{stop.get_token(), std::nullopt}, "broker", "5672");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().SameAs(ErrCanceled)) << cancelled.error().Text();
  stopper.join();

  // The scope's stop ends the lookup in progress, and the worker with it.
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(lookup.calls.load(), 1) << "the abandoned request was dropped";
}

}  // namespace
}  // namespace kxamqp
