// on_exit (a GNU extension) rather than atexit: the check needs the exit
// status to end the process with it.
#include "python/process_exit.h"

#include <Python.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace nivora::python {
namespace {

// Native calls running in this process, all threads together.
std::atomic<long>& CallsRunning() {
  static std::atomic<long> calls{0};
  return calls;
}

// Of those, the calls of this thread.
thread_local long calls_of_this_thread = 0;

void EndIfCallsRun(int status, void* /*unused*/) {
  if (CallsRunning().load() - calls_of_this_thread <= 0) return;
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(status);
}

void RegisterCheck() { static_cast<void>(on_exit(&EndIfCallsRun, nullptr)); }

// A fork copies only its own thread: the calls of the others are not
// running in the child.
void ForgetOtherThreadsCalls() { CallsRunning().store(calls_of_this_thread); }

}  // namespace

NativeCallScope::NativeCallScope() noexcept {
  ++calls_of_this_thread;
  CallsRunning().fetch_add(1);
}

NativeCallScope::~NativeCallScope() {
  CallsRunning().fetch_sub(1);
  --calls_of_this_thread;
}

long NativeCallsRunning() { return CallsRunning().load(); }

void EndAtExitWhileCallsRun() {
  static const bool registered = [] {
    // Now, for an exit() that no finalisation precedes; and after
    // finalisation, to come before all registered until then.
    RegisterCheck();
    static_cast<void>(Py_AtExit(&RegisterCheck));
    pthread_atfork(nullptr, nullptr, &ForgetOtherThreadsCalls);
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace nivora::python
