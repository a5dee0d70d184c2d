// The cache layer of Keystore: write-through to the shared RAM cache and
// reads from it once an index is loaded (the fill itself is SharedCache's).
#include "backing_store/keystore.h"

#include <stdexcept>

#include "backing_store/shared_cache.h"
#include "core/test_points.h"
#include "core/write_fence.h"

namespace nivora_encrypted_index {

// The switch has no default, so an int cast outside 0 to 5 falls through to the throw below.
std::string BackingStoreTypeToString(BackingStoreType type) {
  switch (type) {
    case BackingStoreType::INDEX: return "index";
    case BackingStoreType::CONFIG: return "config";
    case BackingStoreType::CONTENTS: return "contents";
    case BackingStoreType::VECTORS: return "vectors";
    case BackingStoreType::METADATA: return "metadata";
    case BackingStoreType::ID: return "id";
  }
  throw std::runtime_error("Unknown BackingStoreType");
}

}  // namespace nivora_encrypted_index

namespace nivora_encrypted_index::internal::backing_store {

Keystore::~Keystore() = default;

// The text set by CreateKeystore, or empty for a keystore made any other way.
std::string Keystore::StorageIdentity() const { return storage_identity_; }

void Keystore::CheckIndexName(const std::string& /*index_name*/) {}

// The pointer is loaded once, so a concurrent DisableCache cannot turn it null between the test
// and its use.
Keystore* Keystore::LoadedCacheFor(const uint64_t& index) const {
  SharedCache* cache = cache_.load();
  return cache != nullptr && cache->IsLoaded(index) ? &cache->store() : nullptr;
}

// When write() throws, the store may still have applied it, so the index's cached copy is cleared
// before the same exception is rethrown. The next reader then refills from the store instead of
// reading values the store may no longer match. Returns whatever write() returns.
template <typename Write>
auto Keystore::WriteToStore(const uint64_t& index, Write&& write) -> decltype(write()) {
  nivora::internal::PassWriteFence();
  try {
    return write();
  } catch (...) {
    ClearCacheForIndex(index);
    throw;
  }
}

// The cache pointer is loaded again after the store write, so a cache detached during the write is
// not written. A throwing store write never reaches the cache.
void Keystore::BatchPushItems(const uint64_t& index, const std::vector<uint64_t>& keys,
                              const nivora::Array2D<unsigned char>& values) {
  WriteToStore(index, [&] { BatchPushItemsImpl(index, keys, values); });
  if (SharedCache* cache = cache_.load()) {
    cache->WriteThrough(index, keys,
                        [&](Keystore& store) { store.BatchPushItemsImpl(index, keys, values); });
  }
}

void Keystore::BatchPushVariable(const uint64_t& index, const std::vector<uint64_t>& keys,
                                 const std::vector<std::vector<uint8_t>>& values) {
  WriteToStore(index, [&] { BatchPushVariableImpl(index, keys, values); });
  if (SharedCache* cache = cache_.load()) {
    cache->WriteThrough(index, keys,
                        [&](Keystore& store) { store.BatchPushVariableImpl(index, keys, values); });
  }
}

void Keystore::BatchDeleteItems(const uint64_t& index, const std::vector<uint64_t>& keys) {
  WriteToStore(index, [&] { BatchDeleteItemsImpl(index, keys); });
  if (SharedCache* cache = cache_.load()) {
    cache->WriteThrough(index, keys,
                        [&](Keystore& store) { store.BatchDeleteItemsImpl(index, keys); });
  }
}

// Only the keys whose compare succeeded in the store go to the cache, as plain pushes. For
// example, keys {5, 7} with result {true, false} write only 5's value through. The cache is never
// compared: it follows the store's verdict.
std::vector<bool> Keystore::CompareAndSetItems(const uint64_t& index,
                                               const std::vector<uint64_t>& keys,
                                               const std::vector<std::vector<uint8_t>>& expected,
                                               const std::vector<std::vector<uint8_t>>& values) {
  SharedCache* cache = cache_.load();
  if (cache == nullptr) {
    return WriteToStore(index, [&] { return CompareAndSetItemsImpl(index, keys, expected, values); });
  }
  // Another thread's compare-and-set of these keys is done in the cache
  // too before this one reaches the store.
  SharedCache::KeyOrder order(*cache, index, keys);
  std::vector<bool> stored =
      WriteToStore(index, [&] { return CompareAndSetItemsImpl(index, keys, expected, values); });
  nivora::internal::ReachTestPoint("compare-and-set-stored");
  std::vector<uint64_t> written_keys;
  std::vector<std::vector<uint8_t>> written;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!stored[i]) continue;
    written_keys.push_back(keys[i]);
    written.push_back(values[i]);
  }
  // When nothing was stored, the cache is left alone; the key order is still released on return.
  if (written_keys.empty()) return stored;
  cache->WriteThrough(index, written_keys, [&](Keystore& store) {
    store.BatchPushVariableImpl(index, written_keys, written);
  });
  return stored;
}

bool Keystore::PushMap(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                       size_t size, const uint64_t& version_key,
                       const uint64_t& expected_version) {
  // The cache only ever follows the store, never runs ahead of it.
  const bool stored = WriteToStore(
      index, [&] { return PushMapImpl(index, map_key, data, size, version_key, expected_version); });
  // The cache repeats the push with the same expected_version. If the cache's version differs it
  // rejects the push, and its answer is not used.
  SharedCache* cache = cache_.load();
  if (stored && cache != nullptr) {
    cache->WriteThrough(index, {map_key, version_key}, [&](Keystore& store) {
      store.PushMapImpl(index, map_key, data, size, version_key, expected_version);
    });
  }
  return stored;
}

