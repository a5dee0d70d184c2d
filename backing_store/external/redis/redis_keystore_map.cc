// RedisKeystore's versioned map (a compare-and-set script run by the server)
// and its config items (fields of the location's config hash).
#include <stdexcept>
#include <string>

#include "backing_store/external/redis/redis_keystore.h"
#include "backing_store/keystore_log.h"
#include "backing_store/listed_index_name.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// KEYS: map hash, map field, version field. ARGV: map bytes, expected
// version, new version (decimal text), what the stored map must be ("any",
// "none" or "bytes") and, for "bytes", those bytes. Returns 1 when it
// stored, else 0.
constexpr const char* kCompareAndSetScript =
    "local hash = KEYS[1];\n"
    "local map_key = KEYS[2];\n"
    "local version_key = KEYS[3];\n"
    "local map_value = ARGV[1];\n"
    "local expected_version_str = ARGV[2];\n"
    "local new_version_str = ARGV[3];\n"
    "local map_mode = ARGV[4];\n"
    "\n"
    "-- The stored map, when the caller names the one it read\n"
    "if map_mode ~= 'any' then\n"
    "   local stored_map = redis.call('HGET', hash, map_key);\n"
    "   if map_mode == 'none' then\n"
    "       if stored_map then return 0; end\n"
    "   elseif stored_map ~= ARGV[5] then\n"
    "       return 0;\n"
    "   end\n"
    "end\n"
    "\n"
    "-- Get current version from Redis (as string)\n"
    "local current_version_str = redis.call('HGET', hash, version_key);\n"
    "\n"
    "-- Handle nil case (no version exists yet)\n"
    "if not current_version_str then\n"
    "   -- If expected version is 0, we can proceed\n"
    "   if expected_version_str == '0' then\n"
    "       -- Set the map and version\n"
    "       redis.call('HSET', hash, map_key, map_value);\n"
    "       redis.call('HSET', hash, version_key, new_version_str);\n"
    "       return 1;\n"
    "   else\n"
    "       -- Expected non-zero version for non-existent key\n"
    "       return 0;\n"
    "   end\n"
    "end\n"
    "\n"
    "-- Compare string versions directly\n"
    "if current_version_str == expected_version_str then\n"
    "   -- Set the map and version\n"
    "   redis.call('HSET', hash, map_key, map_value);\n"
    "   redis.call('HSET', hash, version_key, new_version_str);\n"
    "   return 1;\n"
    "else\n"
    "   -- Version mismatch\n"
    "   return 0;\n"
    "end";

// KEYS: the config hash. ARGV: the item's name, the bytes it must hold.
// Returns 1 when it removed the item, else 0 (an absent field reads as
// false, never equal to a string).
constexpr const char* kDeleteConfigItemIfScript =
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then\n"
    "  return redis.call('HDEL', KEYS[1], ARGV[1])\n"
    "end\n"
    "return 0\n";

// This is used only in the log line of CompareAndSetMapImpl.
const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "STRING";
    case REDIS_REPLY_ARRAY: return "ARRAY";
    case REDIS_REPLY_INTEGER: return "INTEGER";
    case REDIS_REPLY_NIL: return "NIL";
    case REDIS_REPLY_STATUS: return "STATUS";
    case REDIS_REPLY_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

// Whether the script's reply says it stored the map.
bool ScriptStored(const redisReply& reply) {
  // The script returns integers, but string replies of "1", "true" or "success" also count as
  // stored.
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      return reply.integer == 1;
    case REDIS_REPLY_STRING: {
      const std::string text = ReplyText(reply);
      KeystoreLog().info("String reply: " + text);
      return text == "1" || text == "true" || text == "success";
    }
    case REDIS_REPLY_NIL:
      KeystoreLog().warning("Redis returned NIL");
      return false;
    default:
      return false;
  }
}

// A stored value as one row; a value of zero bytes cannot form one.
nivora::Array2D<unsigned char> StringAsRow(const redisReply& reply) {
  // The bytes are copied out, so the row outlives the reply. It has one row of reply.len columns.
  const auto* bytes = reinterpret_cast<const unsigned char*>(reply.str);
  return nivora::Array2D<unsigned char>(std::vector<unsigned char>(bytes, bytes + reply.len),
                                        reply.len);
}

