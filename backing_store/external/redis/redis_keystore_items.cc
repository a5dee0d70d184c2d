// RedisKeystore's item operations: pipelined batch pushes, one-HMGET batch
// reads, single items, deletes and the whole-store operations.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/external/redis/redis_keystore.h"
#include "backing_store/keystore_log.h"
#include "core/little_endian.h"
#include "core/parallel_for.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// Every encoded item key and every item hash key is 8 bytes. GetAllKeys decodes only fields of
// exactly this length.
constexpr size_t kKeyBytes = 8;
// Fields one HDEL names at most.
constexpr size_t kFieldsPerDelete = 10000;

using KeyBytes = std::array<uint8_t, kKeyBytes>;

// Key 5 becomes 05 00 00 00 00 00 00 00. Pushes, reads and deletes all encode this way, so the
// fields they name match.
KeyBytes EncodeKey(uint64_t key) {
  KeyBytes bytes;
  nivora::StoreLittleEndian(key, bytes.data());
  return bytes;
}

// With 3 keys and 2 values the counts differ, and the call is rejected before anything is sent.
void CheckBatchSize(size_t keys, size_t values) {
  if (keys != values) {
    RejectArgument("Mismatch between number of keys (" + std::to_string(keys) +
                       ") and batch size (" + std::to_string(values) + ")",
                   "Mismatch between number of keys and batch size");
  }
}

// KEYS: the item hash. ARGV: per key its field, the expected value (empty:
// absent) and the new value. Returns one 1 (stored) or 0 per key.
constexpr const char* kCompareAndSetItemsScript =
    "local out = {}\n"
    "for i = 1, #ARGV, 3 do\n"
    "  local current = redis.call('HGET', KEYS[1], ARGV[i])\n"
    "  if (current or '') == ARGV[i + 1] then\n"
    "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 2])\n"
    "    out[#out + 1] = 1\n"
    "  else\n"
    "    out[#out + 1] = 0\n"
    "  end\n"
    "end\n"
    "return out\n";

// Both push paths share this text, so their pipeline failures read alike.
constexpr const char* kPushFailure = "HSET command failed in batch execution";

// Logs the start of a batch read; false (with a warning) when it has no keys.
bool StartBatchRead(size_t n) {
  // The count is logged even when it is zero. Callers return an empty result on false without
  // touching the connection.
  KeystoreLog().info("Getting " + std::to_string(n) + " items from Redis");
  if (n > 0) return true;
  KeystoreLog().warning("No keys provided for batch retrieval");
  return false;
}

}  // namespace

void RedisKeystore::QueueRedisPushCommand(const uint8_t* hash, size_t hash_len,
                                          const uint64_t& key, const uint8_t* value,
                                          size_t value_len) {
  const KeyBytes field = EncodeKey(key);
  // args_ is shared by every queued push, so the previous command's arguments must be cleared
  // first. This method must run with mutex_ held and after Connection(), because it dereferences
  // connection_ directly.
  args_.Clear();
  args_.Add("HSET").Add(hash, hash_len).Add(field.data(), field.size()).Add(value, value_len);
  // Formatting copies the arguments, so `field` may go once this returns.
  if (connection_->Append(args_) != REDIS_OK) {
    nivora::LogAndThrow<std::runtime_error>(
        KeystoreLog(), nivora::ERROR, "Failed to queue HSET command: " + connection_->error_text());
  }
}

// The method reads exactly `count` replies and stops at the first failure. If reading fails at
// command i, that command's reply was never taken, so count - i remain. If command i returns an
// error reply, that reply is already consumed, so count - i - 1 remain. For example, with count 5
// and an error at i = 1, three replies are left to drain.
void RedisKeystore::ExecuteQueuedCommands(size_t count, const std::string& failure) {
  std::string thrown;
  size_t remaining = 0;
  for (size_t i = 0; i < count; ++i) {
    RedisReplyPtr reply;
    if (connection_->GetReply(reply) != REDIS_OK || reply == nullptr) {
      thrown = failure + ": " + connection_->error_text();
      KeystoreLog().log(kConnectionFailureLevel, thrown + " (at command " +
                                                     std::to_string(i + 1) + " of " +
                                                     std::to_string(count) + ")");
      remaining = count - i;
      break;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string text = ReplyText(*reply);
      KeystoreLog().error("Redis error in batch execution: " + text);
      thrown = failure + ": " + text;
      remaining = count - i - 1;
      break;
    }
  }
  if (thrown.empty()) return;
  if (remaining > 0) {
    KeystoreLog().warning("Cleaning up " + std::to_string(remaining) +
                          " remaining pipeline commands after error");
    // Every queued command has a reply on its way; take them all so the next
    // command reads its own. A broken connection has none to give.
    for (size_t i = 0; i < remaining && connection_->ok(); ++i) {
      RedisReplyPtr reply;
      connection_->GetReply(reply);
    }
  }
  // The exception is raised only after draining, so the pipeline is left empty for the next
  // command.
  throw std::runtime_error(thrown);
}

