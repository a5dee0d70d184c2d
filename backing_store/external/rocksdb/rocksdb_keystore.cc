#include "backing_store/external/rocksdb/rocksdb_keystore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/iterator.h>
#include <rocksdb/snapshot.h>
#include <rocksdb/write_batch.h>

#include "backing_store/external/rocksdb/rocksdb_failure.h"
#include "backing_store/external/rocksdb/rocksdb_item_key.h"
#include "backing_store/item_bytes.h"
#include "backing_store/keystore_log.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// Batch reads touch many cold values once: they skip the block cache and the
// checksums.
rocksdb::ReadOptions BatchReadOptions() {
  rocksdb::ReadOptions options;
  options.verify_checksums = false;
  options.fill_cache = false;
  options.async_io = true;
  options.adaptive_readahead = true;
  return options;
}

// The outcome of one MultiGet: value and status per requested key.
struct BatchRead {
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
};

// Reads keys of one index with one MultiGet, which sees every key at one
// sequence number. Any outcome but found and not found throws: a failed read
// must not pass for an absent item.
BatchRead MultiGet(rocksdb::DB& db, uint64_t hashed_name, const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  std::vector<ItemKey> stored(n);
  std::vector<rocksdb::Slice> slices(n);
  for (size_t i = 0; i < n; ++i) {
    stored[i] = MakeItemKey(hashed_name, keys[i]);
    slices[i] = AsSlice(stored[i]);
  }
  BatchRead read{std::vector<rocksdb::PinnableSlice>(n), std::vector<rocksdb::Status>(n)};
  db.MultiGet(BatchReadOptions(), db.DefaultColumnFamily(), n, slices.data(), read.values.data(),
              read.statuses.data(), /*sorted_input=*/false);
  for (const rocksdb::Status& status : read.statuses) {
    if (!status.ok() && !status.IsNotFound()) Fail("Failed to get item: ", status);
  }
  return read;
}

// The version stored in `value`: exactly 8 little-endian bytes, else a
// failure with the text of the (successful) read status.
uint64_t ParseVersion(const rocksdb::Slice& value, const rocksdb::Status& status) {
  if (value.size() != kVersionBytes) Fail("Failed to get version: ", status);
  return DecodeVersion(BytesOf(value));
}

// Opens or joins the store folder of `type` in the location's data folder.
RocksDBConnectionLease OpenStoreFolder(const nivora::DBConfig& config, BackingStoreType type) {
  std::string path = DataDirectoryOf(config) + "/" + BackingStoreTypeToString(type);
  std::filesystem::create_directories(path);
  try {
    return RocksDBConnectionLease(std::move(path));
  } catch (const std::exception& e) {
    KeystoreLog().critical(std::string("Failed to initialize RocksDB: ") + e.what());
    throw;
  }
}

// Rolls back on destruction unless committed; the rollback's status is not
// looked at (the transaction is discarded either way).
struct TransactionGuard {
  std::unique_ptr<rocksdb::Transaction> txn;
  bool done = false;
  ~TransactionGuard() {
    if (txn && !done) txn->Rollback().PermitUncheckedError();
  }
};

// A guarded new transaction of db; throws (logged) when none could begin.
TransactionGuard BeginGuarded(rocksdb::TransactionDB& db) {
  std::unique_ptr<rocksdb::Transaction> txn(db.BeginTransaction(rocksdb::WriteOptions()));
  if (!txn) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR,
                                            "Failed to begin transaction");
  }
  return TransactionGuard{std::move(txn)};
}

// One key a transaction locks, and what its failure to lock says.
struct KeyToLock {
  rocksdb::Slice key;
  const char* failure;
};

