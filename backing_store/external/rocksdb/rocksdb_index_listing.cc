#include "backing_store/external/rocksdb/rocksdb_index_listing.h"

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include <rocksdb/db.h>
#include <rocksdb/snapshot.h>

#include "backing_store/external/rocksdb/rocksdb_connection_manager.h"
#include "backing_store/external/rocksdb/rocksdb_item_key.h"
#include "backing_store/listed_index_name.h"

namespace nivora_encrypted_index {
namespace {

using internal::backing_store::kConfigKeyPrefix;
using internal::backing_store::ListedIndexName;

// The listed names (listed_index_name.h) at `snapshot` (null: the latest).
std::vector<std::string> ListIndexNames(rocksdb::DB& db, const rocksdb::Snapshot* snapshot) {
  rocksdb::ReadOptions options;
  options.snapshot = snapshot;
  // Config keys span many 8-byte prefixes: the scan must ignore the prefix
  // extractor of an open store.
  options.total_order_seek = true;
  // Ordered by name, which the keys' order is not: a name's key may sort
  // after the key of a longer name ("a.b.nei" before "a.nei").
  std::set<std::string> names;
  const std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(options));
  const rocksdb::Slice prefix(kConfigKeyPrefix.data(), kConfigKeyPrefix.size());
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    if (!key.starts_with(prefix)) break;
    const std::string_view item(key.data() + prefix.size(), key.size() - prefix.size());
    if (const auto index = ListedIndexName(item)) names.emplace(*index);
  }
  if (!it->status().ok()) {
    throw std::runtime_error("Failed to list RocksDB indexes: " + it->status().ToString());
  }
  return {names.begin(), names.end()};
}

// The names in an open database, at one snapshot of it.
std::vector<std::string> ListOpenIndexNames(rocksdb::DB* db) {
  rocksdb::ManagedSnapshot snapshot(db);
  return ListIndexNames(*db, snapshot.snapshot());
}

}  // namespace

std::vector<std::string> ListRocksDBIndexes(const nivora::DBConfig& config) {
  using internal::backing_store::RocksDBConnectionLease;
  const std::string path = internal::backing_store::DataDirectoryOf(config) + "/config";
  // A store this process has open: read it there, seeing every write so far.
  if (std::optional<RocksDBConnectionLease> lease = RocksDBConnectionLease::JoinIfOpen(path)) {
    return ListOpenIndexNames(lease->db());
  }
  if (!std::filesystem::exists(path)) return {};
  rocksdb::Options options;
  options.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status status =
      rocksdb::DB::OpenForReadOnly(options, path, &raw, /*error_if_wal_file_exists=*/false);
  const std::unique_ptr<rocksdb::DB> db(raw);
  if (!status.ok()) throw std::runtime_error("Failed to open RocksDB: " + status.ToString());
  return ListIndexNames(*db, nullptr);
}

std::vector<std::string> ListRocksDBIndexes(const internal::backing_store::RocksDBKeystore& store) {
  return ListOpenIndexNames(store.connection().db());
}

}  // namespace nivora_encrypted_index
