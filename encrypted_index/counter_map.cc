// The counter map's loads, compare-and-set stores and RAM-cache catch-up.
#include "encrypted_index/counter_map.h"

#include <algorithm>
#include <stdexcept>

#include "core/little_endian.h"
#include "encrypted_index/centroid_range.h"
#include "encrypted_index/counter_assignment.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/retry_pause.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
using internal::backing_store::VersionedMap;
using internal::encrypted_index::kCounterMapKey;
using internal::encrypted_index::kCounterMapVersionKey;
using internal::backing_store::Keystore;
using internal::encrypted_index::PauseBeforeRetry;

// Catching the RAM cache up copies the stored map once per version it is
// behind; beyond this many bytes the cache is left behind (reads after a
// refused store go to the store anyway).
constexpr size_t kMaxCatchUpBytes = size_t{1} << 30;

std::vector<uint8_t> ToLittleEndian(const std::vector<uint32_t>& counters) {
  std::vector<uint8_t> bytes(4 * counters.size());
  for (size_t i = 0; i < counters.size(); ++i) {
    nivora::StoreLittleEndian(counters[i], bytes.data() + 4 * i);
  }
  return bytes;
}

std::vector<uint32_t> FromLittleEndian(const uint8_t* bytes, size_t size) {
  std::vector<uint32_t> counters(size / 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    counters[i] = nivora::LoadLittleEndian<uint32_t>(bytes + 4 * i);
  }
  return counters;
}

bool HasMap(const VersionedMap& stored) { return stored.map.rows * stored.map.cols != 0; }

std::vector<uint8_t> RecordBytes(const VersionedMap& read) {
  return std::vector<uint8_t>(read.map.data, read.map.data + read.map.rows * read.map.cols);
}

// Every record has a fresh random IV, so two reads of one version hold the
// same bytes only when they are one and the same store: a map that was
// deleted and counted up to that version again reads otherwise.
bool SameRecord(const VersionedMap& read, const std::vector<uint8_t>& record) {
  const size_t size = read.map.rows * read.map.cols;
  return size == record.size() && std::equal(record.begin(), record.end(), read.map.data);
}

}  // namespace


CounterMap::CounterMap(Keystore* store, const crypto::Key* key, nivora::Logger* logger)
    : store_(store), key_(key), logger_(logger) {}

void CounterMap::Use(uint64_t list_id, size_t vocab_size) {
  list_id_ = list_id;
  vocab_size_ = vocab_size;
}

void CounterMap::Zero() { counters_.assign(vocab_size_, 0); }

void CounterMap::Forget() {
  cached_record_.reset();
  counters_.assign(vocab_size_, 0);
  version_ = 0;
}

VersionedMap CounterMap::Read(Keystore& store) const {
  return store.GetMapImpl(list_id_, kCounterMapKey, kCounterMapVersionKey);
}

void CounterMap::Load() {
  // Reads that hand out nothing may come from the RAM cache; what it served
  // is kept, so that a Store on top of it can be checked against the store.
  Keystore* cache = store_->IsCacheLoaded(list_id_) ? store_->GetCache() : nullptr;
  if (cache != nullptr) {
    const VersionedMap cached = Read(*cache);
    if (HasMap(cached)) {
      Adopt(cached);
      cached_record_ = RecordBytes(cached);
      return;
    }
  }
  Adopt(Read(*store_));
}

bool CounterMap::MovedOn() const {
  Keystore* cache = store_->IsCacheLoaded(list_id_) ? store_->GetCache() : nullptr;
  if (cache != nullptr) {
    const VersionedMap cached = Read(*cache);
    if (HasMap(cached)) return cached.version != version_;
  }
  return Read(*store_).version != version_;
}

void CounterMap::LoadFromStore() {
  const VersionedMap stored = Read(*store_);
  Adopt(stored);
  CatchUpCache(stored);
}

void CounterMap::Adopt(const VersionedMap& stored) {
  cached_record_.reset();
  if (!HasMap(stored)) {
    logger_->warning("No map data found in the backing store. Creating a new map.");
    counters_.assign(vocab_size_, 0);
    version_ = 0;
    return;
  }
  // The same bytes under the same key authenticated and decrypted before.
  if (stored.map.rows == adopted_rows_ && SameRecord(stored, adopted_record_)) {
    counters_ = adopted_;
    version_ = stored.version;
    logger_->info("Current counter_map version: " + std::to_string(stored.version));
    return;
  }
  nivora::Array2D<unsigned char> plain;
  try {
    internal::encrypted_index::RequirePresentRecords(stored.map.data, stored.map.rows,
                                                     stored.map.cols);
    plain = crypto::DecryptItemsFixed(stored.map.data, stored.map.rows, stored.map.cols, *key_);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        std::string("The stored counter map does not decrypt with this index key: ") + e.what());
  }
  counters_ = FromLittleEndian(plain.data, plain.size());
  version_ = stored.version;
  adopted_record_ = RecordBytes(stored);
  adopted_rows_ = stored.map.rows;
  adopted_ = counters_;
  logger_->info("Current counter_map version: " + std::to_string(stored.version));
}