// Takes the transaction's exclusive lock on each of `keys`, each key once
// and in byte order, reading nothing. Every writer of several keys of this
// database locks them in that one order (a plain write batch locks its keys
// sorted too), so no two of them wait on each other in a circle until a lock
// wait gives up. The caller's reads of these keys then find the lock held.
void LockInByteOrder(rocksdb::TransactionDB& db, rocksdb::Transaction& txn,
                     std::vector<KeyToLock> keys) {
  std::sort(keys.begin(), keys.end(),
            [](const KeyToLock& a, const KeyToLock& b) { return a.key.compare(b.key) < 0; });
  const rocksdb::Slice* last = nullptr;
  for (const KeyToLock& lock : keys) {
    if (last != nullptr && *last == lock.key) continue;
    last = &lock.key;
    std::string* no_value = nullptr;
    const rocksdb::Status status =
        txn.GetForUpdate(rocksdb::ReadOptions(), db.DefaultColumnFamily(), lock.key, no_value,
                         /*exclusive=*/true, /*do_validate=*/true);
    if (!status.ok() && !status.IsNotFound()) Fail(lock.failure, status);
  }
}

// Reads config key `key` into `value` in the guarded transaction and takes
// the key's exclusive lock, held to commit or rollback: the read and what
// the transaction then writes of the key are one step for every other
// writer of it (a plain Put or Delete of the key waits for the lock too).
// False when the item is absent; a failed read throws.
bool ReadConfigForUpdate(rocksdb::TransactionDB& db, TransactionGuard& guard,
                         const std::string& key, rocksdb::PinnableSlice& value) {
  const rocksdb::Status read =
      guard.txn->GetForUpdate(rocksdb::ReadOptions(), db.DefaultColumnFamily(), key, &value,
                              /*exclusive=*/true, /*do_validate=*/true);
  if (read.IsNotFound()) return false;
  if (!read.ok()) Fail("Failed to get config item: ", read);
  return true;
}

// Commits the guarded transaction; a failed commit discards it itself.
void CommitGuarded(TransactionGuard& guard) {
  guard.done = true;
  const rocksdb::Status status = guard.txn->Commit();
  if (!status.ok()) Fail("Failed to commit transaction: ", status);
}

}  // namespace

RocksDBKeystore::RocksDBKeystore(nivora::DBConfig& config, const BackingStoreType& type)
    : store_type_(type), connection_(OpenStoreFolder(config, type)) {}

RocksDBKeystore::~RocksDBKeystore() = default;

std::string RocksDBKeystore::CreateKey(const uint64_t& index, const uint64_t& key) const {
  const ItemKey bytes = MakeItemKey(HashedName(index), key);
  return std::string(bytes.data(), bytes.size());
}

std::string RocksDBKeystore::CreateConfigKey(const std::string& name) const {
  return MakeConfigKey(name);
}

template <typename ValueAt>
void RocksDBKeystore::WriteSorted(const uint64_t& index, const std::vector<uint64_t>& keys,
                                  const ValueAt& value_at, size_t value_bytes) {
  const size_t n = keys.size();
  // Stable, so that of a key named twice the later value is written last and
  // wins, as on every other keystore.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  // Room for the records: key, value and a few bytes of framing each.
  rocksdb::WriteBatch batch(value_bytes + n * (kItemKeyBytes + 8) + 16);
  const uint64_t hashed = HashedName(index);
  for (size_t i : order) {
    const std::optional<rocksdb::Slice> value = value_at(i);
    if (!value) continue;
    const ItemKey key = MakeItemKey(hashed, keys[i]);
    batch.Put(AsSlice(key), *value).PermitUncheckedError();
  }
  const rocksdb::Status status = Db()->Write(rocksdb::WriteOptions(), &batch);
  if (!status.ok()) Fail("Failed to write batch: ", status);
}

