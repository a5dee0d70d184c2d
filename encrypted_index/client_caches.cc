// The RAM caches the engine puts in front of its stores: attaching them,
// filling them when an index is opened, and catching them up with what
// other processes stored since.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/little_endian.h"
#include "core/log_and_throw.h"
#include "core/parallel_for.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/item_slices.h"
#include "encrypted_index/location_record.h"
#include "encrypted_index/query_tokens.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;
using internal::backing_store::VersionedMap;

// Keys read from a cache at a time when its location records are listed.
constexpr size_t kCopyBatch = 1000;
// Sealed location records, of this form and of the earlier one.
constexpr size_t kLocationRecordSize =
    engine::kLocationSize + internal::cryptography::kRecordOverhead;
constexpr size_t kEarlierLocationRecordSize =
    engine::kEarlierLocationSize + internal::cryptography::kRecordOverhead;
// Rounds of copying the version an item's location record names before a
// catch-up gives its INDEX copy up (CopyCurrentVersions): each round lost
// means another write of the item came in.
constexpr int kCopyRounds = 100;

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
  if (cache == nullptr) return;
  if (tracker_->refilled()) {
    // Tokens too: the refill listed the keys before it read the location
    // records, and a write may have stored its token in between (at a
    // position the counter map counted already) and made its item current.
    const std::vector<uint64_t> keys = CachedLocationKeys(*cache);
    CacheWholeVersions(keys, std::vector<uint64_t>(keys.size(), 0), /*tokens=*/true);
  }
  // Items the patch of the INDEX cache reread (another cache may have been
  // refilled): their tokens too.
  if (items.empty()) return;
  // The location records as the patch read them. Items with one are id
  // hashes; the others are versions (or items without a record).
  const std::vector<uint64_t> keys =
      internal::cryptography::DeriveKeystoreKeys(items, location_key_);
  const std::vector<std::vector<uint8_t>> records = cache->BatchGetVariableImpl(list_id_, keys);
  engine::CheckRowCount(records.size(), items.size());
  const std::vector<engine::Location> places = engine::OpenLocations(records, items, location_key_);
  std::vector<uint64_t> current, placed_prefixes;
  std::vector<uint64_t> live_keys, live_hashes;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].state == engine::Location::State::kAbsent) continue;
    placed_prefixes.push_back(items[i] >> 32);
    if (!places[i].live()) continue;
    current.push_back(places[i].version);
    live_keys.push_back(keys[i]);
    live_hashes.push_back(items[i]);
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
  CacheWholeVersions(live_keys, live_hashes, /*tokens=*/true);
}

std::vector<uint64_t> Client::CachedLocationKeys(Keystore& cache) {
  const std::vector<uint64_t> keys = cache.GetAllKeys(list_id_);
  std::vector<uint64_t> found;
  internal::cryptography::VariableRecordDecryptor decryptor(location_key_);
  for (size_t begin = 0; begin < keys.size(); begin += kCopyBatch) {
    const std::vector<uint64_t> batch(keys.begin() + begin,
                                      keys.begin() + std::min(keys.size(), begin + kCopyBatch));
    const std::vector<std::vector<uint8_t>> values = cache.BatchGetVariableImpl(list_id_, batch);
    engine::CheckRowCount(values.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const size_t size = values[i].size();
      // Tokens, maps and summaries are of other sizes or other keys.
      if ((size == kLocationRecordSize || size == kEarlierLocationRecordSize) &&
          decryptor.Decrypt(values[i])) {
        found.push_back(batch[i]);
      }
    }
  }
  return found;
}

