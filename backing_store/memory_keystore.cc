/*
 * Keeps each index's items in memory as byte vectors, one table per index in tables_ keyed by
 * HashedName(index), and each index's fixed value width in value_sizes_. Writers reach a table
 * through TableFor, which creates it, while readers and compare steps use FindTable, which never
 * creates one and lets them answer empty, zero or default. A versioned map is two ordinary items,
 * the map and an encoded version, in the same table as the index's other items. Most public
 * methods run inside Caught, so their failures leave as std::runtime_error. Config items are
 * accepted or refused but never stored.
 */
#include "backing_store/memory_keystore.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "backing_store/item_bytes.h"
#include "backing_store/keystore_log.h"
#include "core/parallel_for.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// Runs `operation`; any std::exception is logged as
// "Exception in <method>: <what>" and rethrown as std::runtime_error, with
// `thrown_prefix` + what() as its text when a prefix is given, else the
// logged text.
template <typename Operation>
auto Caught(const char* method, const char* thrown_prefix, const Operation& operation)
    -> decltype(operation()) {
  // Exceptions from argument checks are converted too. For example, std::invalid_argument thrown
  // inside BatchGetItems leaves as std::runtime_error("Exception in BatchGetItems: " + its text).
  try {
    return operation();
  } catch (const std::exception& e) {
    const std::string line = std::string("Exception in ") + method + ": " + e.what();
    KeystoreLog().error(line);
    if (thrown_prefix != nullptr) throw std::runtime_error(thrown_prefix + std::string(e.what()));
    throw std::runtime_error(line);
  }
}

}  // namespace

// The config is unused; only the store type is kept.
MemoryKeystore::MemoryKeystore(nivora::DBConfig& /*config*/, const BackingStoreType& type)
    : store_type_(type) {
  KeystoreLog().info("MemoryKeystore constructor called");
}

MemoryKeystore::~MemoryKeystore() = default;

// Read-only lookup: returns null for an unknown index instead of inserting, so queries never leave
// empty tables behind.
MemoryKeystore::Table* MemoryKeystore::FindTable(const uint64_t& index) {
  auto it = tables_.find(HashedName(index));
  return it == tables_.end() ? nullptr : &it->second;
}

// operator[] creates an empty table on first use. Writers call this only after their argument
// checks, so a rejected batch creates no table.
MemoryKeystore::Table& MemoryKeystore::TableFor(const uint64_t& index) {
  return tables_[HashedName(index)];
}

// Not wrapped in Caught, so a failed check reaches the caller as std::invalid_argument. An
// existing value under a key is replaced by the row's cols bytes.
void MemoryKeystore::BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                                        const nivora::Array2D<unsigned char>& values) {
  const size_t n = keys.size();
  KeystoreLog().info("Pushing " + std::to_string(n) + " items to Memory");
  CheckFixedBatch(keys, values.rows, values.cols, GetValueSizeImpl(index));
  Table& table = TableFor(index);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* row = values.row(i);
    table[keys[i]].assign(row, row + values.cols);
  }
  KeystoreLog().info("Items successfully pushed to Memory");
}

// An empty value is skipped, which leaves any value already stored under that key unchanged rather
// than clearing it.
void MemoryKeystore::BatchPushVariableImpl(const uint64_t& index,
                                           const std::vector<uint64_t>& keys,
                                           const std::vector<std::vector<uint8_t>>& values) {
  KeystoreLog().info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  CheckVariableBatch(keys, values.size());
  Table& table = TableFor(index);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!values[i].empty()) table[keys[i]] = values[i];
  }
  KeystoreLog().info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                              size_t size) {
  // A zero size stores an empty value under the key.
  Caught("PushItem", nullptr, [&] {
    KeystoreLog().info("Pushing item to Memory with key: " + std::to_string(key));
    TableFor(index)[key].assign(data, data + size);
    KeystoreLog().info("Item successfully pushed to Memory");
  });
}

bool MemoryKeystore::CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                          const uint8_t* data, size_t size,
                                          const uint64_t& version_key,
                                          const uint64_t& expected_version,
                                          ExpectedMap expected_map) {
  // Logged under the name "PushMap". Nothing is written unless both the version and the map match.
  return Caught("PushMap", nullptr, [&] {
    KeystoreLog().info("Pushing map. Expected version: " + std::to_string(expected_version));
    // The current version reads as 0 when the index has no table, no version item, or a version
    // item of the wrong length, so the first push of a map expects version 0.
    uint64_t current = 0;
    const std::vector<uint8_t>* stored_map = nullptr;
    // FindTable rather than TableFor, so a rejected compare does not create the table.
    if (Table* table = FindTable(index)) {
      auto it = table->find(version_key);
      if (it != table->end() && it->second.size() == kVersionBytes) {
        current = DecodeVersion(it->second.data());
      }
      if (auto map = table->find(map_key); map != table->end()) stored_map = &map->second;
    }
    if (current != expected_version) {
      KeystoreLog().warning("Version mismatch: expected " + std::to_string(expected_version) +
                            ", got " + std::to_string(current));
      return false;
    }
    if (!HoldsExpected(stored_map ? stored_map->data() : nullptr,
                       stored_map ? stored_map->size() : 0, expected_map)) {
      KeystoreLog().warning("Map mismatch at version " + std::to_string(expected_version));
      return false;
    }
    // Example: expected_version 3 with a stored version of 3 writes the map and stores version 4.
    // A caller whose expected version is then still 3 fails the version check.
    Table& table = TableFor(index);
    table[map_key].assign(data, data + size);
    const auto version = EncodeVersion(expected_version + 1);
    table[version_key].assign(version.begin(), version.end());
    KeystoreLog().info("Map and version successfully pushed to Memory");
    return true;
  });
}

