// The process-wide RAM caches: one SharedCache per storage location (its
// location code and StorageIdentity) and store kind, attached to keystores by
// Keystore::EnableCache. A cache, once made, is never destroyed before
// process exit, so the cache pointers keystores hold stay valid until then.
// In a forked child, a cache made before the fork is replaced in the table
// by one of the child's own and left to the keystores the child inherited.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "backing_store/keystore.h"
#include "backing_store/shared_cache.h"
#include "backing_store/thread_safe_memory_keystore.h"
#include "core/fork_locks.h"
#include "core/process_id.h"
#include "core/test_points.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// Location code, storage identity, BackingStoreType code.
using CacheKey = std::tuple<int32_t, std::string, int32_t>;

struct RegisteredCache {
  std::unique_ptr<SharedCache> cache;
  pid_t process;  // the process that made it
};

// Held across forks. Nothing else is locked under it, nor logged: a new
// cache's INFO line is written once it is let go.
std::mutex cache_registry_mutex;
// Guarded by cache_registry_mutex.
std::map<CacheKey, RegisteredCache> cache_registry;

std::mutex& RegistryMutex() { return cache_registry_mutex; }

// The cache of `key` for this process, made (and `made` set) when there is
// none. cache_registry_mutex held; logs nothing.
SharedCache* FindOrMake(CacheKey key, BackingStoreType type, bool& made) {
  auto it = cache_registry.find(key);
  const pid_t self = nivora::CurrentProcessId();
  if (it != cache_registry.end() && it->second.process != self) {
    // Made before a fork: a fill or a write of the parent may have held its
    // locks then, for good, and left its tables half changed. Deliberately
    // leaked: inherited keystores still point at it.
    static_cast<void>(it->second.cache.release());
    cache_registry.erase(it);
    it = cache_registry.end();
  }
  if (it == cache_registry.end()) {
    nivora::internal::ReachTestPoint("cache-registry-building");
    // Built before it is registered: a failed construction leaves no entry.
    auto cache = std::make_unique<SharedCache>(
        ThreadSafeMemoryKeystore::NewPrivate(type, ThreadSafeMemoryKeystore::Announce::kByCaller));
    it = cache_registry.emplace(std::move(key), RegisteredCache{std::move(cache), self}).first;
    made = true;
  }
  return it->second.cache.get();
}

}  // namespace

void Keystore::EnableCache() {
  const nivora::Location location = GetLocation();
  // An in-process store is its own RAM copy.
  if (location == nivora::Location::THREADSAFEMEMORY || location == nivora::Location::MEMORY) {
    return;
  }
  const BackingStoreType type = GetBackingStoreType();
  CacheKey key{static_cast<int32_t>(location), StorageIdentity(), static_cast<int32_t>(type)};
  nivora::HoldAcrossForks<nivora::ForkLockRank::kCacheRegistry, &RegistryMutex>();
  bool made = false;
  {
    std::lock_guard lock(cache_registry_mutex);
    cache_.store(FindOrMake(std::move(key), type, made));
  }
  if (made) ThreadSafeMemoryKeystore::AnnounceConstruction();
}

}  // namespace nivora_encrypted_index::internal::backing_store