// The cache takes a map only by compare-and-set, one version at a time. Each
// step pairs the stored map with a version at most the stored one: a pair
// below the stored version is refused by the store should anyone try to
// store on top of it, and the last pair is exactly the store's. A cache whose
// map comes from another history than the store's (the index was deleted and
// counted up again: the cache is ahead, or at the same version with another
// record) first loses its map, so it never serves those counters again.
void CounterMap::CatchUpCache(const VersionedMap& stored) {
  Keystore* cache = store_->GetCache();
  if (cache == nullptr || !HasMap(stored)) return;
  try {
    const VersionedMap cached = Read(*cache);
    uint64_t version = cached.version;
    if (version > stored.version ||
        (version == stored.version && !SameRecord(cached, RecordBytes(stored)))) {
      cache->BatchDeleteItemsImpl(list_id_, {kCounterMapKey, kCounterMapVersionKey});
      version = 0;
    }
    if (version >= stored.version) return;
    const size_t record_size = stored.map.rows * stored.map.cols;
    if (stored.version - version > kMaxCatchUpBytes / record_size) {
      logger_->warning("Counter map cache is too far behind the store to catch up");
      return;
    }
    const uint64_t start = version;
    while (version >= start && version < stored.version) {
      if (cache->PushMapImpl(list_id_, kCounterMapKey, stored.map.data, record_size,
                             kCounterMapVersionKey, version)) {
        ++version;
        continue;
      }
      const uint64_t now = Read(*cache).version;
      if (now == version) break;  // refused without a competing change: give up
      version = now;
    }
  } catch (const std::exception& e) {
    // Best effort: the counters just read from the store stand either way.
    logger_->warning("Could not bring the counter map cache up to date: " + std::string(e.what()));
  }
}

bool CounterMap::Store() {
  if (counters_.empty()) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  const std::vector<uint8_t> plain = ToLittleEndian(counters_);
  // In memory the counters are meaningful only until they are stored.
  std::fill(counters_.begin(), counters_.end(), 0);
  if (cached_record_ && !CachedIsTheStored()) return false;
  const nivora::Array2D<unsigned char> record =
      crypto::EncryptItemsFixed(plain.data(), 1, plain.size(), *key_);
  if (!store_->PushMap(list_id_, kCounterMapKey, record.data, record.cols, kCounterMapVersionKey,
                       version_)) {
    return false;
  }
  last_stored_.assign(record.data, record.data + record.cols);
  last_stored_first_ = version_ == 0;
  return true;
}

bool CounterMap::CachedIsTheStored() {
  const VersionedMap stored = Read(*store_);
  return stored.version == version_ && SameRecord(stored, *cached_record_);
}

void CounterMap::CompareAndSet(const std::function<void()>& adjust,
                               const std::string& failure_message) {
  // Every try starts from the store itself: a RAM cache can hold an old map
  // at the very version the store has reached again after the index was
  // deleted, and a compare-and-set on top of it would hand positions out twice.
  // Only a refusal (another writer came first) is tried again; a failed read
  // or write (connection lost, server error, a map that does not decrypt)
  // leaves at once with its own cause.
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    logger_->info("Updating Map. Num retries: " + std::to_string(attempt));
    LoadFromStore();
    counted_from_ = counters_;
    adjust();  // its failures are the caller's argument errors
    if (Store()) {
      logger_->info("Map update succeeded.");
      return;
    }
    const int milliseconds = PauseBeforeRetry();
    logger_->warning("Map update refused. Retrying after " + std::to_string(milliseconds) +
                     "ms...");
  }
  throw std::runtime_error(failure_message);
}

std::vector<uint32_t> CounterMap::Update(const std::vector<uint32_t>& centroid_ids) {
  internal::encrypted_index::CheckCentroidIds(centroid_ids, vocab_size_, "centroids");
  std::vector<uint32_t> positions;
  CompareAndSet(
      [&] { positions = internal::encrypted_index::CountCentroids(centroid_ids, counters_); },
      "Failed to update map in " + std::to_string(kRetries) + " retries.");
  return positions;
}

void CounterMap::Resize() {
  const size_t n = vocab_size_;
  CompareAndSet(
      [&] {
        if (counters_.size() == n) {
          logger_->info("Loaded existing counter map with correct size (" + std::to_string(n) + ")");
          return;
        }
        logger_->info("Counter map size mismatch (has " + std::to_string(counters_.size()) +
                      ", needs " + std::to_string(n) + "), creating new empty counter map");
        counters_.assign(n, 0);
      },
      "Failed to resize vocabulary in " + std::to_string(kRetries) + " retries.");
}

}  // namespace nivora_encrypted_index