void RocksDBKeystore::BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                                         const nivora::Array2D<unsigned char>& values) {
  const size_t n = keys.size();
  KeystoreLog().info("Pushing " + std::to_string(n) + " items to RocksDB");
  CheckKeysGiven(keys);
  if (values.rows != n) {
    RejectArgument("Mismatch between number of keys and batch size",
                   "Mismatch between number of keys and batch size");
  }
  if (values.cols != GetValueSizeImpl(index)) {
    RejectArgument("Amount of data must be divisible by the size of each value",
                   "Amount of data must be divisible by the size of each value");
  }
  Guarded("BatchPushItems", OnFailure::kRethrow, [&] {
    WriteSorted(
        index, keys,
        [&](size_t i) { return std::optional(AsSlice(values.row(i), values.cols)); },
        values.size());
    KeystoreLog().info("Items successfully pushed to RocksDB");
  });
}

void RocksDBKeystore::BatchPushVariableImpl(const uint64_t& index,
                                            const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<uint8_t>>& values) {
  KeystoreLog().info("Pushing " + std::to_string(keys.size()) + " items to RocksDB");
  CheckVariableBatch(keys, values.size());
  Guarded("BatchPushVariable", OnFailure::kRethrow, [&] {
    size_t bytes = 0;
    for (const auto& value : values) bytes += value.size();
    WriteSorted(
        index, keys,
        [&](size_t i) -> std::optional<rocksdb::Slice> {
          if (values[i].empty()) return std::nullopt;
          return AsSlice(values[i].data(), values[i].size());
        },
        bytes);
    KeystoreLog().info("Items successfully pushed to RocksDB");
  });
}

void RocksDBKeystore::PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                               size_t size) {
  Guarded("PushItem", OnFailure::kWrap, [&] {
    KeystoreLog().info("Pushing item to RocksDB with key: " + std::to_string(key));
    const ItemKey stored = MakeItemKey(HashedName(index), key);
    const rocksdb::Status status =
        Db()->Put(rocksdb::WriteOptions(), AsSlice(stored), AsSlice(data, size));
    if (!status.ok()) Fail("Failed to put item: ", status);
    KeystoreLog().info("Item successfully pushed to RocksDB");
  });
}

void RocksDBKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                           const std::vector<uint64_t>& keys) {
  Guarded("BatchDeleteItems", OnFailure::kWrap, [&] {
    KeystoreLog().info("Deleting " + std::to_string(keys.size()) + " items from RocksDB");
    if (keys.empty()) {
      KeystoreLog().warning("No keys provided for batch deletion");
      return;
    }
    rocksdb::WriteBatch batch;
    const uint64_t hashed = HashedName(index);
    for (uint64_t key : keys) {
      const ItemKey stored = MakeItemKey(hashed, key);
      batch.Delete(AsSlice(stored)).PermitUncheckedError();
    }
    const rocksdb::Status status = Db()->Write(rocksdb::WriteOptions(), &batch);
    if (!status.ok()) Fail("Failed to delete batch: ", status);
    KeystoreLog().info("Items successfully deleted from RocksDB");
  });
}

void RocksDBKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  Guarded("DeleteItem", OnFailure::kWrap, [&] {
    KeystoreLog().info("Deleting item from RocksDB with key: " + std::to_string(key));
    const ItemKey stored = MakeItemKey(HashedName(index), key);
    const rocksdb::Status status = Db()->Delete(rocksdb::WriteOptions(), AsSlice(stored));
    if (!status.ok() && !status.IsNotFound()) Fail("Failed to delete item: ", status);
    KeystoreLog().info("Item successfully deleted from RocksDB");
  });
}

nivora::Array2D<unsigned char> RocksDBKeystore::GetItem(const uint64_t& index,
                                                        const uint64_t& key) {
  return Guarded(
      "GetItem", OnFailure::kWrapAs,
      [&] {
        KeystoreLog().info("Getting item from RocksDB");
        const ItemKey stored = MakeItemKey(HashedName(index), key);
        rocksdb::PinnableSlice value;
        const rocksdb::Status status =
            Db()->Get(rocksdb::ReadOptions(), Db()->DefaultColumnFamily(), AsSlice(stored), &value);
        if (status.IsNotFound()) {
          KeystoreLog().warning("Key not found in RocksDB");
          return nivora::Array2D<unsigned char>();
        }
        if (!status.ok()) Fail("Failed to get item: ", status);
        KeystoreLog().info("Item found in RocksDB");
        return OneRow(BytesOf(value), value.size());
      },
      "Failed to retrieve item from RocksDB: ");
}

