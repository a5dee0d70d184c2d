// The id is cached because it is compared on every call into a store; the
// handler registered with pthread_atfork keeps the cache true in a child.
#include "core/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace nivora {
namespace {

std::atomic<pid_t>& CachedId() {
  static std::atomic<pid_t> id{0};
  return id;
}

void RefreshId() { CachedId().store(getpid(), std::memory_order_relaxed); }

struct ForkHandler {
  ForkHandler() {
    RefreshId();
    pthread_atfork(nullptr, nullptr, &RefreshId);
  }
};

}  // namespace

pid_t CurrentProcessId() {
  static const ForkHandler registered;
  return CachedId().load(std::memory_order_relaxed);
}

}  // namespace nivora
