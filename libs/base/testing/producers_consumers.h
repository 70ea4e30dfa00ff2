// ExpectNothingLost: three producers put 1..2000 each into a queue while three
// consumers take until all 6000 arrived; every element must arrive once. For
// the queues of libs/base (Put and Take with a stop token).
#pragma once

#include <atomic>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base::testing {

template <typename Queue>
void ExpectNothingLost(Queue& q) {
  constexpr int kSides = 3;
  constexpr int kPerProducer = 2000;
  std::stop_source stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(size_t{2} * kSides);
    for (int c = 0; c < kSides; ++c) {
      threads.emplace_back([&] {
        while (auto v = q.Take(stop.get_token())) {
          sum += *v;
          if (++count == kSides * kPerProducer) stop.request_stop();
        }
      });
    }
    for (int p = 0; p < kSides; ++p) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Put(i, std::stop_token()));
      });
    }
  }
  EXPECT_EQ(count.load(), kSides * kPerProducer);
  EXPECT_EQ(sum.load(), long{kSides} * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace base::testing