nivora::Array2D<unsigned char> RocksDBKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetItems", OnFailure::kWrap, [&] {
    const size_t n = keys.size();
    if (n == 0) {
      KeystoreLog().warning("No keys provided for batch retrieval");
      return nivora::Array2D<unsigned char>();
    }
    KeystoreLog().info("Getting " + std::to_string(n) + " items from RocksDB");
    const size_t value_size = GetValueSizeImpl(index);
    if (value_size == 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    const BatchRead read = MultiGet(*Db(), HashedName(index), keys);
    nivora::Array2D<unsigned char> result(n, value_size);
    for (size_t i = 0; i < n; ++i) {
      // Absent keys and values of another width stay zero rows.
      if (read.statuses[i].ok() && read.values[i].size() == value_size) {
        std::memcpy(result.row(i), read.values[i].data(), value_size);
      }
    }
    KeystoreLog().info("Items successfully retrieved from RocksDB");
    return result;
  });
}

std::vector<std::vector<uint8_t>> RocksDBKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return Guarded("BatchGetVariable", OnFailure::kWrap, [&] {
    const size_t n = keys.size();
    if (n == 0) {
      KeystoreLog().warning("No keys provided for batch retrieval");
      return std::vector<std::vector<uint8_t>>();
    }
    KeystoreLog().info("Getting " + std::to_string(n) + " items from RocksDB");
    const BatchRead read = MultiGet(*Db(), HashedName(index), keys);
    std::vector<std::vector<uint8_t>> result(n);
    for (size_t i = 0; i < n; ++i) {
      if (!read.statuses[i].ok()) continue;
      const uint8_t* bytes = BytesOf(read.values[i]);
      result[i].assign(bytes, bytes + read.values[i].size());
    }
    KeystoreLog().info("Items successfully retrieved from RocksDB");
    return result;
  });
}

std::vector<bool> RocksDBKeystore::CompareAndSetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<uint8_t>>& expected,
    const std::vector<std::vector<uint8_t>>& values) {
  CheckCompareAndSetBatch(keys, expected.size(), values.size());
  return Guarded("CompareAndSetItems", OnFailure::kWrap, [&] {
    TransactionGuard guard = BeginGuarded(*Db());
    const uint64_t hashed = HashedName(index);
    std::vector<ItemKey> items(keys.size());
    std::vector<KeyToLock> locks(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      items[i] = MakeItemKey(hashed, keys[i]);
      locks[i] = {AsSlice(items[i]), "Failed to get item: "};
    }
    // The exclusive locks, held to commit, keep every other write of the
    // keys out from the compare to the store.
    LockInByteOrder(*Db(), *guard.txn, std::move(locks));
    std::vector<bool> stored(keys.size(), false);
    for (size_t i = 0; i < keys.size(); ++i) {
      const ItemKey& item = items[i];
      rocksdb::PinnableSlice current;
      const rocksdb::Status read =
          guard.txn->GetForUpdate(rocksdb::ReadOptions(), Db()->DefaultColumnFamily(),
                                  AsSlice(item), &current, /*exclusive=*/true,
                                  /*do_validate=*/true);
      if (!read.ok() && !read.IsNotFound()) Fail("Failed to get item: ", read);
      if (!HoldsExpected(read.ok() ? BytesOf(current) : nullptr, current.size(),
                         std::span<const uint8_t>(expected[i]))) {
        continue;
      }
      const rocksdb::Status put =
          guard.txn->Put(AsSlice(item), AsSlice(values[i].data(), values[i].size()));
      if (!put.ok()) Fail("Failed to put item: ", put);
      stored[i] = true;
    }
    CommitGuarded(guard);
    return stored;
  });
}

