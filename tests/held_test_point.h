// HeldTestPoint holds the thread that reaches a named test point
// (core/test_points.h) there until the test releases it, or for at most two
// minutes. One hold at a time in a process: it installs the process-wide
// handler for its lifetime.
#ifndef NIVORA_TESTS_HELD_TEST_POINT_H_
#define NIVORA_TESTS_HELD_TEST_POINT_H_

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "core/test_points.h"

namespace nivora::testing {

class HeldTestPoint {
 public:
  explicit HeldTestPoint(const char* point) {
    point_ = point;
    reached_ = false;
    released_ = false;
    internal::SetTestPointHandler(&Hold);
  }
  ~HeldTestPoint() {
    internal::SetTestPointHandler(nullptr);
    Release();
  }
  HeldTestPoint(const HeldTestPoint&) = delete;
  HeldTestPoint& operator=(const HeldTestPoint&) = delete;

  // Whether a thread reached the point since the hold began.
  bool reached() const { return reached_; }
  // Waits (yielding) until a thread reached the point.
  void AwaitReached() const {
    while (!reached_) std::this_thread::yield();
  }
  // Lets the held thread, and every later one, go on.
  void Release() { released_ = true; }

 private:
  static void Hold(const char* point) {
    if (std::string_view(point) != point_.load()) return;
    reached_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!released_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static inline std::atomic<const char*> point_{""};
  static inline std::atomic<bool> reached_{false};
  static inline std::atomic<bool> released_{false};
};

}  // namespace nivora::testing

#endif  // NIVORA_TESTS_HELD_TEST_POINT_H_