void Client::CacheWholeVersions(const std::vector<uint64_t>& keys,
                                const std::vector<uint64_t>& id_hashes, bool tokens) {
  Keystore* cache = index_keystore_->GetCache();
  const std::vector<std::vector<uint8_t>> cached = cache->BatchGetVariableImpl(list_id_, keys);
  engine::CheckRowCount(cached.size(), keys.size());
  const std::vector<engine::Location> places =
      engine::OpenLocations(cached, id_hashes, location_key_);
  std::vector<size_t> named;     // live, of a version whose records are checked
  std::vector<size_t> unsure;    // live, of an unknown version (an earlier record)
  std::vector<uint64_t> versions;
  for (size_t i = 0; i < places.size(); ++i) {
    if (!places[i].live()) continue;
    if (places[i].version == 0) {
      unsure.push_back(i);
      continue;
    }
    named.push_back(i);
    versions.push_back(places[i].version);
  }
  std::vector<size_t> settle;
  std::vector<uint8_t> whole = CachedWhole(versions);
  if (tokens) {
    // A catch-up that counted the version's position before its writer
    // stored the token never copied it; a later patch copied its records.
    const std::vector<uint8_t> held =
        CachedTokens(engine::Pick(id_hashes, named), engine::Pick(cached, named));
    for (size_t j = 0; j < named.size(); ++j) whole[j] &= held[j];
  }
  for (size_t j = 0; j < named.size(); ++j) {
    if (!whole[j]) settle.push_back(named[j]);
  }
  // An earlier record names the version h, which only its item knows: the
  // records under it were copied whole unless the record changed since.
  if (!unsure.empty()) {
    const std::vector<std::vector<uint8_t>> stored =
        index_keystore_->BatchGetVariableImpl(list_id_, engine::Pick(keys, unsure));
    for (size_t u = 0; u < unsure.size(); ++u) {
      if (stored[u] != cached[unsure[u]]) settle.push_back(unsure[u]);
    }
  }
  if (settle.empty()) return;
  logger_->info("Caching " + std::to_string(settle.size()) +
                " item versions the caches did not hold whole");
  CopyCurrentVersions(engine::Pick(keys, settle), engine::Pick(id_hashes, settle),
                      engine::Pick(cached, settle));
}

std::vector<uint8_t> Client::CachedWhole(const std::vector<uint64_t>& versions) {
  std::vector<uint8_t> whole(versions.size(), 1);
  if (versions.empty()) return whole;
  const auto check = [&](Keystore* store, uint64_t index, const std::vector<uint64_t>& keys) {
    Keystore* cache = store->GetCache();
    if (cache == nullptr) return;
    const std::vector<std::vector<uint8_t>> records = cache->BatchGetVariableImpl(index, keys);
    engine::CheckRowCount(records.size(), keys.size());
    for (size_t i = 0; i < records.size(); ++i) whole[i] &= !records[i].empty();
  };
  check(vectors_keystore_, list_id_, versions);
  check(id_keystore_, index_id_, internal::cryptography::DeriveKeystoreKeys(versions, id_key_));
  check(metadata_keystore_, index_id_,
        internal::cryptography::DeriveKeystoreKeys(versions, metadata_key_));
  return whole;
}

std::vector<uint8_t> Client::CachedTokens(const std::vector<uint64_t>& id_hashes,
                                          const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> held(id_hashes.size(), 1);
  if (id_hashes.empty()) return held;
  GetSaltsAndSeeds();
  const std::vector<engine::Location> places =
      engine::OpenLocations(records, id_hashes, location_key_);
  std::vector<size_t> named;  // records that name a token
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].live() && places[i].centroid < salts_and_seeds_.size()) named.push_back(i);
  }
  if (named.empty()) return held;
  for (size_t i : named) held[i] = 0;
  const engine::EncryptedTokens tokens =
      TokensNamedBy(engine::Pick(id_hashes, named), engine::Pick(records, named));
  if (tokens.keys.size() != named.size()) return held;  // none counts as held
  const nivora::Array2D<unsigned char> rows =
      index_keystore_->GetCache()->BatchGetItemsImpl(list_id_, tokens.keys);
  engine::CheckRowCount(rows.rows, tokens.keys.size());
  if (rows.cols != engine::kIndexValueSize) return held;
  for (size_t k = 0; k < named.size(); ++k) {
    held[named[k]] = nivora::LoadLittleEndian<uint64_t>(rows.row(k)) == tokens.values[k];
  }
  return held;
}

