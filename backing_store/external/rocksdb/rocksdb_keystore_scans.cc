// RocksDBKeystore: config items, the scans of one index and its deletion.
#include <memory>
#include <stdexcept>
#include <string>

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include "backing_store/external/rocksdb/rocksdb_failure.h"
#include "backing_store/external/rocksdb/rocksdb_item_key.h"
#include "backing_store/external/rocksdb/rocksdb_keystore.h"
#include "backing_store/item_bytes.h"

namespace nivora_encrypted_index::internal::backing_store {
// Replaces whatever the name held, with no compare, and takes the payload as is; an empty payload
// is stored as an empty value.
void RocksDBKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t size) {
  Guarded("PushConfigItem", OnFailure::kWrap, [&] {
    KeystoreLog().info("Pushing config item to RocksDB");
    const rocksdb::Status status =
        Db()->Put(rocksdb::WriteOptions(), MakeConfigKey(name), AsSlice(data, size));
    if (!status.ok()) Fail("Failed to put config item: ", status);
    KeystoreLog().info("Config item successfully pushed to RocksDB");
  });
}

// The value is copied into its own matrix by OneRow before the PinnableSlice goes out of scope, so
// the returned matrix does not depend on RocksDB's pinned memory. A stored empty value comes back
// as a 0 x 0 matrix, since OneRow returns that for size 0.
nivora::Array2D<unsigned char> RocksDBKeystore::LoadConfigItem(const std::string& name) {
  return Guarded("LoadConfigItem", OnFailure::kWrap, [&] {
    KeystoreLog().info("Loading config item from RocksDB");
    rocksdb::PinnableSlice value;
    const rocksdb::Status status =
        Db()->Get(rocksdb::ReadOptions(), Db()->DefaultColumnFamily(), MakeConfigKey(name), &value);
    // Absence gets its own message and a WARNING line, kept apart from real read failures; unlike
    // item reads, a missing config item is an error here.
    if (status.IsNotFound()) {
      nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::WARNING,
                                              "Config item not found in RocksDB",
                                              "Config item not found");
    }
    if (!status.ok()) Fail("Failed to get config item: ", status);
    KeystoreLog().info("Config item found in RocksDB");
    return OneRow(BytesOf(value), value.size());
  });
}

// Reads the whole value only to learn whether the key exists; the bytes themselves are discarded.
bool RocksDBKeystore::ConfigItemExists(const std::string& name) {
  return Guarded("ConfigItemExists", OnFailure::kWrap, [&] {
    rocksdb::PinnableSlice value;
    const rocksdb::Status status =
        Db()->Get(rocksdb::ReadOptions(), Db()->DefaultColumnFamily(), MakeConfigKey(name), &value);
    // Absence is the only answer that is not an error, and it is not logged.
    if (status.IsNotFound()) return false;
    // A read error is not absence: a new index must not replace one that
    // could not be read.
    if (!status.ok()) Fail("Failed to get config item: ", status);
    return true;
  });
}

void RocksDBKeystore::DeleteConfigItem(const std::string& name) {
  Guarded("DeleteConfigItem", OnFailure::kWrap, [&] {
    KeystoreLog().info("Deleting config item from RocksDB: " + name);
    const rocksdb::Status status = Db()->Delete(rocksdb::WriteOptions(), MakeConfigKey(name));
    // An absent name is not a failure, so deleting a name twice succeeds both times.
    if (!status.ok() && !status.IsNotFound()) Fail("Failed to delete config item: ", status);
    KeystoreLog().info("Config item successfully deleted from RocksDB");
  });
}