std::vector<bool> MemoryKeystore::CompareAndSetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<uint8_t>>& expected,
    const std::vector<std::vector<uint8_t>>& values) {
  // Neither the checks nor the loop run in Caught, so a mismatch in sizes reaches the caller as
  // std::invalid_argument. Each key is handled alone, with no all-or-nothing across the batch.
  CheckCompareAndSetBatch(keys, expected.size(), values.size());
  Table& table = TableFor(index);
  std::vector<bool> stored(keys.size(), false);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = table.find(keys[i]);
    // An empty expected record matches both an absent key and a stored empty value. A duplicate
    // key is compared against what an earlier entry just wrote: keys {7,7}, expected {"", "a"},
    // values {"a","b"} on an absent 7 stores both, leaving "b".
    const bool holds = it == table.end() ? expected[i].empty() : it->second == expected[i];
    if (!holds) continue;
    // Unlike BatchPushVariableImpl, an empty value is stored here.
    table[keys[i]] = values[i];
    stored[i] = true;
  }
  return stored;
}

void MemoryKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                          const std::vector<uint64_t>& keys) {
  Caught("BatchDeleteItems", nullptr, [&] {
    KeystoreLog().info("Deleting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      KeystoreLog().warning("No keys provided for batch deletion");
      return;
    }
    auto it = tables_.find(HashedName(index));
    if (it == tables_.end()) {
      KeystoreLog().warning("Index name for hashed_index_name does not exist.");
    } else {
      // Keys that are absent are ignored. The table is dropped once empty, but value_sizes_ keeps
      // the index's width.
      for (uint64_t key : keys) it->second.erase(key);
      if (it->second.empty()) tables_.erase(it);
    }
    KeystoreLog().info("Items successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  Caught("DeleteItem", nullptr, [&] {
    KeystoreLog().info("Deleting item from Memory with key: " + std::to_string(key));
    Table* table = FindTable(index);
    if (table == nullptr) {
      KeystoreLog().warning("Index name not found during DeleteItem");
      return;
    }
    // The table stays, even when this was its last item.
    table->erase(key);
    KeystoreLog().info("Item successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteIndexImpl(const uint64_t& index) {
  // The width is erased even when no table exists, so later width lookups fall back to
  // kDefaultValueSize.
  Caught("DeleteIndex", nullptr, [&] {
    KeystoreLog().info("Deleting index from Memory");
    value_sizes_.erase(HashedName(index));
    if (tables_.erase(HashedName(index)) != 0) {
      KeystoreLog().info("Index successfully deleted from Memory");
    } else {
      KeystoreLog().warning("Cannot delete index. Index does not exist.");
    }
  });
}

nivora::Array2D<unsigned char> MemoryKeystore::GetItem(const uint64_t& index,
                                                       const uint64_t& key) {
  // A missing index or key gives an empty array rather than an error. Only a thrown failure
  // carries the "Failed to retrieve item" prefix.
  return Caught("GetItem", "Failed to retrieve item from MemoryKeystore: ", [&] {
    KeystoreLog().info("Getting item from Memory");
    Table* table = FindTable(index);
    if (table == nullptr) {
      KeystoreLog().warning("Index name not found in MemoryKeystore");
      return nivora::Array2D<unsigned char>();
    }
    auto it = table->find(key);
    if (it == table->end()) {
      KeystoreLog().warning("Key not found in MemoryKeystore for index");
      return nivora::Array2D<unsigned char>();
    }
    KeystoreLog().info("Item found in Memory");
    return OneRow(it->second.data(), it->second.size());
  });
}

VersionedMap MemoryKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                        const uint64_t& version_key) {
  return Caught("GetMap", "Failed to retrieve map from MemoryKeystore: ", [&] {
    KeystoreLog().info("Getting map and version from Memory");
    // Map and version are looked up independently. Either one may stay as VersionedMap
    // default-constructs it while the other is filled.
    VersionedMap result;
    Table* table = FindTable(index);
    if (table == nullptr) {
      KeystoreLog().warning("Index name not found in MemoryKeystore");
      return result;
    }
    if (auto it = table->find(map_key); it != table->end()) {
      result.map = OneRow(it->second.data(), it->second.size());
    } else {
      KeystoreLog().warning("Map key not found in MemoryKeystore for index");
    }
    if (auto it = table->find(version_key); it == table->end()) {
      KeystoreLog().warning("Version key not found in MemoryKeystore for index");
    } else if (it->second.size() != kVersionBytes) {
      KeystoreLog().warning("Version data has incorrect size");
    } else {
      result.version = DecodeVersion(it->second.data());
    }
    KeystoreLog().info("Map and version retrieved from Memory");
    return result;
  });
}

nivora::Array2D<unsigned char> MemoryKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return Caught("BatchGetItems", nullptr, [&] {
    const size_t n = keys.size();
    // An empty key list returns before the width is checked, so a zero width is only reported for
    // a non-empty batch.
    if (n == 0) {
      KeystoreLog().warning("No keys provided for batch retrieval");
      return nivora::Array2D<unsigned char>();
    }
    KeystoreLog().info("Getting " + std::to_string(n) + " items from Memory");
    // An index whose width was never set is read at kDefaultValueSize.
    const size_t value_size = GetValueSizeImpl(index);
    const Table* table = FindTable(index);
    if (table == nullptr) {
      KeystoreLog().warning("Index not found in MemoryKeystore. Returning default values.");
    }
    if (value_size == 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    // One row per key in key order. For example, 3 keys at width 16 give a 3 by 16 array, returned
    // unfilled when the index has no table.
    nivora::Array2D<unsigned char> result(n, value_size);
    if (table == nullptr) return result;
    // A value of another length (another index's width, or a variable item)
    // reads as a zero row rather than a short or over-long copy.
    nivora::ParallelForStatic(n, nivora::kSerialReadLimit, [&](size_t i) {
      auto it = table->find(keys[i]);
      if (it != table->end() && it->second.size() == value_size) {
        std::memcpy(result.row(i), it->second.data(), value_size);
      }
    });
    KeystoreLog().info("Items successfully retrieved from Memory");
    return result;
  });
}

std::vector<std::vector<uint8_t>> MemoryKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return Caught("BatchGetVariable", nullptr, [&] {
    const size_t n = keys.size();
    if (n == 0) {
      KeystoreLog().warning("No keys provided for batch retrieval");
      return std::vector<std::vector<uint8_t>>();
    }
    KeystoreLog().info("Getting " + std::to_string(n) + " items from Memory");
    // A missing key leaves an empty vector, which looks the same as a stored empty value.
    std::vector<std::vector<uint8_t>> result(n);
    const Table* table = FindTable(index);
    if (table == nullptr) {
      KeystoreLog().warning("Index not found in MemoryKeystore. Returning empty vectors.");
      return result;
    }
    nivora::ParallelForStatic(n, nivora::kSerialReadLimit, [&](size_t i) {
      auto it = table->find(keys[i]);
      if (it != table->end()) result[i] = it->second;
    });
    KeystoreLog().info("Items successfully retrieved from Memory");
    return result;
  });
}

// Counts every item in the table, including any map and version items written by
// CompareAndSetMapImpl.
size_t MemoryKeystore::GetTotalSize(const uint64_t& index) {
  const Table* table = FindTable(index);
  return table == nullptr ? 0 : table->size();
}

// Lists keys in the table's iteration order, including any map and version keys.
std::vector<uint64_t> MemoryKeystore::GetAllKeys(const uint64_t& index) {
  std::vector<uint64_t> keys;
  if (const Table* table = FindTable(index)) {
    keys.reserve(table->size());
    for (const auto& [key, value] : *table) keys.push_back(key);
  }
  return keys;
}

// Discards the item.
void MemoryKeystore::PushConfigItem(const std::string& /*name*/, const uint8_t* /*data*/,
                                    size_t /*size*/) {}

// Stores nothing but reports the item as newly placed.
bool MemoryKeystore::PushConfigItemIfAbsent(const std::string& /*name*/,
                                            const uint8_t* /*data*/, size_t /*size*/) {
  return true;
}

nivora::Array2D<unsigned char> MemoryKeystore::LoadConfigItem(const std::string& /*name*/) {
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

// Always false, since config items are never stored.
bool MemoryKeystore::ConfigItemExists(const std::string& /*name*/) { return false; }

void MemoryKeystore::DeleteConfigItem(const std::string& /*name*/) {
  KeystoreLog().warning("MemoryKeystore does not support DeleteConfigItem");
}

bool MemoryKeystore::DeleteConfigItemIf(const std::string& /*name*/, const uint8_t* /*data*/,
                                        size_t /*size*/) {
  KeystoreLog().warning("MemoryKeystore does not support DeleteConfigItemIf");
  return false;
}

// Kept apart from tables_, so a width outlives BatchDeleteItemsImpl emptying and dropping the
// table. Only DeleteIndexImpl clears it.
void MemoryKeystore::SetValueSizeImpl(const uint64_t& index, size_t value_size) {
  value_sizes_[HashedName(index)] = value_size;
}

// Falls back to kDefaultValueSize for an index that has no width set.
size_t MemoryKeystore::GetValueSizeImpl(const uint64_t& index) const {
  auto it = value_sizes_.find(HashedName(index));
  return it == value_sizes_.end() ? kDefaultValueSize : it->second;
}

}  // namespace nivora_encrypted_index::internal::backing_store
