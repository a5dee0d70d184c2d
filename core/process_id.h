// The id of the process the library runs in, read without a system call.
//
// Objects that hold a resource of one process (a socket shared with a
// server, an open database, a thread) keep the id of the process that made
// them and compare it with CurrentProcessId() where they use the resource: a
// different id means they were inherited by a forked child, which must not
// touch what belongs to its parent.
//
// Thread safety: any thread may call it. A fork handler refreshes the id in
// the child before any of the child's code runs.
#ifndef NIVORA_CORE_PROCESS_ID_H_
#define NIVORA_CORE_PROCESS_ID_H_

#include <sys/types.h>

namespace nivora {

// getpid(), kept in an atomic and refreshed by a fork handler in the child.
pid_t CurrentProcessId();

}  // namespace nivora

#endif  // NIVORA_CORE_PROCESS_ID_H_