void Client::CopyCurrentVersions(std::vector<uint64_t> keys, std::vector<uint64_t> id_hashes,
                                 std::vector<std::vector<uint8_t>> cached) {
  for (int round = 0; !keys.empty(); ++round) {
    if (round == kCopyRounds) {
      // Writers keep replacing these items: the INDEX copy is dropped, so
      // that reads go to the store until the next catch-up refills it.
      logger_->warning("Items kept changing while the caches caught up: dropping the index cache");
      index_keystore_->ClearCacheForIndex(list_id_);
      return;
    }
    const std::vector<std::vector<uint8_t>> before =
        index_keystore_->BatchGetVariableImpl(list_id_, keys);
    engine::CheckRowCount(before.size(), keys.size());
    const std::vector<engine::Location> places =
        engine::OpenLocations(before, id_hashes, location_key_);
    std::vector<uint64_t> versions;
    for (const engine::Location& place : places) {
      if (place.live()) versions.push_back(place.version);
    }
    CopyToCaches(versions);
    const std::vector<std::vector<uint8_t>> after =
        index_keystore_->BatchGetVariableImpl(list_id_, keys);
    std::vector<size_t> agreed, changed;
    for (size_t i = 0; i < keys.size(); ++i) {
      (before[i] == after[i] ? agreed : changed).push_back(i);
    }
    const engine::EncryptedTokens tokens =
        TokensNamedBy(engine::Pick(id_hashes, agreed), engine::Pick(before, agreed));
    CopyItemsToCache(index_keystore_, list_id_, tokens.keys);
    // Only over the record the catch-up left: a write of this process that
    // went through to the cache since is newer.
    std::vector<size_t> moved;
    for (size_t i : agreed) {
      if (!before[i].empty() && before[i] != cached[i]) moved.push_back(i);
    }
    if (!moved.empty()) {
      index_keystore_->GetCache()->CompareAndSetItemsImpl(
          list_id_, engine::Pick(keys, moved), engine::Pick(cached, moved),
          engine::Pick(before, moved));
    }
    keys = engine::Pick(keys, changed);
    id_hashes = engine::Pick(id_hashes, changed);
    cached = engine::Pick(cached, changed);
  }
}

void Client::RecacheAfterUndo(const std::vector<uint64_t>& items) noexcept {
  if (index_keystore_->GetCache() == nullptr || items.empty()) return;
  try {
    if (items.size() <= ChangeLog::kMaxEntryKeys) {
      const std::vector<uint64_t> keys =
          internal::cryptography::DeriveKeystoreKeys(items, location_key_);
      CopyCurrentVersions(keys, items, index_keystore_->GetCache()->BatchGetVariableImpl(list_id_, keys));
      return;
    }
  } catch (const std::exception& e) {
    logger_->warning("Could not copy the items of a write taken back into the caches of index " +
                     index_name_ + ": " + e.what() + "; dropping them");
  }
  DropItemCaches();
}

void Client::DropItemCaches() noexcept {
  for (auto [store, id] :
       {std::pair(index_keystore_, list_id_), std::pair(vectors_keystore_, list_id_),
        std::pair(id_keystore_, index_id_), std::pair(metadata_keystore_, index_id_)}) {
    try {
      store->ClearCacheForIndex(id);
    } catch (const std::exception& e) {
      logger_->warning("Could not drop a cache of index " + index_name_ + ": " + e.what());
    }
  }
}

void Client::CopyToCaches(const std::vector<uint64_t>& versions) {
  CopyItemsToCache(vectors_keystore_, list_id_, versions);
  CopyVariableToCache(id_keystore_, index_id_,
                      internal::cryptography::DeriveKeystoreKeys(versions, id_key_));
  if (metadata_keystore_->GetCache() != nullptr) {
    CopyVariableToCache(metadata_keystore_, index_id_,
                        internal::cryptography::DeriveKeystoreKeys(versions, metadata_key_));
  }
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

std::optional<std::vector<uint32_t>> Client::CachedCounters() {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr || !index_keystore_->IsCacheLoaded(list_id_)) return std::nullopt;
  counters_->Adopt(counters_->Read(*cache));
  return counters_->counters();
}

