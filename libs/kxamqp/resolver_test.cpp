// Lookups that hang: the caller's wait ends at its stop and deadline, and
// the worker ends with its scope once the lookup returns.
#include "libs/kxamqp/resolver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/base/testing/wait_until.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A lookup that hangs until released, as getaddrinfo does against a name
// server that does not answer.
struct HangingLookup {
  base::Mutex mu;
  base::CondVar cv;
  bool released GUARDED_BY(mu) = false;
  std::atomic<int> calls{0};

  LookupFn fn() {
    return [this](const std::string&, const std::string&) -> base::Result<ResolvedAddresses> {
      ++calls;
      base::MutexLock lock(mu);
      while (!released) cv.Wait(lock);
      return SystemLookup("127.0.0.1", "5672");
    };
  }
  void Release() {
    {
      base::MutexLock lock(mu);
      released = true;
    }
    cv.NotifyAll();
  }
};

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

  auto start = Clock::now();
  auto late = worker->Resolve(CallContext::Background().WithTimeout(200ms), "broker", "5672");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_LT(Clock::now() - start, 20s);  // bounded by the deadline, not by the lookup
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

  // The scope's stop waits for the lookup in progress, which returns once
  // released; the worker then ends.
  scope.Stop();
  lookup.Release();
  scope.Wait();
  EXPECT_EQ(lookup.calls.load(), 1) << "the abandoned request was dropped";
}

}  // namespace
}  // namespace kxamqp
