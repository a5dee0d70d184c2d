/*
 * Builds the client that opens encrypted vector indexes and refuses bad input before anything is
 * stored. Construction copies six storage locations, one keystore per location, and fills the
 * shared telemetry aggregator. CreateIndex and LoadIndex validate names, keys and configurations
 * against the config keystore, then give each EncryptedIndex raw pointers to those keystores
 * through FillEngineConfig. Because of those pointers, the client must outlive its indexes.
 * ListIndexes picks a lister by the config location's kind.
 */
#include "api/client.h"

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "api/encrypted_quantizer_cache.h"
#include "api/error_guard.h"
#include "api/quantizer_params.h"
#include "backing_store/external/postgres/postgres_index_listing.h"
#include "backing_store/external/postgres/postgres_table_name.h"
#include "backing_store/external/redis/redis_index_lister.h"
#include "backing_store/external/rocksdb/rocksdb_index_listing.h"
#include "backing_store/thread_safe_memory_keystore.h"
#include "encrypted_index/stored_layout.h"

namespace nivora {

namespace internal {

uint64_t NextQuantizerCacheIdentity() {
  // Numbering starts at 1 and each call takes the next value. Relaxed ordering is enough because
  // only uniqueness matters, not ordering against other memory.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace internal

namespace {

namespace crypto = nivora_encrypted_index::internal::cryptography;
using internal::TelemetryEventType;
using nivora_encrypted_index::BackingStoreType;
using nivora_encrypted_index::internal::encrypted_index::kEngineConfigSuffix;

constexpr size_t kMaxIndexNameBytes = 255;

// The limits every store holds: a name of 1 to 255 bytes (in UTF-8).
void ValidateIndexName(const std::string& name) {
  // size() counts bytes, so a 100-character name of 3-byte UTF-8 characters (300 bytes) is
  // refused. The length check runs before the empty check.
  if (name.size() > kMaxIndexNameBytes) {
    throw std::invalid_argument("Index name cannot be longer than 255 bytes.");
  }
  if (name.empty()) throw std::invalid_argument("Index name cannot be an empty string.");
}

void ValidateNewIndex(const std::string& name, const std::array<uint8_t, 32>& key,
                      const IndexConfig& config, DistanceMetric metric) {
  ValidateIndexName(name);
  bool all_zero = true;
  // Every one of the 32 bytes is examined, with no early exit.
  for (uint8_t b : key) all_zero = all_zero && b == 0;
  if (all_zero) throw std::invalid_argument("An index key of all zero bytes is refused.");
  if (config.n_lists() == 0) throw std::invalid_argument("n_lists cannot be 0.");
  // Only the enum values 0 to 3 pass. The metric check below allows only 0 to 2.
  if (static_cast<uint32_t>(config.index_type_) > 3) {
    throw std::invalid_argument("Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ.");
  }
  if (static_cast<uint32_t>(metric) >= 3) {
    throw std::invalid_argument("Metric must be Cosine, Euclidean or SquaredEuclidean.");
  }
}

// A configuration of config's class with the caller's dimension, model and
// type parameters, one list, and metric.
std::unique_ptr<IndexConfig> WithMetric(const IndexConfig& config, DistanceMetric metric) {
  std::unique_ptr<IndexConfig> copy = config.clone();
  // Both the metric and the list count are overwritten, so an overridden metric also resets
  // n_lists to 1 whatever the caller's configuration held.
  copy->metric_ = metric;
  copy->set_n_lists(1);
  return copy;
}

template <typename Lister>
std::vector<std::string> ListOrReport(const char* prefix, Lister&& lister) {
  try {
    // The exception is printed to std::cerr with its location prefix, then rethrown unchanged, so
    // callers still see the original type.
    return lister();
  } catch (const std::exception& e) {
    std::cerr << prefix << e.what() << std::endl;
    throw;
  }
}

}  // namespace

Client::Client(const std::string& api_key, const DBConfig& index_location,
               const DBConfig& config_location, const DBConfig& items_location, int cpu_threads,
               GPUConfig gpu_config)
    : Client(api_key, index_location, config_location, items_location, cpu_threads, gpu_config,
             std::make_shared<internal::TelemetryAggregator>(api_key)) {}

Client::Client(const std::string& api_key, const DBConfig& index_location,
               const DBConfig& config_location, const DBConfig& items_location, int cpu_threads,
               GPUConfig gpu_config, const std::string& working_dir)
    : Client(api_key, index_location, config_location, items_location, cpu_threads, gpu_config) {
  // Set after the delegated constructor has finished, so keystore creation and the init event run
  // before working_dir_ holds a value.
  working_dir_ = working_dir;
}

Client::Client(const std::string& api_key, const DBConfig& index_location,
               const DBConfig& config_location, const DBConfig& items_location, int cpu_threads,
               GPUConfig gpu_config, std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : index_location_(index_location),
      config_location_(config_location),
      items_location_(items_location),
      vectors_location_(index_location),
      metadata_location_(index_location),
      id_location_(index_location),
      api_key_(api_key),
      cpu_threads_(cpu_threads),
      gpu_config_(gpu_config),
      telemetry_(std::move(telemetry)) {
  // cpu_threads travels with every index operation (ScopedThreadCount), so
  // no process-wide OpenMP default is changed here.
  CreateKeystores();
  // Keyed on the config keystore (slot 1) plus a fresh process-unique number. Two clients
  // therefore never share a cache entry through a MEMORY config store.
  cache_location_ = internal::QuantizerCacheLocation(*keystores_[1],
                                                     internal::NextQuantizerCacheIdentity());
  // Only the init event is guarded. Keystore creation above throws unguarded.
  internal::Guarded("Client", telemetry_.get(), [&] { SendInitEvent(); });
}

Client::~Client() {
  // The idiom starts at size() and stops after index 0, resetting slots 5 down to 0. It must not
  // be rewritten with an unsigned decrement that wraps.
  for (size_t i = keystores_.size(); i-- > 0;) keystores_[i].reset();
  telemetry_.reset();
}

void Client::CreateKeystores() {
  // The config table has other columns than an item table: one table cannot
  // be both, and finding out at the first index would be too late.
  for (const auto& [items, name] : {std::pair(&index_location_, "index_location"),
                                    std::pair(&items_location_, "items_location")}) {
    // The check runs before any keystore exists, so a clash throws without opening a store.
    if (nivora_encrypted_index::internal::backing_store::SamePostgresTable(*items, config_location_)) {
      throw std::invalid_argument(std::string(name) +
                                  " and config_location name the same PostgreSQL table '" +
                                  *config_location_.table_name +
                                  "': the config location needs a table of its own");
    }
  }
  DBConfig* locations[6] = {&index_location_,   &config_location_,   &items_location_,
                            &vectors_location_, &metadata_location_, &id_location_};
  for (size_t t = 0; t < keystores_.size(); ++t) {
    // The slot index doubles as the BackingStoreType. The locations array order must therefore
    // match the enum order that config_store() and FillEngineConfig rely on.
    keystores_[t] = Keystore::CreateKeystore(*locations[t], static_cast<BackingStoreType>(t));
  }
}

void Client::SendInitEvent() {
  if (telemetry_) telemetry_->SendInitEvent();
}

void Client::FillEngineConfig(nivora_encrypted_index::ExistingIndexConfig& config) const {
  // Pointers are borrowed, not transferred: the indexes use them while this client keeps
  // ownership.
  config.index_keystore = keystores_[0].get();
  config.config_keystore = keystores_[1].get();
  config.contents_keystore = keystores_[2].get();
  config.vectors_keystore = keystores_[3].get();
  config.metadata_keystore = keystores_[4].get();
  config.id_keystore = keystores_[5].get();
  config.cpu_threads = cpu_threads_;
  config.gpu_config = static_cast<uint8_t>(gpu_config_);
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    const IndexConfig& index_config,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  // This runs first so that a forked child fails before any logger or telemetry state changes.
  RefuseIfInherited();
  const LoggerHold hold = SelectCurrentLogger(logger);
  SendInitEvent();
  if (telemetry_) telemetry_->IncrementCounter(TelemetryEventType::CreateIndex, 1);
  // The metric actually used is validated: the override when given, otherwise the configuration's
  // own.
  ValidateNewIndex(index_name, index_key, index_config, metric.value_or(index_config.metric_));
  // The config store rejects names it cannot hold before the configuration is cloned or any engine
  // record is built.
  config_store().CheckIndexName(index_name);
  std::unique_ptr<IndexConfig> overridden;
  if (metric) overridden = WithMetric(index_config, *metric);
  // overridden owns the clone that chosen may refer to. It stays alive until the EncryptedIndex
  // constructor has cloned it again.
  const IndexConfig& chosen = overridden ? *overridden : index_config;
  ValidateQuantizerParams(chosen);

  nivora_encrypted_index::NewIndexConfig engine;
  engine.index_name = index_name;
  engine.index_key = index_key;
  FillEngineConfig(engine);
  engine.tree_depth = 32;
  engine.vocab_size = 1;
  // The payload is four bytes per dimension. Dimension 128 gives 512 bytes, and dimension 0 (not
  // yet fixed) gives 0.
  engine.payload_size = 4 * chosen.dimension();
  // The engine record holds a key copy only for the construction.
  const crypto::ScopedCleanse wipe_key(engine.index_key);
  return std::make_unique<EncryptedIndex>(index_name, index_key, chosen, engine, logger,
                                          telemetry_, cache_location_);
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  const IndexIVFSQ defaults(0, DistanceMetric::Euclidean, std::string(), 16);
  // The overload defaults to an IVFSQ configuration. A metric given here still replaces its
  // Euclidean metric through WithMetric.
  return CreateIndex(std::string(index_name), index_key, defaults, metric, logger);
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const std::array<uint8_t, 32>& index_key,
                                                  Logger* logger) {
  RefuseIfInherited();
  // The whole load runs inside the guard, so validation failures are reported under "LoadIndex" as
  // well.
  return internal::Guarded("LoadIndex", telemetry_.get(), [&] {
    const LoggerHold hold = SelectCurrentLogger(logger);
    // Vectors, metadata and id share the index location, so in effect three caller choices are
    // checked here.
    for (const DBConfig* location : {&index_location_, &config_location_, &items_location_,
                                     &vectors_location_, &metadata_location_, &id_location_}) {
      if (location->location == Location::MEMORY) {
        throw std::invalid_argument(
            "Memory location is not supported for loading an existing index.");
      }
    }
    ValidateIndexName(index_name);
    config_store().CheckIndexName(index_name);
    // Said here, by name: the engine would only report a missing or empty
    // config item.
    if (!config_store().ConfigItemExists(index_name + kEngineConfigSuffix)) {
      throw std::runtime_error("Index '" + index_name + "' does not exist.");
    }
    SendInitEvent();
    nivora_encrypted_index::ExistingIndexConfig engine;
    engine.index_name = index_name;
    engine.index_key = index_key;
    FillEngineConfig(engine);
    const crypto::ScopedCleanse wipe_key(engine.index_key);
    return std::make_unique<EncryptedIndex>(index_name, index_key, engine, logger, telemetry_,
                                            cache_location_);
  });
}

std::vector<std::string> Client::ListIndexes() {
  RefuseIfInherited();
  // The counter is bumped before dispatch, so an unsupported or failing listing still counts.
  if (telemetry_) telemetry_->IncrementCounter(TelemetryEventType::ListIndexes, 1);
  // The names live where the stored states are: the config location.
  const DBConfig& where = config_location_;
  switch (where.location) {
    case Location::REDIS:
      // Each lister is wrapped so that its failure is printed with the backend name and then
      // rethrown.
      return ListOrReport("Error in ListIndexes for Redis: ",
                          [&] { return nivora_encrypted_index::ListRedisIndexes(where); });
    case Location::MEMORY:
      // The client's own store, which no other client reaches and
      // load_index refuses: nothing to list (the process-wide store of
      // THREADSAFEMEMORY is another one).
      return {};
    case Location::THREADSAFEMEMORY:
      return ListOrReport("Error in ListIndexes for Memory: ",
                          [&] { return nivora_encrypted_index::ListMemoryIndexes(where); });
    case Location::POSTGRES:
      return ListOrReport("Error in ListIndexes for Postgres: ",
                          [&] { return nivora_encrypted_index::ListPostgresIndexes(where); });
    case Location::ROCKSDB:
      // Through this client's own config store, which refuses in a forked
      // child as every other call of an inherited client does.
      return ListOrReport("Error in ListIndexes for RocksDB: ", [&] {
        // If the config keystore is not a RocksDBKeystore, the reference dynamic_cast throws
        // std::bad_cast. That happens inside the lambda, so ListOrReport reports it too.
        return nivora_encrypted_index::ListRocksDBIndexes(
            dynamic_cast<const nivora_encrypted_index::internal::backing_store::RocksDBKeystore&>(
                config_store()));
      });
    default:
      throw std::invalid_argument(
          "Listing indexes is only supported for Postgres, Redis, RocksDB, and Memory "
          "locations.");
  }
}

}  // namespace nivora