bool RocksDBKeystore::CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                           const uint8_t* data, size_t size,
                                           const uint64_t& version_key,
                                           const uint64_t& expected_version,
                                           ExpectedMap expected_map) {
  return Guarded("PushMap", OnFailure::kWrap, [&] {
    KeystoreLog().info("Pushing map. Expected version: " + std::to_string(expected_version));
    TransactionGuard guard = BeginGuarded(*Db());
    const uint64_t hashed = HashedName(index);
    const ItemKey version_stored = MakeItemKey(hashed, version_key);
    const ItemKey map_stored = MakeItemKey(hashed, map_key);

    // The exclusive locks on the version and map keys, held to commit or
    // rollback, make the compare and both writes one step for every other
    // push.
    LockInByteOrder(*Db(), *guard.txn,
                    {{AsSlice(version_stored), "Failed to get version: "},
                     {AsSlice(map_stored), "Failed to get map value: "}});
    rocksdb::PinnableSlice current_bytes;
    const rocksdb::Status read = guard.txn->GetForUpdate(
        rocksdb::ReadOptions(), Db()->DefaultColumnFamily(), AsSlice(version_stored),
        &current_bytes, /*exclusive=*/true, /*do_validate=*/true);
    uint64_t current = 0;
    if (read.ok()) {
      current = ParseVersion(current_bytes, read);
    } else if (!read.IsNotFound()) {
      Fail("Failed to get version: ", read);
    }
    if (current != expected_version) {
      KeystoreLog().warning("Version mismatch: expected " + std::to_string(expected_version) +
                            ", got " + std::to_string(current));
      return false;  // the guard rolls back
    }

    if (expected_map) {
      rocksdb::PinnableSlice stored_map;
      const rocksdb::Status map_read = guard.txn->GetForUpdate(
          rocksdb::ReadOptions(), Db()->DefaultColumnFamily(), AsSlice(map_stored), &stored_map,
          /*exclusive=*/true, /*do_validate=*/true);
      if (!map_read.ok() && !map_read.IsNotFound()) Fail("Failed to get map value: ", map_read);
      if (!HoldsExpected(map_read.ok() ? BytesOf(stored_map) : nullptr, stored_map.size(),
                         expected_map)) {
        KeystoreLog().warning("Map mismatch at version " + std::to_string(expected_version));
        return false;  // the guard rolls back
      }
    }
    rocksdb::Status status = guard.txn->Put(AsSlice(map_stored), AsSlice(data, size));
    if (!status.ok()) Fail("Failed to put map value: ", status);
    const auto next = EncodeVersion(expected_version + 1);
    status = guard.txn->Put(AsSlice(version_stored), AsSlice(next.data(), next.size()));
    if (!status.ok()) Fail("Failed to put version: ", status);
    CommitGuarded(guard);
    KeystoreLog().info("Map and version successfully pushed to RocksDB");
    return true;
  });
}

bool RocksDBKeystore::PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                                             size_t size) {
  return Guarded("PushConfigItemIfAbsent", OnFailure::kWrap, [&] {
    TransactionGuard guard = BeginGuarded(*Db());
    const std::string key = MakeConfigKey(name);
    rocksdb::PinnableSlice existing;
    if (ReadConfigForUpdate(*Db(), guard, key, existing)) return false;  // the guard rolls back
    const rocksdb::Status status = guard.txn->Put(key, AsSlice(data, size));
    if (!status.ok()) Fail("Failed to put config item: ", status);
    CommitGuarded(guard);
    return true;
  });
}

