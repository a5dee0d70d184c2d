// The RocksDB environment of a forked child. RocksDB's default environment
// keeps one process-wide pool of background threads (flushes, compactions),
// started by the first database a process opens; a fork copies none of those
// threads, so a database opened in the child would queue its flushes for
// threads that never come. ChildEnv is the default environment with pools of
// its own, started in the process that makes it: files, clocks and
// everything else stay the default environment's.
//
// Made only in a forked child whose parent had opened a database; a process
// that never forks uses the default environment. Thread safety: as any
// rocksdb::Env. Must outlive every database opened with it.
#ifndef NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_ENV_H_
#define NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_ENV_H_

#include <array>
#include <memory>

#include <rocksdb/env.h>
#include <rocksdb/threadpool.h>

namespace nivora_encrypted_index::internal::backing_store {

class ChildEnv : public rocksdb::EnvWrapper {
 public:
  ChildEnv();
  // Waits for the queued jobs and joins every thread.
  ~ChildEnv() override;

  static const char* kClassName() { return "NivoraChildEnv"; }
  const char* Name() const override { return kClassName(); }

  void Schedule(void (*function)(void* arg), void* arg, Priority pri, void* tag,
                void (*unschedule)(void* arg)) override;
  // A queued job cannot be taken back: it runs (RocksDB then finds nothing
  // to do and counts it done).
  int UnSchedule(void* tag, Priority pri) override;
  void WaitForJoin() override;
  unsigned int GetThreadPoolQueueLen(Priority pri) const override;
  void SetBackgroundThreads(int number, Priority pri) override;
  int GetBackgroundThreads(Priority pri) override;
  void IncBackgroundThreadsIfNeeded(int number, Priority pri) override;

 private:
  rocksdb::ThreadPool& Pool(Priority pri) const;

  std::array<std::unique_ptr<rocksdb::ThreadPool>, rocksdb::Env::Priority::TOTAL> pools_;
};

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_ENV_H_