void RedisKeystore::BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                                       const nivora::Array2D<unsigned char>& values) {
  // One lock covers the connection and args_ for the whole pipeline, so no other operation's
  // command can be interleaved with these replies.
  std::lock_guard lock(mutex_);
  const size_t n = keys.size();
  KeystoreLog().info("Pushing " + std::to_string(n) + " items to Redis");
  CheckKeysGiven(keys);
  CheckBatchSize(n, values.rows);
  const size_t value_size = GetValueSizeImpl(index);
  // Every row must be exactly the index's value size, because each HSET sends value_size bytes
  // from each row.
  if (values.cols != value_size) {
    RejectArgument("Amount of data " + std::to_string(values.rows * values.cols) +
                       " must be divisible by the size of each value " +
                       std::to_string(n * value_size),
                   "Amount of data must be divisible by the size of each value");
  }
  const HashId id = ItemHash(index);
  // This is called only to open or reopen the connection before QueueRedisPushCommand uses
  // connection_ directly.
  Connection();
  // All n HSETs are appended before any reply is read, so the batch costs one round trip.
  // ExecuteQueuedCommands then reads n replies.
  for (size_t i = 0; i < n; ++i) {
    QueueRedisPushCommand(id.data(), id.size(), keys[i], values.row(i), value_size);
  }
  ExecuteQueuedCommands(n, kPushFailure);
  KeystoreLog().info("Items successfully pushed to Redis");
}

void RedisKeystore::BatchPushVariableImpl(const uint64_t& index,
                                          const std::vector<uint64_t>& keys,
                                          const std::vector<std::vector<uint8_t>>& values) {
  std::lock_guard lock(mutex_);
  const size_t n = keys.size();
  KeystoreLog().info("Pushing variable " + std::to_string(n) + " items to Redis");
  CheckKeysGiven(keys);
  CheckBatchSize(n, values.size());
  const HashId id = ItemHash(index);
  Connection();
  size_t queued = 0;
  for (size_t i = 0; i < n; ++i) {
    // Empty values send nothing, so only `queued` commands have replies to read.
    if (values[i].empty()) continue;
    QueueRedisPushCommand(id.data(), id.size(), keys[i], values[i].data(), values[i].size());
    ++queued;
  }
  // With nothing queued there is nothing to read, and ExecuteQueuedCommands is not called.
  if (queued == 0) {
    KeystoreLog().info("No non-empty values to push to Redis");
  } else {
    ExecuteQueuedCommands(queued, kPushFailure);
  }
  KeystoreLog().info("Items successfully pushed to Redis");
}

std::vector<bool> RedisKeystore::CompareAndSetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<uint8_t>>& expected,
    const std::vector<std::vector<uint8_t>>& values) {
  // The whole batch runs as one script, so the server runs no other command between any key's
  // compare and its set.
  std::lock_guard lock(mutex_);
  const size_t n = keys.size();
  CheckKeysGiven(keys);
  CheckBatchSize(n, expected.size());
  CheckBatchSize(n, values.size());
  const HashId id = ItemHash(index);
  // All fields live in one buffer allocated up front. No reallocation can move bytes that args
  // already points to before Run sends them.
  std::vector<uint8_t> fields(n * kKeyBytes);
  // The size is 4 fixed arguments (EVAL, script, key count, hash) plus 3 per key; for 2 keys that
  // is 10.
  RedisArgs args(4 + 3 * n);
  args.Add("EVAL").Add(kCompareAndSetItemsScript).Add("1").Add(id.data(), id.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t* field = fields.data() + i * kKeyBytes;
    nivora::StoreLittleEndian(keys[i], field);
    args.Add(field, kKeyBytes);
    // An empty argument stands for an absent item; never a null pointer.
    args.Add(expected[i].empty() ? static_cast<const void*>("") : expected[i].data(),
             expected[i].size());
    args.Add(values[i].data(), values[i].size());
  }
  RedisReplyPtr reply = Run(args, "EVAL command failed");
  // The script returns one element per key, so any other shape means the reply cannot be matched
  // to the keys.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != n) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR,
                                            "Unexpected reply to a compare-and-set of items");
  }
  std::vector<bool> stored(n, false);
  for (size_t i = 0; i < n; ++i) {
    // A key is reported stored only when its element is the integer 1.
    stored[i] = reply->element[i]->type == REDIS_REPLY_INTEGER && reply->element[i]->integer == 1;
  }
  return stored;
}

