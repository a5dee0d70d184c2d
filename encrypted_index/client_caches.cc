// The RAM caches the engine puts in front of its stores: attaching them,
// filling them when an index is opened, and catching them up with what
// other processes stored since.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/log_and_throw.h"
#include "core/parallel_for.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/location_record.h"
#include "encrypted_index/query_tokens.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;
using internal::backing_store::VersionedMap;

// Copies the stored variable records of keys into the store's cache (only
// those that exist).
void CopyVariableToCache(Keystore* store, uint64_t index, const std::vector<uint64_t>& keys) {
  Keystore* cache = store->GetCache();
  if (cache == nullptr || keys.empty()) return;
  const std::vector<std::vector<uint8_t>> values = store->BatchGetVariableImpl(index, keys);
  engine::CheckRowCount(values.size(), keys.size());
  std::vector<uint64_t> found_keys;
  std::vector<std::vector<uint8_t>> found_values;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    found_keys.push_back(keys[i]);
    found_values.push_back(values[i]);
  }
  if (!found_keys.empty()) cache->BatchPushVariableImpl(index, found_keys, found_values);
}

// Pushes the rows that hold a value (not all zero) into cache, when there
// is one; returns how many.
size_t PushStoredRows(Keystore* cache, uint64_t index, const std::vector<uint64_t>& keys,
                      const nivora::Array2D<unsigned char>& rows) {
  engine::CheckRowCount(rows.rows, keys.size());
  std::vector<uint64_t> found_keys;
  std::vector<uint8_t> found_bytes;
  for (size_t i = 0; i < rows.rows; ++i) {
    if (!engine::HasNonZeroByte(rows.row(i), rows.cols)) continue;
    found_keys.push_back(keys[i]);
    found_bytes.insert(found_bytes.end(), rows.row(i), rows.row(i) + rows.cols);
  }
  if (cache == nullptr || found_keys.empty()) return 0;
  cache->BatchPushItemsImpl(index, found_keys, nivora::Array2D<unsigned char>(found_bytes, rows.cols));
  return found_keys.size();
}

// The same for fixed-size rows.
void CopyItemsToCache(Keystore* store, uint64_t index, const std::vector<uint64_t>& keys) {
  Keystore* cache = store->GetCache();
  if (cache == nullptr || keys.empty()) return;
  PushStoredRows(cache, index, keys, store->BatchGetItemsImpl(index, keys));
}

}  // namespace

void Client::EnableCaches(bool include_metadata) {
  const auto threads = ThreadScope();
  index_keystore_->EnableCache();
  vectors_keystore_->EnableCache();
  id_keystore_->EnableCache();
  if (include_metadata) {
    metadata_keystore_->EnableCache();
    logger_->info("RAM caching enabled on all keystores (including metadata)");
  } else {
    logger_->info("RAM caching enabled on index, vectors, and id keystores (metadata cache disabled)");
  }
}

void Client::EagerLoadCaches() {
  const auto threads = ThreadScope();
  logger_->info("Loading the RAM caches");
  SyncCaches(ReadChangeStamp());
  logger_->info("Cache loading complete - ready for queries");
}

