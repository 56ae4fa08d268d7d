#pragma once
// A one-way flag that threads can wait on, for test servers whose handlers must stall until the
// test lets them go. Waits are bounded so that a broken test cannot hang.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kolvo::testing {

class Flag {
 public:
  // Notifies under the lock: a waiter that wakes may destroy the flag at once, so the broadcast
  // must be over before it can take the lock and return.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace kolvo::testing
