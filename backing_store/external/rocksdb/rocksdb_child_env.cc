/*
 * Runs RocksDB's background jobs on thread pools of its own, one per priority, while every other
 * environment call goes to the default environment. Schedule queues a job on its priority's pool,
 * and the thread-count calls resize that same pool. The destructor waits for the queued jobs and
 * joins every thread.
 */
#include "backing_store/external/rocksdb/rocksdb_child_env.h"

#include <algorithm>

namespace nivora_encrypted_index::internal::backing_store {

// Each pool starts with one thread, as the default environment's do; opening
// a database asks for more (IncBackgroundThreadsIfNeeded).
ChildEnv::ChildEnv() : rocksdb::EnvWrapper(rocksdb::Env::Default()) {
  for (auto& pool : pools_) pool.reset(rocksdb::NewThreadPool(1));
}

ChildEnv::~ChildEnv() { WaitForJoin(); }

rocksdb::ThreadPool& ChildEnv::Pool(Priority pri) const {
  // A priority outside the pools' range goes to the nearest pool, so a value of TOTAL lands on the
  // last pool instead of indexing past the array.
  const int at = std::clamp(static_cast<int>(pri), 0, static_cast<int>(Priority::TOTAL) - 1);
  return *pools_[static_cast<size_t>(at)];
}

void ChildEnv::Schedule(void (*function)(void* arg), void* arg, Priority pri, void*,
                        void (*)(void*)) {
  // The tag and unschedule callback are dropped; the lambda captures function and arg so a pool
  // thread can call them later.
  Pool(pri).SubmitJob([function, arg] { function(arg); });
}

int ChildEnv::UnSchedule(void*, Priority) { return 0; }

void ChildEnv::WaitForJoin() {
  for (auto& pool : pools_) pool->WaitForJobsAndJoinAllThreads();
}

unsigned int ChildEnv::GetThreadPoolQueueLen(Priority pri) const {
  return Pool(pri).GetQueueLen();
}

void ChildEnv::SetBackgroundThreads(int number, Priority pri) {
  Pool(pri).SetBackgroundThreads(number);
}

int ChildEnv::GetBackgroundThreads(Priority pri) { return Pool(pri).GetBackgroundThreads(); }

void ChildEnv::IncBackgroundThreadsIfNeeded(int number, Priority pri) {
  rocksdb::ThreadPool& pool = Pool(pri);
  // Only ever grows the pool: asking for 2 threads when it has 4 leaves it at 4.
  if (pool.GetBackgroundThreads() < number) pool.SetBackgroundThreads(number);
}

}  // namespace nivora_encrypted_index::internal::backing_store
