// on_exit (a GNU extension) rather than atexit: the handler needs the exit
// status to end the child with it.
#include "backing_store/external/rocksdb/rocksdb_child_exit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "core/process_id.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

void EndIfForked(int status, void* registered_by) {
  if (reinterpret_cast<intptr_t>(registered_by) == nivora::CurrentProcessId()) return;
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void EndChildrenBeforeRocksDBTeardown() {
  // Static: a child inherits the registration along with the handler.
  static const bool registered = [] {
    const intptr_t self = nivora::CurrentProcessId();
    return on_exit(&EndIfForked, reinterpret_cast<void*>(self)) == 0;
  }();
  static_cast<void>(registered);
}

}  // namespace nivora_encrypted_index::internal::backing_store
