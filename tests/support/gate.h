// A gate between threads of a test: one side opens it as an event happens (a request arrived, a
// job may go on), the other waits until it has been opened often enough. The wait is bounded:
// when its deadline passes the test fails (the deadline only catches a hang, it never decides an
// outcome), and the waiter gets false so that it can stop early.
//
//   test::Gate write_started, let_write_go;
//   context->write_file = [&](const auto& path, std::string_view bytes) {
//     write_started.open();
//     (void)let_write_go.wait();
//     write_file_bytes(path, bytes);
//   };
//   ... start the job ...
//   ASSERT_TRUE(write_started.wait());
//   ... the job is inside its write ...
//   let_write_go.open();
//
// Every member may be called from any thread. A gate must outlive every thread that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace norta::test {

class Gate {
 public:
  // Long enough that only a hang reaches it, even under sanitizers and wine.
  static constexpr std::chrono::seconds DEADLINE{60};

  explicit Gate(std::string name = "gate", std::chrono::milliseconds deadline = DEADLINE)
      : name_(std::move(name)), deadline_(deadline) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Counts one opening and wakes the waiters.
  void open();
  // Waits until the gate has been opened `times` times in all. On the deadline: a test failure
  // naming the gate, and false.
  [[nodiscard]] bool wait(std::size_t times = 1);
  // How often the gate has been opened so far.
  std::size_t opened() const;

 private:
  const std::string name_;
  const std::chrono::milliseconds deadline_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t opened_ = 0;
};

// For a state no event announces (a folder appearing on disk): checks `holds` every 10 ms until it
// is true, bounded by Gate::DEADLINE like a gate's wait. On the deadline: a test failure naming
// `what`, and false.
[[nodiscard]] bool wait_until(const std::function<bool()>& holds, std::string_view what);

}  // namespace norta::test
