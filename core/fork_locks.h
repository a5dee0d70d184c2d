// Process-wide locks held across a fork.
//
// A fork copies only the thread that calls it; a lock another thread held at
// that moment would stay held in the child for ever, and what it guards could
// be half changed. HoldAcrossForks<Rank, Get>() registers the lock Get()
// returns (once, however often it is called): it is taken before every later
// fork and given back after it in the parent; the child, whose thread is not
// the one that took it as far as a reader-writer lock can tell, builds it
// afresh. So a child starts with it free and the data it guards whole.
// CarryAcrossForks registers handlers of the same kind for state that is
// more than one lock.
//
// Order. One fork handler takes every registered lock in the order of
// ForkLockRank below, first rank first (locks of one rank in the order they
// were registered), and gives them back in the reverse order. The rank is
// given where the lock is declared, so the order is the same in every
// process, whichever lock it happened to use first.
//
// The rule: a thread that holds a lock of one rank takes only locks of later
// ranks, never one of its own rank or an earlier one; then the fork handler,
// which takes them in rank order, cannot wait in a circle with it. Keep the
// span short all the same: where a lock can be let go before a log line is
// written (the loggers rank last), let it go first, so that a fork never
// waits on output another thread holds a lock across.
//
// Only for locks that live until process exit (static storage).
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

// Every lock held across forks, in the order a fork takes them.
enum class ForkLockRank : int {
  // The process-wide THREADSAFEMEMORY tables (backing_store/
  // thread_safe_memory_keystore.cc). Their handler also waits for the calls
  // inside an index to end, and those may take any lock below: first.
  kMemoryStoreTables,
  // The RAM cache registry (backing_store/cache_registry.cc).
  kCacheRegistry,
  // The writer's lock of the encrypted quantizer cache (api/).
  kQuantizerCache,
  // The telemetry UUID generator (telemetry/telemetry_uuid.cc).
  kTelemetryUuid,
  // The slots naming the current loggers (core/logger.cc).
  kLoggerSlot,
  // The process-wide loggers (core/logger.cc): last, so a line may be logged
  // under any lock above.
  kLogger,
};

// What a fork does for one registered lock or state: prepare before it (in
// rank order), parent after it in the parent and child in the child (both in
// the reverse order).
struct ForkHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

// Registers handlers for every later fork, at `rank`. Thread-safe, and
// never waits for a lock, so it may be called with any lock held. Aborts
// past a fixed number of registrations (far more than the library makes).
void CarryAcrossForks(ForkLockRank rank, const ForkHandlers& handlers);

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
// constructible lockable (std::mutex, std::shared_mutex) of rank Rank.
template <ForkLockRank Rank, auto Get>
void HoldAcrossForks() {
  static const bool registered = [] {
    CarryAcrossForks(Rank, {[] { Get().lock(); }, [] { Get().unlock(); },
                            [] { RenewInChild(Get()); }});
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace nivora

#endif  // NIVORA_CORE_FORK_LOCKS_H_
