#include "libs/kxamqp/link_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "libs/kxamqp/client.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ClientSender> aLink() { return std::make_shared<ClientSender>(nullptr, 1); }

// An attach of one name that does not finish holds the senders of that name
// only: another name attaches meanwhile, and a second caller of the held name
// waits for the first attach instead of attaching again.
TEST(LinkCacheTest, ASlowAttachHoldsOnlyItsOwnName) {
  LinkCache cache;
  std::latch attaching(1);
  std::promise<void> release;
  std::atomic<int> slowAttaches{0};
  auto slow = [&]() -> base::Result<std::shared_ptr<ClientSender>> {
    ++slowAttaches;
    attaching.count_down();
    release.get_future().wait();
    return aLink();
  };
  auto first = std::async(std::launch::async, [&] { return cache.GetOrCreate("slow", slow); });
  attaching.wait();
  auto second = std::async(std::launch::async, [&] { return cache.GetOrCreate("slow", slow); });

  // Returns while the slow attach is still held: no lock shared with it.
  auto other = std::async(std::launch::async, [&] {
    return cache.GetOrCreate("other",
                             [] { return base::Result<std::shared_ptr<ClientSender>>(aLink()); });
  });
  const bool otherDone = other.wait_for(30s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(otherDone) << "another link waited for the slow attach";
  EXPECT_TRUE(other.get().has_value());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b) << "the second caller got the link the first attached";
  EXPECT_EQ(slowAttaches.load(), 1);
}

// A failed attach caches nothing; a link attached across a Clear (the
// connection rebuilt meanwhile) is returned to its caller but not cached.
TEST(LinkCacheTest, FailuresAndLinksOfAnOldConnectionAreNotCached) {
  LinkCache cache;
  auto failed = cache.GetOrCreate(
      "n", [] { return base::Result<std::shared_ptr<ClientSender>>(base::Fail("refused")); });
  ASSERT_FALSE(failed.has_value());

  auto old = cache.GetOrCreate("n", [&]() -> base::Result<std::shared_ptr<ClientSender>> {
    EXPECT_TRUE(cache.Clear().empty());
    return aLink();
  });
  ASSERT_TRUE(old.has_value());
  auto fresh = aLink();
  auto got =
      cache.GetOrCreate("n", [&] { return base::Result<std::shared_ptr<ClientSender>>(fresh); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, fresh);
  auto cleared = cache.Clear();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared.front(), fresh);
}

}  // namespace
}  // namespace kxamqp
