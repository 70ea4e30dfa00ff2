#include "libs/base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

// Capacity 0 picks the hand-over: nothing is kept without a taker. Any other
// capacity picks the queue: that many elements wait for a taker.
TEST(Channel, CapacityPicksHandOverOrQueue) {
  struct Case {
    size_t capacity;
    int acceptedWithoutTaker;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    Channel<int> ch(c.capacity);
    int accepted = 0;
    while (accepted < 5 && ch.TryPut(accepted)) ++accepted;
    EXPECT_EQ(accepted, c.acceptedWithoutTaker) << "capacity " << c.capacity;
    EXPECT_EQ(ch.size(), static_cast<size_t>(c.acceptedWithoutTaker)) << "capacity " << c.capacity;
    for (int i = 0; i < accepted; ++i) EXPECT_EQ(ch.Take(std::stop_token()), i);
  }
}

TEST(Channel, HandOverReachesATaker) {
  Channel<int> ch(0);
  std::stop_source stop;
  std::jthread putter([&] { EXPECT_TRUE(ch.Put(9, stop.get_token())); });
  EXPECT_EQ(ch.TakeFor(std::chrono::seconds(30), stop.get_token()), 9);
  putter.join();
  EXPECT_EQ(ch.size(), 0u);
}

}  // namespace
}  // namespace base
