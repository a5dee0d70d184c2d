// The listing of the index names kept in a RocksDB location, for the Index
// API's list of indexes: through a config keystore, or without one. Without
// one, a config store this process has open (through
// RocksDBConnectionManager) is read through the open database, so the
// listing sees every write made so far; any other is opened read-only for
// the length of the call.
//
// Thread safety: may be called from any thread, also while keystores of the
// process use the same location.
#ifndef NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_INDEX_LISTING_H_
#define NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_INDEX_LISTING_H_

#include <string>
#include <vector>

#include "backing_store/external/rocksdb/rocksdb_keystore.h"
#include "core/db_config.h"

namespace nivora_encrypted_index {

// Every name its config items list (listed_index_name.h) in the config
// store (<data folder>/config) of the location of `config`, in ascending
// byte order, each once. A location without a
// config store lists nothing and creates nothing. Throws std::runtime_error
// "Failed to open RocksDB: <status>" when the store cannot be opened, and
// "Failed to list RocksDB indexes: <status>" when its scan fails; the file
// system's exception when the folder's status cannot be read.
std::vector<std::string> ListRocksDBIndexes(const nivora::DBConfig& config);

// The same names, read through the database of `store`, a config keystore:
// in a forked child that inherited it, throws as its own calls do
// (RocksDBConnectionLease::db(): the database is the parent's), where a
// listing by location would open the folder read-only beside the parent.
// Throws "Failed to list RocksDB indexes: <status>" when the scan fails.
std::vector<std::string> ListRocksDBIndexes(const internal::backing_store::RocksDBKeystore& store);

}  // namespace nivora_encrypted_index

#endif  // NIVORA_BACKING_STORE_EXTERNAL_ROCKSDB_ROCKSDB_INDEX_LISTING_H_
