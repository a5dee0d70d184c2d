// Construction, destruction and the key schedule of the engine client.
#include "encrypted_index/client.h"

#include <omp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/little_endian.h"
#include "core/log_and_throw.h"
#include "encrypted_index/cryptography/hmac.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;

// Every 32-bit position has its own leaf only with 32 levels; deeper trees
// reuse bits, shallower ones share leaves. Depths outside 1..32 are refused.
constexpr int32_t kMaxTreeDepth = 32;

// Bytes of a creation's store salt: a key's width, as it keys the
// derivation key's HMAC.
constexpr size_t kStoreSaltSize = sizeof(crypto::Key);

// out = HMAC-SHA3-256(index key, message bytes).
void DeriveKey(const crypto::Key& index_key, const std::string& message, crypto::Key& out) {
  crypto::ComputeHMAC256Into(index_key, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size(), out);
}

void CheckKeystores(const ExistingIndexConfig& config) {
  for (const Keystore* keystore :
       {config.index_keystore, config.config_keystore, config.contents_keystore,
        config.vectors_keystore, config.metadata_keystore, config.id_keystore}) {
    if (keystore == nullptr) throw std::invalid_argument("Every keystore must be given");
  }
}

void CheckSizes(const NewIndexConfig& config) {
  if (config.tree_depth < 1 || config.tree_depth > kMaxTreeDepth) {
    throw std::invalid_argument("Tree depth must be between 1 and 32");
  }
  if (config.vocab_size < 1) throw std::invalid_argument("Vocabulary size must be at least 1");
}

}  // namespace

void Client::CopyConfig(const ExistingIndexConfig& config, nivora::Logger& logger) {
  CheckKeystores(config);
  cpu_threads_ = config.cpu_threads.value_or(1);
  gpu_config_ = config.gpu_config.value_or(0);
  index_key_ = config.index_key;
  index_name_ = config.index_name;
  index_keystore_ = config.index_keystore;
  config_keystore_ = config.config_keystore;
  contents_keystore_ = config.contents_keystore;
  vectors_keystore_ = config.vectors_keystore;
  metadata_keystore_ = config.metadata_keystore;
  id_keystore_ = config.id_keystore;
  logger_ = &logger;
  counters_ = std::make_unique<CounterMap>(index_keystore_, &index_key_, logger_);

  engine_logger_hold_ = internal::encrypted_index::SelectEngineLogger(&logger);
  token_cache_ = std::make_unique<internal::encrypted_index::cpu::EncryptedTokenCache>();
  // Only the calling thread's default: the operations carry cpu_threads
  // themselves (ThreadScope).
  if (cpu_threads_ > 0) omp_set_num_threads(static_cast<int>(cpu_threads_));
  ComputeIndexId();
}

Client::Client(NewIndexConfig& config, nivora::Logger& logger) {
  CheckSizes(config);
  tree_depth_ = static_cast<uint64_t>(config.tree_depth);
  vocab_size_ = static_cast<uint64_t>(config.vocab_size);
  payload_size_ = config.payload_size;
  version_ = "0.15.0";
  CopyConfig(config, logger);
  const auto threads = ThreadScope();
  // Drawn before the name is claimed, so that the stored name carries it;
  // the claim still looks under the ids of the name alone, where an index
  // of an earlier release of this key keeps what its deletion left. The
  // plain in-process store is this client's alone: no other creation of
  // the name ever meets its rows.
  if (index_keystore_->GetLocation() != nivora::Location::MEMORY) {
    store_salt_.resize(kStoreSaltSize);
    if (RAND_bytes(store_salt_.data(), static_cast<int>(store_salt_.size())) != 1) {
      throw std::runtime_error("Could not draw the store salt of a new index");
    }
  }

  logger_->info("Creating/loading backing stores");
  // Storing the engine configuration claims the name: of several clients
  // creating it at once, in any process, exactly one stores it.
  uint64_t highest_before = 0;
  if (index_keystore_->GetLocation() == nivora::Location::MEMORY) {
    // Unchecked, replacing any: this client's own stores.
    const nivora::Array2D<unsigned char> record =
        SealConfig(EngineConfigName(), SerializeIndexConfig());
    config_keystore_->PushConfigItem(EngineConfigName(), record.data, record.cols);
  } else {
    highest_before = ClaimName();
  }
  const nivora::internal::ScopedWriteFence fence([this] { BeforeCreationWrite(); });
  try {
    ComputeIndexId();  // the ids of this creation's salt from here on
    logger_->info("Backing stores successfully created");
    counters_->Zero();
    DeriveKeys();
    tracker_->Start(highest_before);
    EnableCaches(true);
    EagerLoadCaches();
    SetVectorsValueSize();
    if (config.finish_creation) FinishCreation();
  } catch (...) {
    StopCreation();
    throw;
  }
  logger_->info("Index successfully created");
}