// Bounds the iteration to the half-open range from the index's prefix to the prefix's successor.
// When PrefixSuccessor gives none, no upper bound is set, and the starts_with test below ends the
// loop instead.
template <typename Visit>
void RocksDBKeystore::ScanIndex(const uint64_t& index, const Visit& visit) {
  const IndexPrefix prefix = MakeIndexPrefix(HashedName(index));
  const std::optional<IndexPrefix> end = PrefixSuccessor(prefix);
  // Declared outside the if because options keeps only a pointer to it; it must outlive the
  // iterator, which reads the bound on every step.
  rocksdb::Slice upper_bound;
  rocksdb::ReadOptions options;
  options.auto_prefix_mode = true;
  options.prefix_same_as_start = true;
  if (end) {
    upper_bound = AsSlice(*end);
    options.iterate_upper_bound = &upper_bound;
  }
  const std::unique_ptr<rocksdb::Iterator> it(Db()->NewIterator(options));
  for (it->Seek(AsSlice(prefix)); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    // A key shorter than the prefix cannot belong to the index and is skipped without ending the
    // scan.
    if (key.size() < kIndexPrefixBytes) continue;
    // Keys come in byte order, so the first key without the prefix lies past the whole index and
    // the scan can stop.
    if (!key.starts_with(AsSlice(prefix))) break;
    // Keys of another length are not items of this keystore.
    if (key.size() == kItemKeyBytes) visit(key);
  }
  // An iterator that stopped on an error must not pass for the end of the
  // index: a cache fill or an index deletion would silently miss items.
  if (!it->status().ok()) Fail("Failed to scan index: ", it->status());
}

// There is no stored counter: the count costs one full scan of the index's keys.
size_t RocksDBKeystore::GetTotalSize(const uint64_t& index) {
  return Guarded("GetTotalSize", OnFailure::kWrap, [&] {
    size_t count = 0;
    ScanIndex(index, [&](const rocksdb::Slice&) { ++count; });
    return count;
  });
}

// Keys come back in stored byte order. With little-endian item keys this is not numeric order: key
// 256 (bytes 00 01 ...) precedes key 1 (bytes 01 00 ...).
std::vector<uint64_t> RocksDBKeystore::GetAllKeys(const uint64_t& index) {
  return Guarded("GetAllKeys", OnFailure::kWrap, [&] {
    std::vector<uint64_t> keys;
    ScanIndex(index, [&](const rocksdb::Slice& key) { keys.push_back(ItemKeyOf(key)); });
    return keys;
  });
}

// Scan, batch delete, then compaction. Only a failure of the scan or of the deletes throws; a
// failed compaction only logs a warning, because the deletes are already written.
void RocksDBKeystore::DeleteIndexImpl(const uint64_t& index) {
  Guarded("DeleteIndex", OnFailure::kWrap, [&] {
    KeystoreLog().info("Deleting index data from RocksDB");
    // The keys are collected first so the same list can be deleted both here and in the cache.
    const std::vector<uint64_t> keys = GetAllKeys(index);
    if (!keys.empty()) {
      BatchDeleteItemsImpl(index, keys);
      // The cache copy is deleted through its Impl directly, before Keystore::DeleteIndex clears
      // the cache and marks the index not loaded.
      if (Keystore* cache = GetCache()) cache->BatchDeleteItemsImpl(index, keys);
    }
    // Compact exactly the index's key range now rather than leave the
    // deleted items to background compaction.
    const IndexPrefix begin = MakeIndexPrefix(HashedName(index));
    const std::optional<IndexPrefix> end = PrefixSuccessor(begin);
    const rocksdb::Slice begin_slice = AsSlice(begin);
    rocksdb::Slice end_slice;
    if (end) end_slice = AsSlice(*end);
    rocksdb::CompactRangeOptions options;
    options.change_level = true;
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    // A null end makes RocksDB compact from begin to the end of the key space, which covers the
    // case where the prefix has no successor.
    const rocksdb::Status status = Db()->CompactRange(options, Db()->DefaultColumnFamily(),
                                                     &begin_slice, end ? &end_slice : nullptr);
    if (status.ok()) {
      KeystoreLog().info("Compaction completed after index deletion");
    } else {
      KeystoreLog().warning("CompactRange after delete failed: " + status.ToString());
    }
    KeystoreLog().info("Index data successfully deleted from RocksDB");
  });
}

}  // namespace nivora_encrypted_index::internal::backing_store
