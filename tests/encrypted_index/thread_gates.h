// What the engine tests that step threads against each other share: a gate
// one thread opens once and another waits for (bounded), and the action run
// at the engine's test points (the handler is one function for the
// process, so the action is one too).
#ifndef NIVORA_TESTS_ENCRYPTED_INDEX_THREAD_GATES_H_
#define NIVORA_TESTS_ENCRYPTED_INDEX_THREAD_GATES_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace nivora_test {

// Opened once by one thread, waited for by another (for kBound at most).
class Gate {
 public:
  static constexpr std::chrono::seconds kBound{10};

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // False when it was not opened within kBound.
  bool Wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The action AtPoint runs (install AtPoint with SetTestPointHandler).
inline std::function<void(const char*)>& PointAction() {
  static std::function<void(const char*)> action;
  return action;
}

inline void AtPoint(const char* point) {
  if (PointAction()) PointAction()(point);
}

}  // namespace nivora_test

#endif  // NIVORA_TESTS_ENCRYPTED_INDEX_THREAD_GATES_H_
