#include "python/native_call.h"

#include <stdexcept>

namespace nivora::python {
namespace {

// Destroys `owned` under `lock` (when there is one); a failure while
// releasing native resources is dropped, as a destructor must not throw.
// `made_in`: the process that made the owner.
template <typename T>
void DestroyQuietly(std::unique_ptr<T>& owned, const ClientLock& lock, pid_t made_in) noexcept {
  // Counted from just after the GIL's release: closing a store is a
  // native call too.
  const NativeCallScope running;
  try {
    std::unique_lock<std::mutex> guard;
    if (lock && made_in != CurrentProcessId()) {
      // A forked child. A lock that is not free was held at the fork by a
      // thread of the parent, which is not here to give it back, in the
      // middle of a change to what it guards: the object is deliberately
      // leaked, untouched. (A thread of this process using another object
      // of the same client at this moment is taken for one too; leaking
      // then costs memory only.)
      guard = std::unique_lock<std::mutex>(*lock, std::try_to_lock);
      if (!guard.owns_lock()) {
        static_cast<void>(owned.release());
        return;
      }
    } else if (lock) {
      guard = std::unique_lock<std::mutex>(*lock);
    }
    owned.reset();
  } catch (...) {
  }
}

}  // namespace

// Python calls these with the GIL released (release_gil_before_calling_cpp_dtor).
ClientHandle::~ClientHandle() { DestroyQuietly(client, lock, process); }

IndexHandle::~IndexHandle() { DestroyQuietly(index, lock, process); }

std::unique_ptr<IndexConfig> IndexHandle::Config() const {
  auto config = CallNative(*this, [&] { return index->config(); });
  if (!config) throw std::runtime_error(kNotConnectedMessage);
  return config;
}

std::string IndexHandle::EmbeddingModelName() const {
  const auto config = Config();
  return config->embedding_model_.value_or(std::string());
}

}  // namespace nivora::python