// Set on the cache's store too, so reads served from the cache cut rows of the same width. Not a
// store write: no fence and no cache clearing.
void Keystore::SetValueSize(const uint64_t& index, size_t value_size) {
  SetValueSizeImpl(index, value_size);
  if (SharedCache* cache = cache_.load()) cache->store().SetValueSizeImpl(index, value_size);
}

// Only this keystore's setting is read, never the cache's.
size_t Keystore::GetValueSize(const uint64_t& index) const { return GetValueSizeImpl(index); }

// Whether to use the cache is decided per call, so a ClearCacheForIndex between two calls moves
// the second one to the store.
nivora::Array2D<unsigned char> Keystore::BatchGetItems(const uint64_t& index,
                                                       const std::vector<uint64_t>& keys) {
  if (Keystore* cache = LoadedCacheFor(index)) return cache->BatchGetItemsImpl(index, keys);
  return BatchGetItemsImpl(index, keys);
}

std::vector<std::vector<uint8_t>> Keystore::BatchGetVariable(const uint64_t& index,
                                                             const std::vector<uint64_t>& keys) {
  if (Keystore* cache = LoadedCacheFor(index)) return cache->BatchGetVariableImpl(index, keys);
  return BatchGetVariableImpl(index, keys);
}

bool Keystore::VisitItems(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const ItemVisitor& visit) {
  if (Keystore* cache = LoadedCacheFor(index)) return cache->VisitItemsImpl(index, keys, visit);
  return VisitItemsImpl(index, keys, visit);
}

// False tells VisitItems' caller to read through BatchGetItems instead.
bool Keystore::VisitItemsImpl(const uint64_t& /*index*/, const std::vector<uint64_t>& /*keys*/,
                              const ItemVisitor& /*visit*/) {
  return false;
}

VersionedMap Keystore::GetMap(const uint64_t& index, const uint64_t& map_key,
                              const uint64_t& version_key) {
  if (Keystore* cache = LoadedCacheFor(index)) {
    VersionedMap cached = cache->GetMapImpl(index, map_key, version_key);
    // An empty cached map means the cache has not been offered the map yet, so the read falls
    // through to the store.
    if (!cached.map.empty()) return cached;
  }
  return GetMapImpl(index, map_key, version_key);
}

// Not wrapped in WriteToStore: the cache is cleared only after DeleteIndexImpl returns normally.
void Keystore::DeleteIndex(const uint64_t& index) {
  nivora::internal::PassWriteFence();
  DeleteIndexImpl(index);
  ClearCacheForIndex(index);
}

void Keystore::ClearCacheForIndex(const uint64_t& index) {
  if (SharedCache* cache = cache_.load()) cache->Clear(index);
}

// Only detaches; the cache keeps its data and loaded marks for other keystores.
void Keystore::DisableCache() { cache_.store(nullptr); }

bool Keystore::IsCacheEnabled() const { return cache_.load() != nullptr; }

bool Keystore::IsCacheLoaded(const uint64_t& index) const {
  return LoadedCacheFor(index) != nullptr;
}

// Returned whether or not any index is loaded in it.
Keystore* Keystore::GetCache() const {
  SharedCache* cache = cache_.load();
  return cache == nullptr ? nullptr : &cache->store();
}

void Keystore::EagerLoadCache(const uint64_t& index) {
  if (SharedCache* cache = cache_.load()) cache->Fill(*this, index);
}

bool Keystore::IsCacheCurrent(const uint64_t& index, const CacheMark& mark) const {
  SharedCache* cache = cache_.load();
  return cache != nullptr && cache->IsCurrent(index, mark);
}

void Keystore::RefillCache(const uint64_t& index, const CacheMark& mark) {
  if (SharedCache* cache = cache_.load()) cache->Refill(*this, index, mark);
}

std::optional<CacheMark> Keystore::CacheMarkOf(const uint64_t& index) const {
  SharedCache* cache = cache_.load();
  if (cache == nullptr) return std::nullopt;
  return cache->MarkOf(index);
}

bool Keystore::PatchCache(const uint64_t& index, const CacheMark& from, const CacheMark& to,
                          const std::vector<uint64_t>& keys) {
  SharedCache* cache = cache_.load();
  return cache != nullptr && cache->Patch(*this, index, from, to, keys);
}

void Keystore::AdvanceCacheMark(const uint64_t& index, const CacheMark& from,
                                const CacheMark& to) {
  if (SharedCache* cache = cache_.load()) cache->AdvanceMark(index, from, to);
}

void Keystore::EagerLoadMapCache(const uint64_t& index, const uint64_t& map_key,
                                 const uint64_t& version_key) {
  SharedCache* cache = cache_.load();
  if (cache == nullptr) return;
  // Read from the store under no lock; an absent map leaves the cache as it was.
  const VersionedMap stored = GetMapImpl(index, map_key, version_key);
  if (stored.map.empty()) return;
  // Stored version 1 gives expected 0, so a fresh cache at version 0 accepts the map and ends at
  // 1. A stored version of 0 with a map present also gives 0, which keeps the subtraction from
  // wrapping to 2^64 - 1.
  const uint64_t expected = stored.version == 0 ? 0 : stored.version - 1;
  // Read just now: newer than what a fill in progress may have read.
  cache->WriteThrough(index, {map_key, version_key}, [&](Keystore& store) {
    store.PushMapImpl(index, map_key, stored.map.data, stored.map.cols, version_key, expected);
  });
}

}  // namespace nivora_encrypted_index::internal::backing_store