uint64_t VersionFrom(const redisReply& element) {
  // A version never written comes back as NIL and reads as 0, which is the version a first
  // compare-and-set expects.
  if (element.type != REDIS_REPLY_STRING) {
    KeystoreLog().info("Version reply is not a string or is null");
    return 0;
  }
  KeystoreLog().info("Version reply type: " + std::to_string(element.type));
  try {
    // The reply is parsed as base-10 text: "7" gives 7. Text that cannot be parsed logs a warning
    // and also gives 0.
    const uint64_t version = std::stoull(ReplyText(element), nullptr, 10);
    KeystoreLog().info("Retrieved version: " + std::to_string(version));
    return version;
  } catch (const std::exception& e) {
    KeystoreLog().warning(std::string("Failed to parse version: ") + e.what());
    return 0;
  }
}

}  // namespace

bool RedisKeystore::CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                         const uint8_t* data, size_t size,
                                         const uint64_t& version_key,
                                         const uint64_t& expected_version,
                                         ExpectedMap expected_map) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Pushing map and version to Redis. Expected version: " +
                     std::to_string(expected_version));
  const std::string hash = GetEffectiveHashName(index);
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  const std::string expected = std::to_string(expected_version);
  // The version rises by one per store. With expected 4, the script writes "5" only if the stored
  // version is "4". Expected 0 also matches a version field that does not exist yet.
  const std::string next = std::to_string(expected_version + 1);
  // At most 11 arguments: EVAL, script, key count, three keys, map bytes, expected, next, mode,
  // and the expected bytes when the mode is "bytes".
  RedisArgs args(11);
  args.Add("EVAL").Add(kCompareAndSetScript).Add("3").Add(hash).Add(map_field).Add(version_field);
  args.Add(data, size).Add(expected).Add(next);
  // Unset skips the map check. An empty expectation requires that no map is stored. Otherwise the
  // stored map must equal these bytes exactly.
  if (!expected_map) {
    args.Add("any");
  } else if (expected_map->empty()) {
    args.Add("none");
  } else {
    args.Add("bytes").Add(expected_map->data(), expected_map->size());
  }
  RedisReplyPtr reply = Run(args, "EVAL command failed");

  std::string type_line = std::string("Redis reply type: ") + ReplyTypeName(reply->type);
  if (reply->type == REDIS_REPLY_INTEGER) type_line += ", value: " + std::to_string(reply->integer);
  KeystoreLog().info(type_line);
  // A false result means the script ran and found a mismatch. Server errors have already thrown in
  // Run.
  const bool stored = ScriptStored(*reply);
  if (stored) {
    KeystoreLog().info("Map and version successfully pushed to Redis. New version: " + next);
  } else {
    KeystoreLog().warning("Version check failed, update aborted");
  }
  KeystoreLog().info(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
  return stored;
}

VersionedMap RedisKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                       const uint64_t& version_key) {
  std::lock_guard lock(mutex_);
  KeystoreLog().info("Getting map and version from Redis");
  const std::string hash = GetEffectiveHashName(index);
  const std::string map_field = std::to_string(map_key);
  const std::string version_field = std::to_string(version_key);
  RedisArgs args(4);
  args.Add("HMGET").Add(hash).Add(map_field).Add(version_field);
  RedisReplyPtr reply = Run(args, "HMGET command failed");
  VersionedMap result;
  // Any shape other than a two-element array returns an empty map with version 0.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return result;
  // An absent map field is NIL and leaves result.map default.
  if (reply->element[0]->type == REDIS_REPLY_STRING) result.map = StringAsRow(*reply->element[0]);
  result.version = VersionFrom(*reply->element[1]);
  return result;
}

