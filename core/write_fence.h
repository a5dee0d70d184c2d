// A check that a thread runs before every store write it makes while a
// ScopedWriteFence of it is alive. The engine's writers install one for the
// length of an operation: a writer whose process was paused past its lease
// looks whether its index is still its own before it stores anything more,
// and throws (so the write is never made) when it is not.
//
// Thread-safety: the fence is the calling thread's own; one thread's fence
// never runs for another thread's writes.
#ifndef NIVORA_CORE_WRITE_FENCE_H_
#define NIVORA_CORE_WRITE_FENCE_H_

#include <functional>

namespace nivora::internal {

class ScopedWriteFence {
 public:
  // Installs `check` on the calling thread until destruction (an outer
  // fence comes back then). `check` may throw to refuse the write; the
  // store writes it makes itself pass unchecked.
  explicit ScopedWriteFence(std::function<void()> check);
  ~ScopedWriteFence();
  ScopedWriteFence(const ScopedWriteFence&) = delete;
  ScopedWriteFence& operator=(const ScopedWriteFence&) = delete;

 private:
  std::function<void()> check_;
  ScopedWriteFence* outer_;
  bool running_ = false;

  friend void PassWriteFence();
};

// Runs the calling thread's fence, if one is installed and not running
// already; lets its exception through. Called by every store write.
void PassWriteFence();

}  // namespace nivora::internal

#endif  // NIVORA_CORE_WRITE_FENCE_H_
