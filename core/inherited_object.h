// The refusal of an object a forked child inherited from its parent.
//
// A fork copies only the thread that calls it. A lock another thread of the
// parent held at that moment stays held in the child for good, and what it
// guards (an index's state, a cache, a store connection) may be half
// changed. So a Client and an index note the process that made them, and
// every operation on them starts with RefuseIfInherited, before it takes
// any lock or reaches a store: in a child it throws instead of waiting for
// ever or reading what a parent's thread left half done. Letting such an
// object go in the child stays allowed (see python/native_call.h).
//
// Thread safety: any thread may call it.
#ifndef NIVORA_CORE_INHERITED_OBJECT_H_
#define NIVORA_CORE_INHERITED_OBJECT_H_

#include <sys/types.h>

#include "core/process_id.h"

namespace nivora {

// Throws std::runtime_error "This <kind> was opened in another process (pid
// <made_in>) before this one was forked from it, and cannot be used here;
// make a new Client in this process".
[[noreturn]] void ThrowInherited(const char* kind, pid_t made_in);

// Returns when the caller runs in made_in (the process that made the
// object, kind "Client" or "index"), and throws as ThrowInherited otherwise.
inline void RefuseIfInherited(const char* kind, pid_t made_in) {
  if (made_in != CurrentProcessId()) ThrowInherited(kind, made_in);
}

}  // namespace nivora

#endif  // NIVORA_CORE_INHERITED_OBJECT_H_