RedisReplyPtr RedisKeystore::RunConfigCommand(RedisArgs& args, const std::string& lost_logged,
                                              const std::string& lost_thrown,
                                              const std::string& error_prefix) {
  RedisConnection& connection = Connection();
  RedisReplyPtr reply = connection.Command(args);
  // The logged and thrown texts may differ. PushConfigItem logs "Redis HSET error: connection
  // failure: <cause>" but throws "Redis set_item error: connection failure: <cause>".
  if (reply == nullptr || !connection.ok()) {
    const std::string cause = ": " + connection.error_text();
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), kConnectionFailureLevel,
                                            lost_logged + cause, lost_thrown + cause);
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR,
                                            error_prefix + ReplyText(*reply));
  }
  return reply;
}

void RedisKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  RedisArgs args(4);
  // HSET replaces an existing item of the same name.
  args.Add("HSET").Add(table_name_).Add(name).Add(data, size);
  RunConfigCommand(args, "Redis HSET error: connection failure",
                   "Redis set_item error: connection failure", "Redis HSET error: ");
}

bool RedisKeystore::PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                                           size_t size) {
  std::lock_guard lock(mutex_);
  RedisArgs args(4);
  args.Add("HSETNX").Add(table_name_).Add(name).Add(data, size);
  const std::string lost = "Redis HSETNX error: connection failure";
  RedisReplyPtr reply = RunConfigCommand(args, lost, lost, "Redis HSETNX error: ");
  // HSETNX replies 1 only when it created the field. When several callers race, only one gets
  // true.
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

nivora::Array2D<unsigned char> RedisKeystore::LoadConfigItem(const std::string& name) {
  std::lock_guard lock(mutex_);
  RedisArgs args(3);
  args.Add("HGET").Add(table_name_).Add(name);
  RedisReplyPtr reply =
      RunConfigCommand(args, "Redis HGET error: connection failure",
                       "Redis get_item error: connection failure", "Redis HGET error: ");
  switch (reply->type) {
    case REDIS_REPLY_NIL: {
      // The logged text carries the full field name, while the thrown text carries the index name
      // ConfigItemIndexName derives from it.
      const std::string index_name(ConfigItemIndexName(name));
      nivora::LogAndThrow<std::runtime_error>(
          KeystoreLog(), nivora::ERROR, "Index name '" + name + "' does not exist in Redis.",
          "Index name '" + index_name + "' does not exist in Redis.");
    }
    case REDIS_REPLY_STRING:
      return StringAsRow(*reply);
    default:
      // Any reply other than NIL or a string gives an empty array.
      return {};
  }
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  std::lock_guard lock(mutex_);
  RedisArgs args(3);
  args.Add("HEXISTS").Add(table_name_).Add(name);
  const std::string lost = "Redis HEXISTS error: connection failure";
  RedisReplyPtr reply =
      RunConfigCommand(args, lost, lost, "Redis HEXISTS error: ");
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisKeystore::DeleteConfigItem(const std::string& name) {
  std::lock_guard lock(mutex_);
  RedisArgs args(3);
  args.Add("HDEL").Add(table_name_).Add(name);
  // This goes through Run, not RunConfigCommand, so a lost connection throws "HDEL command failed
  // for config item: <cause>".
  RedisReplyPtr reply = Run(args, "HDEL command failed for config item");
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer != 0) {
    KeystoreLog().info("Deleted config item for index " + name);
  } else {
    KeystoreLog().warning("No config item found for index " + name + " to delete.");
  }
}

bool RedisKeystore::DeleteConfigItemIf(const std::string& name, const uint8_t* data,
                                       size_t size) {
  std::lock_guard lock(mutex_);
  RedisArgs args(6);
  // An empty item is compared as an empty argument, never a null pointer.
  args.Add("EVAL").Add(kDeleteConfigItemIfScript).Add("1").Add(table_name_).Add(name);
  args.Add(size == 0 ? static_cast<const void*>("") : data, size);
  // The script replies with HDEL's count, which is 1 only when the stored bytes equalled the given
  // ones exactly, and 0 otherwise.
  RedisReplyPtr reply = Run(args, "EVAL command failed");
  const bool removed = reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  if (removed) KeystoreLog().info("Deleted config item for index " + name);
  return removed;
}

}  // namespace nivora_encrypted_index::internal::backing_store