void Client::CacheVersionsNamed(const std::vector<uint64_t>& items) {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr || items.empty()) return;
  // The location records as the patch read them. Items with one are id
  // hashes; the others are versions (or items without a record).
  const std::vector<std::vector<uint8_t>> records = cache->BatchGetVariableImpl(
      list_id_, internal::cryptography::DeriveKeystoreKeys(items, location_key_));
  engine::CheckRowCount(records.size(), items.size());
  const std::vector<engine::Location> places = engine::OpenLocations(records, items, location_key_);
  std::vector<uint64_t> named = items;
  std::sort(named.begin(), named.end());
  std::vector<uint64_t> current, placed_prefixes;
  std::vector<uint64_t> unread_hashes, unread_versions;  // current, but not read by the patch
  std::vector<std::vector<uint8_t>> unread_records;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].state == engine::Location::State::kAbsent) continue;
    placed_prefixes.push_back(items[i] >> 32);
    if (!places[i].live()) continue;
    current.push_back(places[i].version);
    if (std::binary_search(named.begin(), named.end(), places[i].version)) continue;
    // Made current after the logged change, by a write not logged yet (or
    // killed before it was).
    unread_hashes.push_back(items[i]);
    unread_versions.push_back(places[i].version);
    unread_records.push_back(records[i]);
  }
  std::sort(current.begin(), current.end());
  std::sort(placed_prefixes.begin(), placed_prefixes.end());
  // Versions of those items that the patch read while their writer had not
  // removed them yet (it does once it is logged): no record names them.
  std::vector<uint64_t> replaced;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].state == engine::Location::State::kAbsent &&
        !std::binary_search(current.begin(), current.end(), items[i]) &&
        std::binary_search(placed_prefixes.begin(), placed_prefixes.end(), items[i] >> 32)) {
      replaced.push_back(items[i]);
    }
  }
  DropFromCaches(replaced);
  if (unread_versions.empty()) return;
  logger_->info("Caching " + std::to_string(unread_versions.size()) +
                " item versions made current after the logged changes");
  CopyItemsToCache(vectors_keystore_, list_id_, unread_versions);
  CopyVariableToCache(id_keystore_, index_id_,
                      internal::cryptography::DeriveKeystoreKeys(unread_versions, id_key_));
  if (metadata_keystore_->GetCache() != nullptr) {
    CopyVariableToCache(metadata_keystore_, index_id_,
                        internal::cryptography::DeriveKeystoreKeys(unread_versions, metadata_key_));
  }
  CopyItemsToCache(index_keystore_, list_id_, TokensNamedBy(unread_hashes, unread_records).keys);
}

void Client::DropFromCaches(const std::vector<uint64_t>& versions) {
  if (versions.empty()) return;
  if (Keystore* cache = vectors_keystore_->GetCache()) {
    cache->BatchDeleteItemsImpl(list_id_, versions);
  }
  for (auto [store, key] : {std::pair(id_keystore_, &id_key_),
                            std::pair(metadata_keystore_, &metadata_key_)}) {
    if (Keystore* cache = store->GetCache()) {
      cache->BatchDeleteItemsImpl(index_id_,
                                  internal::cryptography::DeriveKeystoreKeys(versions, *key));
    }
  }
}

void Client::CatchUpUnloggedWrites() {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr || !index_keystore_->IsCacheLoaded(list_id_)) return;
  // Every write is handed its positions before it writes anything, so a
  // write that no entry names yet shows as counters the cache has not seen.
  if (counters_->Read(*cache).version >= counters_->Read(*index_keystore_).version) return;
  logger_->info("Positions were handed out beyond the logged changes: refilling the caches");
  tracker_->RefillCaches(CatchUpCachedCounters());
}

}  // namespace nivora_encrypted_index

namespace nivora_encrypted_index {

bool Client::RefreshCaches() {
  const auto threads = ThreadScope();
  logger_->info("Checking if cache refresh is needed...");
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr) {
    logger_->warning("Cache not enabled - cannot refresh");
    return false;
  }
  const VersionedMap cached = counters_->Read(*cache);
  const VersionedMap stored = counters_->Read(*index_keystore_);
  logger_->info("Cache version: " + std::to_string(cached.version) +
                ", Persistent version: " + std::to_string(stored.version));
  if (cached.version >= stored.version) {
    logger_->info("Cache is up-to-date - no refresh needed");
    return false;
  }
  logger_->info("Cache is stale - refreshing...");
  counters_->Adopt(cached);  // no cached map: vocab_size zeros
  const std::vector<uint32_t> old_counters = counters_->counters();
  if (stored.map.size() == 0) {
    logger_->warning("Persistent counter_map is empty - nothing to refresh");
    return false;
  }
  counters_->Adopt(stored);  // the counters and version in memory are now the store's
  const std::vector<uint64_t> hashes =
      RefreshIndexCacheIncremental(old_counters, counters_->counters());
  counters_->CatchUpCache(stored);

  if (hashes.empty()) {
    logger_->info("No new items to refresh in vectors/id/metadata caches");
  } else {
    logger_->info("Refreshing vectors cache with " + std::to_string(hashes.size()) +
                  " new items...");
    CopyItemsToCache(vectors_keystore_, list_id_, hashes);
    logger_->info("Refreshing id cache...");
    CopyVariableToCache(id_keystore_, index_id_,
                        internal::cryptography::DeriveKeystoreKeys(hashes, id_key_));
    if (metadata_keystore_->GetCache() != nullptr) {
      logger_->info("Refreshing metadata cache...");
      CopyVariableToCache(metadata_keystore_, index_id_,
                          internal::cryptography::DeriveKeystoreKeys(hashes, metadata_key_));
    }
  }
  logger_->info("Cache refresh complete");
  return true;
}

