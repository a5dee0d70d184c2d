// RedisKeystore: construction (connect, TLS, SELECT, PING), the accessors
// and the one way every operation sends a command and judges its reply.
#include "backing_store/external/redis/redis_keystore.h"

#include <stdexcept>
#include <string>

#include "backing_store/external/redis/redis_connection_params.h"
#include "backing_store/keystore_log.h"
#include "core/little_endian.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// Both the connection string and the table name must be present, though only the connection string
// feeds the settings. ReadRedisSettings throws std::invalid_argument for a malformed string.
RedisSettings SettingsOf(const nivora::DBConfig& config) {
  if (!config.db_connection_string.has_value() || !config.table_name.has_value()) {
    throw std::invalid_argument("Invalid DBConfig: missing db_connection_string or table_name.");
  }
  return ReadRedisSettings(*config.db_connection_string);
}

}  // namespace

// Members are built in declaration order, so table_name_ takes its value before SettingsOf runs.
// When the name is absent, SettingsOf then throws, so no keystore is built holding the empty name.
RedisKeystore::RedisKeystore(nivora::DBConfig config, const BackingStoreType& type)
    : table_name_(config.table_name.value_or("")),
      store_type_(type),
      settings_(SettingsOf(config)) {
  connection_ = OpenRedisConnection(settings_);
  try {
    // If PING throws, the constructor fails. connection_ is already constructed, so it is
    // destroyed with the other members, and the connection just opened goes with it.
    PingRedis(*connection_);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Connection verification failed: ") + e.what());
  }
}

RedisKeystore::~RedisKeystore() = default;

// The item hash key is the 8 little-endian bytes of hashed_index_name. A name value of 258 gives
// the bytes 02 01 00 00 00 00 00 00.
RedisKeystore::HashId RedisKeystore::ItemHash(const uint64_t& index) const {
  HashId id;
  nivora::StoreLittleEndian(hashed_index_name(index, store_type_), id.data());
  return id;
}

// This is the same number ItemHash encodes, written in decimal: 258 names the map hash "258".
std::string RedisKeystore::GetEffectiveHashName(const uint64_t& index) const {
  return std::to_string(hashed_index_name(index, store_type_));
}

RedisConnection& RedisKeystore::Connection() {
  if (connection_ == nullptr || connection_->Inherited() || connection_->PeerClosed()) {
    // A new connection: no reply of the old one can reach it. One inherited
    // from the parent process is the parent's: the child never reads it.
    connection_.reset();
    try {
      connection_ = OpenRedisConnection(settings_);
    } catch (const std::exception& e) {
      nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), kConnectionFailureLevel, e.what());
    }
    KeystoreLog().info("Reconnected to Redis");
  }
  return *connection_;
}

RedisReplyPtr RedisKeystore::Run(RedisArgs& args, const std::string& failure) {
  RedisConnection& connection = Connection();
  RedisReplyPtr reply = connection.Command(args);
  // A missing reply and a connection flagged not ok are both treated as a lost connection, not as
  // a server answer.
  if (reply == nullptr || !connection.ok()) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), kConnectionFailureLevel,
                                            failure + ": " + connection.error_text());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR,
                                            failure + ": " + ReplyText(*reply));
  }
  return reply;
}

void RedisKeystore::SetValueSizeImpl(const uint64_t& index, size_t value_size) {
  // Value sizes have their own reader-writer lock. Batch operations that already hold mutex_ can
  // read them without locking mutex_ a second time.
  std::unique_lock lock(value_sizes_mutex_);
  value_sizes_[index] = value_size;
}

size_t RedisKeystore::GetValueSizeImpl(const uint64_t& index) const {
  std::shared_lock lock(value_sizes_mutex_);
  auto it = value_sizes_.find(index);
  // An index whose size was never set reads as kDefaultValueSize.
  return it == value_sizes_.end() ? kDefaultValueSize : it->second;
}

void RedisKeystore::FlushRedis() {
  std::lock_guard lock(mutex_);
  // Only a null reply throws here, because the reply does not go through Run's checks.
  if (Connection().Command({"FLUSHDB"}) == nullptr) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR, "FLUSHDB command failed");
  }
}

}  // namespace nivora_encrypted_index::internal::backing_store