bool RocksDBKeystore::DeleteConfigItemIf(const std::string& name, const uint8_t* data,
                                         size_t size) {
  return Guarded("DeleteConfigItemIf", OnFailure::kWrap, [&] {
    KeystoreLog().info("Deleting config item from RocksDB if unchanged: " + name);
    TransactionGuard guard = BeginGuarded(*Db());
    const std::string key = MakeConfigKey(name);
    rocksdb::PinnableSlice current;
    if (!ReadConfigForUpdate(*Db(), guard, key, current) ||
        !HoldsExpected(BytesOf(current), current.size(), std::span<const uint8_t>(data, size))) {
      return false;  // the guard rolls back
    }
    const rocksdb::Status status = guard.txn->Delete(key);
    if (!status.ok()) Fail("Failed to delete config item: ", status);
    CommitGuarded(guard);
    return true;
  });
}

bool RocksDBKeystore::ReplaceConfigItemIf(const std::string& name, const uint8_t* expected,
                                          size_t expected_size, const uint8_t* data,
                                          size_t size) {
  if (expected_size == 0) return PushConfigItemIfAbsent(name, data, size);
  return Guarded("ReplaceConfigItemIf", OnFailure::kWrap, [&] {
    TransactionGuard guard = BeginGuarded(*Db());
    const std::string key = MakeConfigKey(name);
    rocksdb::PinnableSlice current;
    if (!ReadConfigForUpdate(*Db(), guard, key, current) ||
        !HoldsExpected(BytesOf(current), current.size(),
                       std::span<const uint8_t>(expected, expected_size))) {
      return false;  // the guard rolls back
    }
    const rocksdb::Status status = guard.txn->Put(key, AsSlice(data, size));
    if (!status.ok()) Fail("Failed to put config item: ", status);
    CommitGuarded(guard);
    return true;
  });
}

VersionedMap RocksDBKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                         const uint64_t& version_key) {
  return Guarded(
      "GetMap", OnFailure::kWrapAs,
      [&] {
        KeystoreLog().info("Getting map and version from RocksDB");
        // Both reads on one snapshot: a map older than its version would win
        // the next compare-and-set and hand out positions twice.
        rocksdb::ManagedSnapshot snapshot(Db());
        rocksdb::ReadOptions options;
        options.snapshot = snapshot.snapshot();
        const uint64_t hashed = HashedName(index);

        VersionedMap result;
        const ItemKey map_stored = MakeItemKey(hashed, map_key);
        rocksdb::PinnableSlice value;
        rocksdb::Status status =
            Db()->Get(options, Db()->DefaultColumnFamily(), AsSlice(map_stored), &value);
        if (status.ok()) {
          result.map = OneRow(BytesOf(value), value.size());
        } else if (!status.IsNotFound()) {
          Fail("Failed to get map: ", status);
        }

        const ItemKey version_stored = MakeItemKey(hashed, version_key);
        value.Reset();
        status = Db()->Get(options, Db()->DefaultColumnFamily(), AsSlice(version_stored), &value);
        if (status.ok()) {
          result.version = ParseVersion(value, status);
        } else if (!status.IsNotFound()) {
          Fail("Failed to get version: ", status);
        }
        KeystoreLog().info("Map and version retrieved from RocksDB");
        return result;
      },
      "Failed to retrieve map from RocksDB: ");
}

void RocksDBKeystore::SetValueSizeImpl(const uint64_t& index, size_t value_size) {
  std::unique_lock lock(value_sizes_mutex_);
  value_sizes_[HashedName(index)] = value_size;
}

size_t RocksDBKeystore::GetValueSizeImpl(const uint64_t& index) const {
  std::shared_lock lock(value_sizes_mutex_);
  auto it = value_sizes_.find(HashedName(index));
  return it == value_sizes_.end() ? kDefaultValueSize : it->second;
}

std::string RocksDBKeystore::StorageIdentity() const { return FolderKey(db_path()); }

}  // namespace nivora_encrypted_index::internal::backing_store