Client::Client(ExistingIndexConfig& config, nivora::Logger& logger) {
  CopyConfig(config, logger);
  const auto threads = ThreadScope();

  logger_->info("Creating backing stores");
  logger_->info("Backing store successfully created");
  DeserializeIndexConfig(LoadConfig(EngineConfigName()));
  FollowCurrentGeneration();
  LoadMap();
  DeriveKeys();
  SetVectorsValueSize();
  EnableCaches(true);
  // Read before the catch-up brings the cached counters up to the store's.
  const std::optional<std::vector<uint32_t>> cached_before = CachedCounters();
  EagerLoadCaches();
  CatchUpUnloggedWrites(cached_before);
  logger_->info("Index successfully loaded");
}

Client::Client(NewIndexConfig& config) : Client(config, nivora::GetDefaultLogger()) {
  engine_logger_hold_ = internal::encrypted_index::SelectEngineLogger(nullptr);
}

Client::Client(ExistingIndexConfig& config) : Client(config, nivora::GetDefaultLogger()) {
  engine_logger_hold_ = internal::encrypted_index::SelectEngineLogger(nullptr);
}

Client::~Client() {
  // The keys wipe themselves; the salts and seeds are wiped here.
  crypto::Cleanse(salts_and_seeds_);
}

namespace {

// The first 8 bytes of HMAC(index key, message), read big-endian.
uint64_t StorageId(const crypto::Key& index_key, const std::string& message) {
  crypto::WipedKey mac;
  DeriveKey(index_key, message, mac);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | mac[i];
  return id;
}

// The derivation key of an index with store salt `salt` (none: the index
// key itself), and its index and log ids.
struct DerivedIds {
  crypto::WipedKey derivation;
  crypto::WipedKey list_key;
  uint64_t index_id = 0;
  uint64_t log_id = 0;
};

void DeriveIds(const crypto::Key& index_key, const std::vector<uint8_t>& salt,
               const std::string& name, DerivedIds& out) {
  if (salt.size() == kStoreSaltSize) {
    // Keyed by the salt, of the index key: no message the index key itself
    // is used on (an index name) leads to it.
    crypto::WipedKey salt_key;
    std::copy(salt.begin(), salt.end(), salt_key.begin());
    crypto::ComputeHMAC256Into(salt_key, index_key.data(), index_key.size(), out.derivation);
  } else {
    out.derivation = index_key;
  }
  out.index_id = StorageId(out.derivation, name);
  // A key of its own: an id derived under it is no index name's id.
  DeriveKey(out.derivation, name + ".list_ids", out.list_key);
  out.log_id = StorageId(out.list_key, "change log");
}

}  // namespace

std::pair<uint64_t, uint64_t> Client::SaltedIds() const {
  DerivedIds ids;
  DeriveIds(index_key_, store_salt_, index_name_, ids);
  return {ids.index_id, ids.log_id};
}

void Client::ComputeIndexId() {
  DerivedIds ids;
  DeriveIds(index_key_, store_salt_, index_name_, ids);
  derivation_key_ = ids.derivation;
  list_key_ = ids.list_key;
  index_id_ = ids.index_id;
  log_id_ = ids.log_id;
  tracker_ = std::make_unique<ChangeTracker>(TrackedIndex{
      .name = index_name_,
      .engine_config_name = EngineConfigName(),
      .index_id = index_id_,
      .log_id = log_id_,
      .index_store = index_keystore_,
      .vectors_store = vectors_keystore_,
      .id_store = id_keystore_,
      .metadata_store = metadata_keystore_,
      .config_store = config_keystore_,
      .index_key = &index_key_,
      .location_key = &location_key_,
      .id_key = &id_key_,
      .metadata_key = &metadata_key_,
      .logger = logger_});
  list_id_ = ListIdOf(generation_);
  tracker_->UseLists(generation_, list_id_);
  counters_->Use(list_id_, vocab_size_);
}

uint64_t Client::ListIdOf(uint64_t g) const {
  if (g == 0) return index_id_;
  if (g < tracker_->legacy_below()) {
    return StorageId(derivation_key_, index_name_ + ".lists." + std::to_string(g));
  }
  uint8_t message[8];
  nivora::StoreLittleEndian<uint64_t>(g, message);
  return StorageId(list_key_, std::string(reinterpret_cast<const char*>(message), sizeof(message)));
}

void Client::DeriveKeys() {
  const auto threads = ThreadScope();
  DeriveKey(derivation_key_, index_name_, name_key_);
  DeriveKey(derivation_key_, index_name_ + ".vectors", vectors_key_);
  DeriveKey(derivation_key_, index_name_ + ".metadata", metadata_key_);
  DeriveKey(derivation_key_, index_name_ + ".contents", contents_key_);
  DeriveKey(derivation_key_, index_name_ + ".centroid_metadata", centroid_metadata_key_);
  DeriveKey(derivation_key_, index_name_ + ".id", id_key_);
  DeriveKey(derivation_key_, index_name_ + ".location", location_key_);
}

}  // namespace nivora_encrypted_index
