// The engine client's stored configuration ("<index name>.nei"), config
// items in general, the payload size and deletion of the index.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/log_and_throw.h"
#include "core/test_points.h"
#include "core/write_fence.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/deletion_marker.h"
#include "engine_config_generated.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
using internal::encrypted_index::EngineConfigTable;
using internal::encrypted_index::EngineConfigTableBuilder;

// Rounds of reading a config item again when another client of the index
// stored it between this one's read and its conditional store.
constexpr int kConfigStoreRounds = 16;

constexpr uint64_t kMinTreeDepth = 1;
constexpr uint64_t kMaxTreeDepth = 32;

}  // namespace

std::string Client::EngineConfigName() const {
  return index_name_ + internal::encrypted_index::kEngineConfigSuffix;
}

void Client::SetVectorsValueSize() {
  vectors_keystore_->SetValueSize(list_id_, payload_size_ + crypto::kRecordOverhead);
}

std::vector<uint8_t> Client::SerializeIndexConfig() {
  const auto threads = ThreadScope();
  flatbuffers::FlatBufferBuilder builder;
  const auto version = builder.CreateString(version_);
  const auto salt = store_salt_.empty() ? flatbuffers::Offset<flatbuffers::Vector<uint8_t>>()
                                        : builder.CreateVector(store_salt_);
  EngineConfigTableBuilder table(builder);
  table.add_index_value_size(index_value_size_);
  table.add_payload_size(payload_size_);
  table.add_vocab_size(vocab_size_);
  table.add_tree_depth(tree_depth_);
  table.add_version(version);
  if (!store_salt_.empty()) table.add_store_salt(salt);
  builder.Finish(table.Finish());
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

namespace {

// The verified table of a configuration buffer; null for an invalid one.
const EngineConfigTable* VerifiedTable(const std::vector<uint8_t>& blob) {
  flatbuffers::Verifier verifier(blob.data(), blob.size(), /*max_depth=*/64,
                                 /*max_tables=*/1000000, /*check_alignment=*/true);
  return engine::VerifyEngineConfigTableBuffer(verifier) ? engine::GetEngineConfigTable(blob.data())
                                                         : nullptr;
}

std::vector<uint8_t> StoreSaltOf(const EngineConfigTable& table) {
  const flatbuffers::Vector<uint8_t>* salt = table.store_salt();
  return salt != nullptr ? std::vector<uint8_t>(salt->begin(), salt->end())
                         : std::vector<uint8_t>();
}

}  // namespace

void Client::DeserializeIndexConfig(const std::vector<uint8_t>& blob) {
  const auto threads = ThreadScope();
  if (blob.empty()) {
    nivora::LogAndThrow<std::invalid_argument>(
        *logger_, nivora::ERROR, "Could not deserialize index config: buffer is empty");
  }
  const EngineConfigTable* table = VerifiedTable(blob);
  // A depth outside 1..32 would let positions share leaves (or overrun the
  // 32-bit position), so such a configuration is as unusable as a torn one.
  if (table == nullptr || table->tree_depth() < kMinTreeDepth ||
      table->tree_depth() > kMaxTreeDepth) {
    nivora::LogAndThrow<std::runtime_error>(
        *logger_, nivora::ERROR, "Could not deserialize index config: buffer is invalid");
  }
  std::vector<uint8_t> salt = StoreSaltOf(*table);
  if (salt != store_salt_) {
    store_salt_ = std::move(salt);
    ComputeIndexId();
  }
  tree_depth_ = table->tree_depth();
  vocab_size_ = table->vocab_size();
  counters_->Use(list_id_, vocab_size_);
  payload_size_ = table->payload_size();
  index_value_size_ = table->index_value_size();
  // Never written without a version; a table without one reads as "".
  version_ = table->version() != nullptr ? table->version()->str() : std::string();
  SetVectorsValueSize();
}

const crypto::Key& Client::SealingKeyOf(const std::string& item) const {
  return item == EngineConfigName() ? static_cast<const crypto::Key&>(index_key_)
                                    : static_cast<const crypto::Key&>(derivation_key_);
}

nivora::Array2D<unsigned char> Client::SealConfig(const std::string& item,
                                                  const std::vector<uint8_t>& blob) const {
  if (blob.empty()) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  return crypto::EncryptItemsFixed(blob.data(), 1, blob.size(), SealingKeyOf(item));
}

void Client::StoreConfig(const std::string& name, const std::vector<uint8_t>& blob) {
  const auto threads = ThreadScope();
  StoreOwnConfigItem(name, SealConfig(name, blob));
}

void Client::StoreEngineConfig() {
  const auto threads = ThreadScope();
  const nivora::Array2D<unsigned char> record =
      SealConfig(EngineConfigName(), SerializeIndexConfig());
  StoreOwnConfigItem(EngineConfigName(), record);
  BringMarkerToName(engine::ConfigDigest(record.data, record.cols));
}

void Client::StoreOwnConfigItem(const std::string& name,
                                const nivora::Array2D<unsigned char>& record) {
  if (config_keystore_->GetLocation() == nivora::Location::MEMORY) {
    config_keystore_->PushConfigItem(name, record.data, record.cols);
    return;
  }
  // Items are named by the index name alone: one stored over another
  // index's would take that index's state or name. So only over this
  // index's own as just read, or where none is, in one conditional step.
  for (int round = 0; round < kConfigStoreRounds; ++round) {
    const std::optional<nivora::Array2D<unsigned char>> own = OwnConfigRecord(name);
    if (!own && config_keystore_->ConfigItemExists(name)) {
      nivora::LogAndThrow<IndexDeleted>(*logger_, nivora::ERROR,
                                        DeletedOrReplacedMessage(index_name_));
    }
    nivora::internal::PassWriteFence();
    if (config_keystore_->ReplaceConfigItemIf(name, own ? own->data : nullptr,
                                              own ? own->rows * own->cols : 0, record.data,
                                              record.cols)) {
      return;
    }
  }
  nivora::LogAndThrow<std::runtime_error>(
      *logger_, nivora::ERROR,
      "Failed to store config item " + name + ": other clients kept changing it");
}

bool Client::StoreConfigIfAbsent(const std::string& name, const std::vector<uint8_t>& blob) {
  const auto threads = ThreadScope();
  const nivora::Array2D<unsigned char> record = SealConfig(name, blob);
  nivora::internal::PassWriteFence();
  return config_keystore_->PushConfigItemIfAbsent(name, record.data, record.cols);
}

std::vector<uint8_t> Client::LoadConfig(const std::string& name) {
  const auto threads = ThreadScope();
  return OpenConfig(name, config_keystore_->LoadConfigItem(name));
}

std::vector<uint8_t> Client::OpenConfig(const std::string& item,
                                        const nivora::Array2D<unsigned char>& record) const {
  const size_t record_size = record.rows * record.cols;
  // Decrypted straight into the result: the index state holds trained
  // quantizers, and no second plaintext copy should be left behind.
  const size_t plain_size = record_size >= crypto::kRecordOverhead
                                ? record_size - crypto::kRecordOverhead
                                : 0;
  std::vector<uint8_t> plain(std::max<size_t>(plain_size, 1));
  try {
    internal::encrypted_index::RequirePresentRecords(record.data, 1, record_size);
    crypto::DecryptItemsFixedInto(record.data, 1, record_size, SealingKeyOf(item), plain.data(),
                                  plain_size);
  } catch (const std::runtime_error&) {
    // Every config item of the index is sealed under its key: one that does
    // not open is, for the caller, a key that does not open the index.
    throw std::runtime_error("The index key does not open index '" + index_name_ +
                             "': its stored configuration does not decrypt with it.");
  }
  plain.resize(plain_size);
  return plain;
}

ChangeStamp Client::StoreIndexConfig(const std::vector<uint8_t>& blob) {
  const auto threads = ThreadScope();
  return StampedWrite(ChangeKind::kState, [&] { StoreConfig(StateItemName(generation_), blob); });
}

std::vector<uint8_t> Client::LoadIndexConfig() {
  const auto threads = ThreadScope();
  const uint64_t seen = FollowCurrentGeneration();
  try {
    return LoadConfig(StateItemName(seen));
  } catch (const std::exception&) {
    // A training that committed between the two reads has removed the state
    // of the generation just read: read the new one.
    if (FollowCurrentGeneration() == seen) throw;
    return LoadConfig(StateItemName(generation_));
  }
}

void Client::payload_size(size_t n) {
  const auto threads = ThreadScope();
  if (n == payload_size_) return;
  const size_t old = payload_size_;
  payload_size_ = n;
  // Rows of the old width must not be served from the RAM cache.
  if (old != 0) vectors_keystore_->ClearCacheForIndex(list_id_);
  SetVectorsValueSize();
  StampedWrite(ChangeKind::kItems, [&] { StoreEngineConfig(); });
}

void Client::StoreIndexValueSizeToConfig(const size_t& /*index_value_size*/) {
  const auto threads = ThreadScope();
  index_value_size_ = internal::encrypted_index::kIndexValueSize;
  StampedWrite(ChangeKind::kItems, [&] { StoreEngineConfig(); });
}

void Client::DeleteIndex(bool full) {
  const auto threads = ThreadScope();
  logger_->info("Deleting index " + index_name_);
  if (!full) {
    ClearItems();
    // The index lives on: its stores' value sizes went with their data.
    SetVectorsValueSize();
    // The emptied INDEX store lost the stamp: the advance starts it anew,
    // under tags no cache was marked with (and state tag 0, which makes the
    // Index API reread its state).
    StampedWrite(ChangeKind::kItems,
                 [&] { StoreEngineConfig(); });
    return;
  }
  DeleteWhole();
}

bool Client::OwnConfigItemExists(const std::string& name) {
  return OwnConfigRecord(name).has_value();
}

std::optional<nivora::Array2D<unsigned char>> Client::OwnConfigRecord(const std::string& name) {
  std::optional<nivora::Array2D<unsigned char>> record = StoredConfigRecord(name);
  if (!record) return std::nullopt;
  std::vector<uint8_t> plain;
  try {
    plain = OpenConfig(name, *record);
  } catch (const std::runtime_error&) {
    // Sealed under another key: another index holds the name now.
    return std::nullopt;
  }
  const crypto::ScopedCleanse wipe(plain);
  if (name != EngineConfigName()) return record;
  // The name of this index holds its store salt (another creation under
  // this key drew another).
  const EngineConfigTable* table = VerifiedTable(plain);
  if (table == nullptr || StoreSaltOf(*table) != store_salt_) return std::nullopt;
  return record;
}

bool Client::NameIsThisIndex() { return OwnConfigRecord(EngineConfigName()).has_value(); }

std::optional<std::vector<uint8_t>> Client::StoredNameSalt() {
  std::optional<std::vector<uint8_t>> plain = OpenedConfigItem(EngineConfigName());
  if (!plain) return std::nullopt;
  const crypto::ScopedCleanse wipe(*plain);
  const EngineConfigTable* table = VerifiedTable(*plain);
  if (table == nullptr) return std::nullopt;
  return StoreSaltOf(*table);
}

std::optional<nivora::Array2D<unsigned char>> Client::StoredConfigRecord(const std::string& name) {
  if (!config_keystore_->ConfigItemExists(name)) return std::nullopt;
  try {
    return config_keystore_->LoadConfigItem(name);
  } catch (const std::runtime_error&) {
    if (config_keystore_->ConfigItemExists(name)) throw;
    return std::nullopt;  // removed meanwhile
  }
}

std::optional<std::vector<uint8_t>> Client::OpenedConfigItem(const std::string& name) {
  const std::optional<nivora::Array2D<unsigned char>> record = StoredConfigRecord(name);
  if (!record) return std::nullopt;
  try {
    return OpenConfig(name, *record);
  } catch (const std::runtime_error&) {
    // Sealed under another key: another index holds the name now.
    return std::nullopt;
  }
}

void Client::DeleteConfigItemAsRead(const std::string& name, bool own) {
  const std::optional<nivora::Array2D<unsigned char>> record = StoredConfigRecord(name);
  if (!record) return;
  if (!own) {
    try {
      std::vector<uint8_t> plain = OpenConfig(name, *record);
      crypto::Cleanse(plain);
      return;  // this index's own
    } catch (const std::runtime_error&) {
      // sealed under another key
    }
  }
  nivora::internal::PassWriteFence();
  config_keystore_->DeleteConfigItemIf(name, record->data, record->rows * record->cols);
}

void Client::DeleteOwnConfigItem(const std::string& name) {
  // Only the very bytes judged its own: one stored since is another's.
  const std::optional<nivora::Array2D<unsigned char>> own = OwnConfigRecord(name);
  if (!own) return;
  nivora::internal::PassWriteFence();
  config_keystore_->DeleteConfigItemIf(name, own->data, own->rows * own->cols);
}

void Client::ClearItems() {
  tracker_->ExpectRecordRemoved();
  index_keystore_->DeleteIndex(list_id_);
  vectors_keystore_->DeleteIndex(list_id_);
  metadata_keystore_->DeleteIndex(index_id_);
  id_keystore_->DeleteIndex(index_id_);
  token_cache_->clear();
  counters_->Zero();
  index_value_size_ = internal::encrypted_index::kIndexValueSize;
}

}  // namespace nivora_encrypted_index