void Client::CopyUnloggedTokens(const VersionedMap& cached, const VersionedMap& stored,
                                bool refilled, UnloggedTokens& found) {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr) return;
  PositionTokens tokens;
  if (cached.version < stored.version) {
    counters_->Adopt(cached);
    const std::vector<uint32_t> before = counters_->counters();
    counters_->Adopt(stored);
    tokens = TokensOfNewPositions(before, counters_->counters());
  }
  // Positions looked for again are read from the store whatever the cache
  // holds: their token may be there, of a version not current then. So are
  // all after a refill, which may have copied a token before its write
  // made the item current: those it holds are only checked.
  const size_t counted = tokens.keys.size();
  TakeUnfound(tokens);
  if (tokens.keys.empty()) return;
  const nivora::Array2D<unsigned char> in_cache = cache->BatchGetItemsImpl(list_id_, tokens.keys);
  std::vector<size_t> lacking;
  std::vector<uint8_t> copy;  // of each lacking: its item's current version is copied
  for (size_t i = 0; i < tokens.keys.size(); ++i) {
    const bool held = in_cache.rows == tokens.keys.size() &&
                      engine::HasNonZeroByte(in_cache.row(i), in_cache.cols);
    if (held && i < counted && !refilled) continue;
    lacking.push_back(i);
    copy.push_back(!held || i >= counted);
  }
  if (lacking.empty()) return;
  PositionTokens picked{engine::Pick(tokens.keys, lacking), {}};
  picked.pads.reserve(lacking.size());
  for (size_t i : lacking) picked.pads.push_back(tokens.pads[i]);
  PositionTokens unfound;  // handed out, no token stored yet: looked for again
  const nivora::Array2D<unsigned char> rows = StoredTokensAt(picked, copy, found, unfound);
  NoteUnfound(unfound);
  if (PushStoredRows(cache, list_id_, picked.keys, rows) != 0) {
    logger_->info("Copied tokens of writes no logged change names yet");
  }
}

void Client::NoteUnfound(const PositionTokens& tokens) {
  if (tokens.keys.empty()) return;
  if (unfound_list_ != list_id_) unfound_ = {};
  unfound_list_ = list_id_;
  unfound_.keys.insert(unfound_.keys.end(), tokens.keys.begin(), tokens.keys.end());
  unfound_.pads.insert(unfound_.pads.end(), tokens.pads.begin(), tokens.pads.end());
  if (unfound_.keys.size() <= kMaxUnfound) return;
  // Writes killed before storing their tokens leave positions no token
  // ever fills: the oldest are given up (the caches' next refill reads
  // every item whatever).
  const size_t drop = unfound_.keys.size() - kMaxUnfound;
  unfound_.keys.erase(unfound_.keys.begin(), unfound_.keys.begin() + drop);
  unfound_.pads.erase(unfound_.pads.begin(), unfound_.pads.begin() + drop);
}

void Client::TakeUnfound(PositionTokens& tokens) {
  if (unfound_list_ == list_id_) {
    tokens.keys.insert(tokens.keys.end(), unfound_.keys.begin(), unfound_.keys.end());
    tokens.pads.insert(tokens.pads.end(), unfound_.pads.begin(), unfound_.pads.end());
  }
  unfound_ = {};
}

void Client::NotePassedPositions(const std::vector<uint32_t>& cached_before) {
  const std::vector<uint32_t>& counted_from = counters_->counted_from();
  if (counted_from == cached_before) return;
  const PositionTokens passed = TokensOfNewPositions(cached_before, counted_from);
  // Items the tokens stored there by now name are copied in at once, each
  // at the version current now, token and all: a write killed after making
  // them current and before logging them is named by no entry, and a
  // client opening the index anew finds no position the cache lacks.
  if (passed.keys.empty() || index_keystore_->GetCache() == nullptr) {
    NoteUnfound(passed);
    return;
  }
  try {
    UnloggedTokens found;
    PositionTokens unfound;
    StoredTokensAt(passed, std::vector<uint8_t>(passed.keys.size(), 1), found, unfound);
    NoteUnfound(unfound);
    CacheItemsOfVersions(found);
  } catch (const std::exception&) {
    // The cached map counts past these positions already: no later catch-up
    // would look there again, here or in a process opening the index anew.
    // Dropped, the caches are filled again by the next operation.
    DropItemCaches();
    throw;
  }
}

