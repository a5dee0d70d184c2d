// Process-wide locks held across a fork.
//
// A fork copies only the thread that calls it; a lock another thread held at
// that moment would stay held in the child for ever, and what it guards could
// be half changed. HoldAcrossForks<Get>() registers the lock Get() returns
// (once, however often it is called): it is taken before every later fork and
// given back after it in the parent; the child, whose thread is not the one
// that took it as far as a reader-writer lock can tell, builds it afresh. So
// a child starts with it free and the data it guards whole.
//
// Only for locks that live until process exit (static storage), and only for
// innermost ones: a thread that holds one never waits for another lock, so
// the fork handler, which takes them one after the other, cannot wait in a
// circle with it.
#ifndef NIVORA_CORE_FORK_LOCKS_H_
#define NIVORA_CORE_FORK_LOCKS_H_

#include <pthread.h>

#include <memory>

#if defined(__SANITIZE_THREAD__)
#define NIVORA_FORK_LOCKS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIVORA_FORK_LOCKS_TSAN 1
#endif
#endif
#ifdef NIVORA_FORK_LOCKS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace nivora {

// In a forked child: builds afresh, free, a lock (std::mutex,
// std::shared_mutex) that the forking thread took exclusively before the
// fork. ThreadSanitizer sees no unlock in a rebuild and is told of one.
template <typename Lock>
void RenewInChild(Lock& lock) {
#ifdef NIVORA_FORK_LOCKS_TSAN
  __tsan_mutex_pre_unlock(&lock, 0);
  __tsan_mutex_post_unlock(&lock, 0);
#endif
  std::construct_at(&lock);
}

// Get: a function without arguments returning a reference to a default-
// constructible lockable (std::mutex, std::shared_mutex).
template <auto Get>
void HoldAcrossForks() {
  static const bool registered = [] {
    pthread_atfork([] { Get().lock(); }, [] { Get().unlock(); },
                   [] { RenewInChild(Get()); });
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace nivora

#endif  // NIVORA_CORE_FORK_LOCKS_H_
