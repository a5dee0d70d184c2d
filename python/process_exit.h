// How the process ends while threads are still inside native calls.
//
// A script may return while daemon threads are inside a call: a training in
// the BLAS's matrix products, an upsert or a query on a store. exit() then
// runs the destructors of every loaded library and the C++ static
// destructors of this module (the BLAS's thread buffers, RocksDB's
// environment, the caches, registries and logger) under those threads,
// which crash on what was freed. So each native call is counted while it
// runs (NativeCallScope), and an exit() that finds a call of another thread
// still running ends the process at once with its status, as _exit does:
// the C and C++ standard streams are flushed, and no exit handler or static
// destructor registered before the check runs. Such a call ends as one of a
// killed process does. An exit() with no call running goes on as always.
//
// The check is registered at the module's first import and again at the
// very end of Python's finalisation (Py_AtExit), so that it comes before
// everything libraries and this module registered for exit() by then
// (exit handlers run in the reverse order of their registration).
//
// Thread safety: any thread may make a NativeCallScope. A forked child
// counts only the calls of its own thread.
#ifndef NIVORA_PYTHON_PROCESS_EXIT_H_
#define NIVORA_PYTHON_PROCESS_EXIT_H_

namespace nivora::python {

// Counts one native call of this thread while it lives. Made while the
// thread holds the GIL, before it releases it, so that no call starts
// uncounted once the interpreter has ended (no thread takes the GIL then);
// let go before the GIL is taken back, which a thread may never get (the
// interpreter ends it there during finalisation).
class NativeCallScope {
 public:
  NativeCallScope() noexcept;
  ~NativeCallScope();
  NativeCallScope(const NativeCallScope&) = delete;
  NativeCallScope& operator=(const NativeCallScope&) = delete;
};

// Registers the exit-time check (once per process); called at import.
void EndAtExitWhileCallsRun();

// The native calls running now, on all threads (for the module's tests).
long NativeCallsRunning();

}  // namespace nivora::python

#endif  // NIVORA_PYTHON_PROCESS_EXIT_H_