void Client::WarmTokenCache() {
  const auto threads = ThreadScope();
  LoadMap();
  const std::vector<uint32_t>& counters = counters_->counters();
  std::vector<uint32_t> lists;
  for (size_t c = 0; c < counters.size() && c < vocab_size_; ++c) {
    if (counters[c] != 0) lists.push_back(static_cast<uint32_t>(c));
  }
  if (lists.empty()) return;
  GetSaltsAndSeeds();
  // Only the cache's copies are kept; the pads wipe themselves.
  engine::cpu::GenerateQueryTokens(lists, salts_and_seeds_, counters,
                                   static_cast<uint32_t>(tree_depth_), token_cache_.get());
}

std::vector<uint64_t> Client::RefreshIndexCacheIncremental(
    const std::vector<uint32_t>& old_counters, const std::vector<uint32_t>& new_counters) {
  const auto threads = ThreadScope();
  if (salts_and_seeds_.empty()) GetSaltsAndSeeds();
  // The centroids that gained positions, with the first new position of each.
  std::vector<uint32_t> centroids;
  std::vector<uint32_t> first_new;
  std::vector<uint32_t> counters(vocab_size_, 0);
  for (size_t c = 0; c < new_counters.size(); ++c) {
    const uint32_t from = c < old_counters.size() ? old_counters[c] : 0;
    if (from >= new_counters[c]) continue;
    if (c >= vocab_size_) {
      logger_->warning("Skipping centroid " + std::to_string(c) + " beyond the vocabulary size " +
                       std::to_string(vocab_size_));
      continue;
    }
    centroids.push_back(static_cast<uint32_t>(c));
    first_new.push_back(from);
    counters[c] = new_counters[c];
  }
  if (centroids.empty()) {
    logger_->info("No new items to fetch for index cache");
    return {};
  }
  logger_->info("Found " + std::to_string(centroids.size()) + " centroids with new items");

  const engine::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      centroids, salts_and_seeds_, counters, static_cast<uint32_t>(tree_depth_),
      token_cache_.get());
  std::vector<uint64_t> keys;
  internal::cryptography::SecretVector<uint64_t> pads;
  for (size_t i = 0; i < centroids.size(); ++i) {
    const uint64_t count = tokens.offsets[i + 1] - tokens.offsets[i];
    if (count != counters[centroids[i]]) {
      nivora::LogAndThrow<std::runtime_error>(
          *logger_, nivora::ERROR,
          "Token generation mismatch: expected " + std::to_string(counters[centroids[i]]) +
              " tokens, got " + std::to_string(count) + " for centroid " +
              std::to_string(centroids[i]),
          "Token generation produced unexpected number of tokens");
    }
    for (uint64_t p = tokens.offsets[i] + first_new[i]; p < tokens.offsets[i + 1]; ++p) {
      keys.push_back(tokens.keys[p]);
      pads.push_back(tokens.value_hashes[p]);
    }
  }
  if (keys.empty()) {
    logger_->info("No new tokens generated");
    return {};
  }
  logger_->info("Fetching " + std::to_string(keys.size()) + " new index entries from persistent store");
  const nivora::Array2D<unsigned char> rows = index_keystore_->BatchGetItemsImpl(list_id_, keys);
  engine::CheckRowCount(rows.rows, keys.size());
  const std::vector<uint64_t> unmasked = engine::DecryptItemIdSHAs(rows, pads.data(), pads.size());

  // Positions whose ingest never wrote an entry hold no item.
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < rows.rows; ++i) {
    if (engine::HasNonZeroByte(rows.row(i), rows.cols)) hashes.push_back(unmasked[i]);
  }
  const size_t added = PushStoredRows(index_keystore_->GetCache(), list_id_, keys, rows);
  if (added != 0) logger_->info("Added " + std::to_string(added) + " new items to index cache");
  return hashes;
}

void Client::ClearVectorsCache() {
  const auto threads = ThreadScope();
  if (vectors_keystore_->GetCache() != nullptr) vectors_keystore_->ClearCacheForIndex(list_id_);
  logger_->info("Cleared vectors cache");
}

}  // namespace nivora_encrypted_index
