// How a forked child of a process that had opened a RocksDB database ends:
// without RocksDB's exit-time teardown.
//
// RocksDB keeps process-wide objects whose destructors run at exit and wait
// for its background threads: the timer of its periodic tasks destroys the
// condition variable its thread waits on, and the default environment joins
// its thread pools. A fork copies none of those threads, so a child that
// ends through exit() (sys.exit in Python, the end of a script) would wait
// there for ever.
//
// EndChildrenBeforeRocksDBTeardown() registers, once per process, an exit
// handler that runs before that teardown (exit handlers run in the reverse
// order of their registration); it must be called after the first database
// of the process is open, which made those objects. The handler does
// nothing in the process that registered it. In any process forked from it
// later, it flushes the C and C++ standard streams and ends the process at
// once with the status given to exit(), as _exit does: RocksDB's teardown,
// and every exit handler and static destructor registered before the
// handler, do not run there.
//
// Thread safety: may be called from any thread.
#ifndef NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_EXIT_H_
#define NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_EXIT_H_

namespace nivora_encrypted_index::internal::backing_store {

void EndChildrenBeforeRocksDBTeardown();

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_CHILD_EXIT_H_
