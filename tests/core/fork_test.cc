// A forked child: it knows its own process id, runs its parallel loops
// without the OpenMP threads the fork did not copy, and finds free every
// process-wide lock another thread held at the fork.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/fork_locks.h"
#include "core/logger.h"
#include "core/parallel_for.h"
#include "core/process_id.h"
#include "forked_child.h"

namespace nivora {
namespace {

using nivora::testing::EndProcessAfter;
using nivora::testing::InChild;

uint64_t SumOfIndices(size_t n) {
  std::atomic<uint64_t> sum{0};
  ParallelForStatic(n, 0, [&](size_t i) { sum += i; });
  ParallelForDynamic(n, [&](size_t i) { sum += i; });
  return sum + SumOverThreadChunks(n, [](size_t begin, size_t end) {
           uint64_t part = 0;
           for (size_t i = begin; i < end; ++i) part += i;
           return part;
         });
}

TEST(ForkTest, AChildOfAParentWithATeamRunsItsLoopsOnOneThread) {
  ScopedThreadCount threads(4);
  const size_t n = 10'000;
  const uint64_t expected = 3 * (n * (n - 1) / 2);
  ASSERT_EQ(SumOfIndices(n), expected);  // the parent starts its pool
  EXPECT_EQ(InChild([&] {
              // Without the one-thread rule the sum waits for ever.
              return SumOfIndices(n) == expected && CurrentProcessId() == getpid() &&
                     ThreadCount() == 1;
            }),
            0);
  EXPECT_EQ(CurrentProcessId(), getpid());
  EXPECT_EQ(ThreadCount(), 4);
}

template <typename Lock>
Lock& TestLock() {
  static Lock lock;
  return lock;
}

template <typename Lock>
class ForkLockTest : public ::testing::Test {};
using LockTypes = ::testing::Types<std::mutex, std::shared_mutex>;
TYPED_TEST_SUITE(ForkLockTest, LockTypes);

TYPED_TEST(ForkLockTest, ALockHeldByAnotherThreadAtTheForkIsFreeInTheChild) {
  TypeParam& lock = TestLock<TypeParam>();
  HoldAcrossForks<ForkLockRank::kLogger, &TestLock<TypeParam>>();
  HoldAcrossForks<ForkLockRank::kLogger, &TestLock<TypeParam>>();  // registered once
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard held(lock);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  while (!holding) std::this_thread::yield();
  // The fork waits for the holder; in the child the lock is free (shared
  // and exclusive), and the process-wide logger writes.
  EXPECT_EQ(InChild([&] {
              bool taken = lock.try_lock();
              if (taken) lock.unlock();
              if constexpr (std::is_same_v<TypeParam, std::shared_mutex>) {
                taken = taken && lock.try_lock_shared();
                if (taken) lock.unlock_shared();
              }
              GetDefaultLogger().error("logged in a forked child");
              return taken;
            }),
            0);
  holder.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

std::mutex& OuterLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& InnerLock() {
  static std::mutex lock;
  return lock;
}

// Two locks ranked as the cache registry's and a logger's. In a process of
// its own: a thread holds the outer lock and then takes the inner one while
// another thread forks. The outer lock is registered first, so an order of
// registration would have the fork take the inner lock first and wait for
// the outer one: both threads waiting for ever. Ends
// with status 0 when the fork returned and its child ended, 3 when the
// process hung.
[[noreturn]] void ForkBesideANestedHolder() {
  EndProcessAfter(std::chrono::seconds(10), 3);
  HoldAcrossForks<ForkLockRank::kCacheRegistry, &OuterLock>();
  HoldAcrossForks<ForkLockRank::kLogger, &InnerLock>();
  std::atomic<bool> holding{false};
  std::thread nested([&] {
    std::lock_guard outer(OuterLock());
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the fork starts
    std::lock_guard inner(InnerLock());
  });
  while (!holding) std::this_thread::yield();
  const int child = InChild([] {
    const bool free = OuterLock().try_lock() && InnerLock().try_lock();
    return free;
  }, std::chrono::seconds(5));
  nested.join();
  std::_Exit(child == 0 ? 0 : 4);
}

TEST(ForkLockOrderDeathTest, AForkWaitsForAThreadTakingTheLocksInTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ForkBesideANestedHolder(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nivora
