// WaitUntil: polls a condition until it holds or a timeout passes, for tests
// that wait on another thread or process with no event of its own to wait
// on (a log line, a file, a counter). The one place where tests sleep to
// wait: the first looks come quickly, later ones back off to 50 ms.
//
//   ASSERT_TRUE(base::testing::WaitUntil([&] { return fake->attempts() >= 3; }, 5s));
//
// The condition runs on the caller's thread only; it must be safe to call
// while the code under test runs (read through the thread-safe accessors).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace base::testing {

// True as soon as `condition()` holds; false when it still does not once
// `timeout` has passed (it is checked one last time at the deadline).
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongestPause = std::chrono::milliseconds(50);
  const auto deadline = Clock::now() + timeout;
  Clock::duration pause = std::chrono::milliseconds(1);
  while (!condition()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
  }
  return true;
}

}  // namespace base::testing