void RedisKeystore::PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                             size_t size) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Pushing item to Redis");
  const HashId id = ItemHash(index);
  const KeyBytes field = EncodeKey(key);
  RedisArgs args(4);
  // HSET overwrites any existing value under the key.
  args.Add("HSET").Add(id.data(), id.size()).Add(field.data(), field.size()).Add(data, size);
  Run(args, "HSET command failed");
  KeystoreLog().info("Item successfully pushed to Redis");
}

RedisReplyPtr RedisKeystore::PrepareRedisGetCommand(const uint64_t& index,
                                                    const std::vector<uint64_t>& keys) {
  const HashId id = ItemHash(index);
  // The same single-buffer approach as the compare-and-set: field pointers stay valid until Run
  // formats the command. Callers hold mutex_.
  std::vector<uint8_t> fields(keys.size() * kKeyBytes);
  RedisArgs args(keys.size() + 2);
  args.Add("HMGET").Add(id.data(), id.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t* field = fields.data() + i * kKeyBytes;
    nivora::StoreLittleEndian(keys[i], field);
    args.Add(field, kKeyBytes);
  }
  return Run(args, "HMGET command failed");
}

nivora::Array2D<unsigned char> RedisKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard lock(mutex_);
  const size_t n = keys.size();
  if (!StartBatchRead(n)) return {};
  const size_t value_size = GetValueSizeImpl(index);
  // A value size of 0 would give rows of no width, so the read is refused before any command is
  // sent.
  if (value_size == 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  RedisReplyPtr reply = PrepareRedisGetCommand(index, keys);
  // Exactly one row per key: a value of another length stays a zero row
  // rather than shifting the rows after it.
  nivora::Array2D<unsigned char> rows(n, value_size);
  if (reply->type == REDIS_REPLY_ARRAY) {
    // Taking the minimum keeps indexing within the reply if the server returns fewer elements than
    // keys.
    const size_t m = std::min(n, reply->elements);
    for (size_t i = 0; i < m; ++i) {
      const redisReply* element = reply->element[i];
      // Missing fields come back as NIL and are skipped, like strings of another length.
      if (element->type == REDIS_REPLY_STRING && element->len == value_size) {
        std::memcpy(rows.row(i), element->str, value_size);
      }
    }
  }
  KeystoreLog().info("Items successfully retrieved from Redis");
  return rows;
}

std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard lock(mutex_);
  const size_t n = keys.size();
  if (!StartBatchRead(n)) return {};
  // Every failure in this block, including Run's, is rethrown with this prefix. For example,
  // "HMGET command failed: <cause>" becomes "Exception in BatchGetVariable: HMGET command failed:
  // <cause>".
  try {
    RedisReplyPtr reply = PrepareRedisGetCommand(index, keys);
    if (reply->type != REDIS_REPLY_ARRAY) {
      throw std::runtime_error("Invalid reply structure from Redis HMGET");
    }
    std::vector<std::vector<uint8_t>> values(n);
    const size_t m = std::min(n, reply->elements);
    const redisReply* const* elements = reply->element;
    // Each iteration writes only values[i], so the iterations share no writes. The reply stays
    // alive until the loop ends. Keys without a stored value keep an empty vector.
    nivora::ParallelForStatic(m, nivora::kSerialReadLimit, [&](size_t i) {
      const redisReply* element = elements[i];
      if (element->type == REDIS_REPLY_STRING) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(element->str);
        values[i].assign(bytes, bytes + element->len);
      }
    });
    KeystoreLog().info("Items successfully retrieved from Redis");
    return values;
  } catch (const std::exception& e) {
    // Logged where it happened: one failure, one line.
    throw std::runtime_error(std::string("Exception in BatchGetVariable: ") + e.what());
  }
}

nivora::Array2D<unsigned char> RedisKeystore::GetItem(const uint64_t& index,
                                                      const uint64_t& key) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Getting item from Redis");
  const HashId id = ItemHash(index);
  const KeyBytes field = EncodeKey(key);
  RedisArgs args(3);
  args.Add("HGET").Add(id.data(), id.size()).Add(field.data(), field.size());
  RedisReplyPtr reply = Run(args, "HGET command failed");
  nivora::Array2D<unsigned char> row;
  // A missing field, or one with zero bytes, returns the default-constructed array. Otherwise the
  // row is as wide as the stored value, not the index's value size.
  if (reply->type == REDIS_REPLY_STRING && reply->len > 0) {
    row = nivora::Array2D<unsigned char>(1, reply->len);
    std::memcpy(row.data, reply->str, reply->len);
  }
  KeystoreLog().info("Item successfully retrieved from Redis");
  return row;
}

void RedisKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Deleting item from Redis");
  const HashId id = ItemHash(index);
  const KeyBytes field = EncodeKey(key);
  RedisArgs args(3);
  args.Add("HDEL").Add(id.data(), id.size()).Add(field.data(), field.size());
  // Deleting an absent field is not an error reply, so it succeeds without a warning.
  Run(args, "HDEL command failed");
  KeystoreLog().info("Item successfully deleted from Redis");
}

void RedisKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                         const std::vector<uint64_t>& keys) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    KeystoreLog().warning("No keys provided for batch deletion");
    return;
  }
  // One HDEL per hash and group of keys, in one pipeline. A versioned map
  // lives in the index's map hash under its decimal key: it goes with its
  // keys too, as in the stores that keep maps among the items (a change
  // undone removes its counter map this way).
  const HashId id = ItemHash(index);
  const std::string maps = GetEffectiveHashName(index);
  RedisConnection& connection = Connection();
  size_t queued = 0;
  // Keys go in groups of at most kFieldsPerDelete. 25000 keys make the groups 0–9999, 10000–19999
  // and 20000–24999, so 6 HDELs are queued.
  for (size_t begin = 0; begin < keys.size(); begin += kFieldsPerDelete) {
    const size_t end = std::min(keys.size(), begin + kFieldsPerDelete);
    std::vector<KeyBytes> fields;
    std::vector<std::string> map_fields;
    // The reservations stop emplace_back from moving earlier elements whose bytes items and
    // map_items already refer to before Append formats them.
    fields.reserve(end - begin);
    map_fields.reserve(end - begin);
    RedisArgs items(2 + end - begin);
    RedisArgs map_items(2 + end - begin);
    items.Add("HDEL").Add(id.data(), id.size());
    map_items.Add("HDEL").Add(maps);
    for (size_t i = begin; i < end; ++i) {
      items.Add(fields.emplace_back(EncodeKey(keys[i])).data(), kKeyBytes);
      map_items.Add(map_fields.emplace_back(std::to_string(keys[i])));
    }
    for (RedisArgs* command : {&items, &map_items}) {
      // Formatting copies the arguments: the fields may go once queued.
      if (connection.Append(*command) != REDIS_OK) {
        // First the replies to the commands already appended are read (this may itself throw the
        // first failure), then the queue failure is raised.
        ExecuteQueuedCommands(queued, "HDEL command failed");  // what was sent
        nivora::LogAndThrow<std::runtime_error>(
            KeystoreLog(), nivora::ERROR,
            "Failed to queue HDEL command: " + connection.error_text());
      }
      // This counts each of the group's two commands, so the final read expects two replies per
      // group.
      ++queued;
    }
  }
  ExecuteQueuedCommands(queued, "HDEL command failed");
  KeystoreLog().info("Items successfully deleted from Redis");
}

void RedisKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Deleting index from Redis");
  const HashId id = ItemHash(index);
  const std::string name = GetEffectiveHashName(index);
  // The binary item hash and the decimal map hash are separate keys, so two DELs are needed. A
  // missing one only logs a warning.
  RedisArgs args(2);
  args.Add("DEL").Add(id.data(), id.size());
  RedisReplyPtr reply = Run(args, "DEL command failed");
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
    KeystoreLog().warning("No index found with binary name " + name + " to delete.");
  }
  // The same args object is reused for the second DEL, so it must be cleared first.
  args.Clear();
  args.Add("DEL").Add(name);
  reply = Run(args, "DEL command failed");
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
    KeystoreLog().warning("No index found with string name " + name + " to delete.");
  }
  KeystoreLog().info("Index successfully deleted from Redis");
}

size_t RedisKeystore::GetTotalSize(const uint64_t& index) {
  std::lock_guard lock(mutex_);
  const HashId id = ItemHash(index);
  RedisArgs args(2);
  args.Add("HLEN").Add(id.data(), id.size());
  RedisReplyPtr reply = Run(args, "HLEN command failed");
  // HLEN of a missing hash is 0. Any non-integer reply also reads as 0.
  return reply->type == REDIS_REPLY_INTEGER ? static_cast<size_t>(reply->integer) : 0;
}

std::vector<uint64_t> RedisKeystore::GetAllKeys(const uint64_t& index) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Getting all keys from Redis");
  const HashId id = ItemHash(index);
  RedisArgs args(2);
  args.Add("HKEYS").Add(id.data(), id.size());
  RedisReplyPtr reply = Run(args, "HKEYS command failed");
  std::vector<uint64_t> keys;
  if (reply->type == REDIS_REPLY_ARRAY) {
    keys.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* element = reply->element[i];
      // Only 8-byte fields are decoded. Keys come back in the server's order.
      if (element->type == REDIS_REPLY_STRING && element->len == kKeyBytes) {
        keys.push_back(
            nivora::LoadLittleEndian<uint64_t>(reinterpret_cast<const uint8_t*>(element->str)));
      }
    }
  }
  KeystoreLog().info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

}  // namespace nivora_encrypted_index::internal::backing_store