nivora::Array2D<unsigned char> Client::StoredTokensAt(const PositionTokens& tokens,
                                                      const std::vector<uint8_t>& copy,
                                                      UnloggedTokens& found,
                                                      PositionTokens& unfound) {
  nivora::Array2D<unsigned char> rows = index_keystore_->BatchGetItemsImpl(list_id_, tokens.keys);
  engine::CheckRowCount(rows.rows, tokens.keys.size());
  const std::vector<uint64_t> unmasked =
      engine::DecryptItemIdSHAs(rows, tokens.pads.data(), tokens.pads.size());
  for (size_t i = 0; i < rows.rows; ++i) {
    const bool stored = engine::HasNonZeroByte(rows.row(i), rows.cols);
    PositionTokens& to = stored ? found.positions : unfound;
    to.keys.push_back(tokens.keys[i]);
    to.pads.push_back(tokens.pads[i]);
    if (!stored) continue;
    found.versions.push_back(unmasked[i]);
    found.copy.push_back(copy[i]);
  }
  return rows;
}

std::vector<uint64_t> Client::ItemsOfVersions(const std::vector<uint64_t>& versions) {
  // The item of each version is known by its ID record only.
  const std::vector<std::vector<uint8_t>> records = id_keystore_->BatchGetVariableImpl(
      index_id_, internal::cryptography::DeriveKeystoreKeys(versions, id_key_));
  engine::CheckRowCount(records.size(), versions.size());
  std::vector<std::string> ids(versions.size());
  std::vector<uint8_t> opened(versions.size(), 0);
  internal::cryptography::VariableRecordDecryptor decryptor(id_key_);
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty() || !decryptor.Decrypt(records[i])) continue;
    opened[i] = 1;
    const std::vector<uint8_t>& plain = decryptor.plaintext();
    ids[i].assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  std::vector<uint64_t> hashes = internal::cryptography::ComputeSHA3256String(ids, vectors_key_);
  for (std::string& id : ids) {
    if (!id.empty()) OPENSSL_cleanse(id.data(), id.size());
  }
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!opened[i] || !engine::IsVersionOf(versions[i], hashes[i])) hashes[i] = 0;
  }
  return hashes;
}

void Client::CacheItemsOfVersions(const UnloggedTokens& found) {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr || found.versions.empty()) return;
  const std::vector<uint64_t> items = ItemsOfVersions(found.versions);
  std::vector<uint64_t> copied;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != 0 && found.copy[i]) copied.push_back(items[i]);
  }
  std::sort(copied.begin(), copied.end());
  copied.erase(std::unique(copied.begin(), copied.end()), copied.end());
  if (!copied.empty()) {
    std::vector<uint64_t> keys = internal::cryptography::DeriveKeystoreKeys(copied, location_key_);
    std::vector<std::vector<uint8_t>> cached = cache->BatchGetVariableImpl(list_id_, keys);
    engine::CheckRowCount(cached.size(), keys.size());
    CopyCurrentVersions(std::move(keys), std::move(copied), std::move(cached));
  }
  // A token stored before its write made the version current: the write
  // may still do so (and be killed before it is logged).
  const std::vector<std::vector<uint8_t>> records = cache->BatchGetVariableImpl(
      list_id_, internal::cryptography::DeriveKeystoreKeys(items, location_key_));
  engine::CheckRowCount(records.size(), items.size());
  const std::vector<engine::Location> places = engine::OpenLocations(records, items, location_key_);
  PositionTokens again;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != 0 && places[i].live() && places[i].version == found.versions[i]) continue;
    again.keys.push_back(found.positions.keys[i]);
    again.pads.push_back(found.positions.pads[i]);
  }
  NoteUnfound(again);
}

