#include "libs/base/stop_scope.h"

namespace base {

void TaskGroup::Go(std::stop_token token, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([token = std::move(token), task = std::move(task)] { task(token); });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace base
