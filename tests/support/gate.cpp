/*
 * Counts openings under a mutex and lets waiters sleep until the count is high enough. The count
 * never falls, so a wait that comes after the opening returns at once, and wait(2) after one
 * opening needs just one more.
 */
#include "support/gate.h"

#include <gtest/gtest.h>

#include <thread>

namespace norta::test {

void Gate::open() {
  // Notified under the lock: a waiter that returns may destroy the gate at once.
  std::lock_guard lock(mutex_);
  ++opened_;
  changed_.notify_all();
}

bool Gate::wait(std::size_t times) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, deadline_, [&] { return opened_ >= times; })) return true;
  ADD_FAILURE() << "the " << name_ << " was opened " << opened_ << " of " << times
                << " times within " << deadline_.count() << " ms";
  return false;
}

std::size_t Gate::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool wait_until(const std::function<bool()>& holds, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + Gate::DEADLINE;
  // The state is checked before the clock, so one that already holds passes without a sleep.
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << what << ": not so within " << Gate::DEADLINE.count() << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norta::test