bool Client::TokensBeyondTheCache(const std::vector<uint32_t>& cached,
                                  const std::vector<uint32_t>& stored) {
  const PositionTokens tokens = TokensOfNewPositions(cached, stored);
  if (tokens.keys.empty()) return false;
  const nivora::Array2D<unsigned char> in_store =
      index_keystore_->BatchGetItemsImpl(list_id_, tokens.keys);
  const nivora::Array2D<unsigned char> in_cache =
      index_keystore_->GetCache()->BatchGetItemsImpl(list_id_, tokens.keys);
  engine::CheckRowCount(in_store.rows, tokens.keys.size());
  engine::CheckRowCount(in_cache.rows, tokens.keys.size());
  for (size_t i = 0; i < in_store.rows; ++i) {
    if (!engine::HasNonZeroByte(in_store.row(i), in_store.cols)) continue;
    if (in_cache.cols != in_store.cols ||
        std::memcmp(in_cache.row(i), in_store.row(i), in_store.cols) != 0) {
      return true;
    }
  }
  return false;
}

void Client::CatchUpUnloggedWrites(const std::optional<std::vector<uint32_t>>& cached_before) {
  Keystore* cache = index_keystore_->GetCache();
  if (cache == nullptr || !index_keystore_->IsCacheLoaded(list_id_)) return;
  if (tracker_->refilled()) return;  // read from the stores whole just now
  // Every write (a delete too) takes a version of the counter map before
  // it writes anything: a version the catch-up did not bring the cached
  // map to belongs to a write no logged entry names yet (killed before its
  // log, or still under way). And every upsert stores its tokens, at the
  // positions it was handed, before it makes its items current: a token
  // at a position handed out since the caches were last brought up that
  // the catch-up did not copy in is such a write too, also once a later
  // logged write brought the cached map past it.
  const VersionedMap stored = counters_->Read(*index_keystore_);
  const bool map_behind = counters_->Read(*cache).version < stored.version;
  counters_->Adopt(stored);
  if (!map_behind &&
      !(cached_before && TokensBeyondTheCache(*cached_before, counters_->counters()))) {
    return;
  }
  logger_->info("Items were written beyond the logged changes: refilling the caches");
  UnloggedTokens unlogged;
  tracker_->RefillCaches(CatchUpCachedCounters(unlogged));
  CacheItemsOfVersions(unlogged);
  CacheVersionsNamed({});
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

Client::PositionTokens Client::TokensOfNewPositions(const std::vector<uint32_t>& old_counters,
                                                    const std::vector<uint32_t>& new_counters) {
  GetSaltsAndSeeds();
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
  PositionTokens out;
  if (centroids.empty()) return out;
  logger_->info("Found " + std::to_string(centroids.size()) + " centroids with new items");

  const engine::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      centroids, salts_and_seeds_, counters, static_cast<uint32_t>(tree_depth_),
      token_cache_.get());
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
      out.keys.push_back(tokens.keys[p]);
      out.pads.push_back(tokens.value_hashes[p]);
    }
  }
  return out;
}

std::vector<uint64_t> Client::RefreshIndexCacheIncremental(
    const std::vector<uint32_t>& old_counters, const std::vector<uint32_t>& new_counters) {
  const auto threads = ThreadScope();
  const PositionTokens tokens = TokensOfNewPositions(old_counters, new_counters);
  if (tokens.keys.empty()) {
    logger_->info("No new items to fetch for index cache");
    return {};
  }
  const std::vector<uint64_t>& keys = tokens.keys;
  logger_->info("Fetching " + std::to_string(keys.size()) + " new index entries from persistent store");
  const nivora::Array2D<unsigned char> rows = index_keystore_->BatchGetItemsImpl(list_id_, keys);
  engine::CheckRowCount(rows.rows, keys.size());
  const std::vector<uint64_t> unmasked =
      engine::DecryptItemIdSHAs(rows, tokens.pads.data(), tokens.pads.size());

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
