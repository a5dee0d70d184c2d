// The one fork handler of every lock held across forks. Registrations go
// into a fixed table without a lock (a registering thread may hold ranked
// locks, and a forking thread holds them all); each fork remembers, on its
// own thread, which entries it took, so that it gives back exactly those
// even when another is registered meanwhile.
#include "core/fork_locks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace nivora {
namespace {

constexpr size_t kCapacity = 64;  // bits of a Taken mask
using Taken = uint64_t;           // bit i: entry i was prepared by this fork

struct Entry {
  ForkLockRank rank = ForkLockRank::kMemoryStoreTables;
  ForkHandlers handlers{};
  std::atomic<bool> ready{false};  // rank and handlers written
};

constinit std::array<Entry, kCapacity> entries;
constinit std::atomic<size_t> reserved{0};

// What the fork on this thread prepared; the child's thread is its copy.
thread_local Taken taken = 0;

constexpr int kRanks = static_cast<int>(ForkLockRank::kLogger) + 1;

bool Has(Taken mask, size_t i) { return (mask >> i) & 1u; }

void Prepare() {
  Taken mask = 0;
  const size_t used = std::min(reserved.load(std::memory_order_acquire), kCapacity);
  for (size_t i = 0; i < used; ++i) {
    if (entries[i].ready.load(std::memory_order_acquire)) mask |= Taken{1} << i;
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    for (size_t i = 0; i < kCapacity; ++i) {
      if (Has(mask, i) && static_cast<int>(entries[i].rank) == rank) entries[i].handlers.prepare();
    }
  }
  taken = mask;
}

// Runs `which` of every taken entry, in the reverse of the prepare order.
template <void (*ForkHandlers::*which)()>
void Unwind() {
  const Taken mask = taken;
  for (int rank = kRanks - 1; rank >= 0; --rank) {
    for (size_t i = kCapacity; i-- > 0;) {
      if (Has(mask, i) && static_cast<int>(entries[i].rank) == rank) (entries[i].handlers.*which)();
    }
  }
  taken = 0;
}

}  // namespace

void CarryAcrossForks(ForkLockRank rank, const ForkHandlers& handlers) {
  // Registered before the first entry is, hence before any ranked lock is
  // ever held.
  static const bool installed = [] {
    pthread_atfork(&Prepare, &Unwind<&ForkHandlers::parent>, &Unwind<&ForkHandlers::child>);
    return true;
  }();
  static_cast<void>(installed);
  const size_t i = reserved.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kCapacity) {
    static constexpr char kFull[] = "nivora: too many locks held across forks\n";
    static_cast<void>(write(STDERR_FILENO, kFull, sizeof(kFull) - 1));
    std::abort();
  }
  entries[i].rank = rank;
  entries[i].handlers = handlers;
  entries[i].ready.store(true, std::memory_order_release);
}

}  // namespace nivora
