// What the Redis keystore writes where, its compare-and-set script, error
// replies of the server, and what its failures leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/external/redis/redis_connection.h"
#include "backing_store/external/redis/redis_connection_params.h"
#include "backing_store/external/redis/redis_keystore.h"
#include "backing_store/log_capture.h"
#include "core/little_endian.h"
#include "redis_test_servers.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

using nivora_redis_testing::RedisConfig;
using nivora_redis_testing::FailureOf;
using nivora_redis_testing::Servers;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

// The map's key, the largest uint64. In the INDEX store its hash field is this number as decimal
// text, "18446744073709551615".
constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
// The key of the version beside the map; in the INDEX store its field is the decimal text "42".
constexpr uint64_t kVersionKey = 42;

// Copies the bytes one for one into a std::string, so they compare with a raw reply's text.
std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Fixture. raw_ is a connection beside the keystores, used to read and plant keys directly. Open
// records every keystore in keystores_ and Index records every index in indexes_, so TearDown can
// delete each index through each store.
class RedisKeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = std::make_unique<RedisConnection>("127.0.0.1", Servers().plain->port(),
                                             kRedisConnectTimeout);
    // If the plain server cannot be reached, the test stops here.
    ASSERT_TRUE(raw_->ok());
  }
  void TearDown() override {
    // Reset before cleaning up: a test that left min-replicas-to-write at 1 would have the server
    // refuse the deletes below.
    raw_->Command({"CONFIG", "SET", "min-replicas-to-write", "0"});
    for (auto& keystore : keystores_) {
      // Each index is deleted through every opened keystore, since each store type keeps it under
      // its own hash name.
      for (uint64_t index : indexes_) keystore->DeleteIndexImpl(index);
    }
    // Also drops the config hash that PushConfigItem writes.
    raw_->Command({"DEL", table_});
  }

  // The fixture owns the keystore, so the returned reference stays valid until TearDown.
  RedisKeystore& Open(BackingStoreType type = BackingStoreType::VECTORS) {
    keystores_.push_back(std::make_unique<RedisKeystore>(RedisConfig(Servers().Plain(), table_),
                                                         type));
    return *keystores_.back();
  }
  // Registers the index for cleanup and returns it unchanged.
  uint64_t Index(uint64_t index) {
    indexes_.push_back(index);
    return index;
  }
  // The raw reply of a command of byte-string arguments.
  RedisReplyPtr RawCommand(const std::vector<std::string>& args) {
    // Each argument goes in as a std::string with its full length, so 8-byte hash names with zero
    // bytes reach the server whole.
    RedisArgs vector;
    for (const std::string& arg : args) vector.Add(arg);
    RedisReplyPtr reply = raw_->Command(vector);
    EXPECT_NE(reply, nullptr);
    return reply;
  }

  testing::LogCapture log_;
  std::unique_ptr<RedisConnection> raw_;
  std::vector<std::unique_ptr<RedisKeystore>> keystores_;
  std::vector<uint64_t> indexes_;
  const std::string table_ = "redis_keystore_test_config";
};

// Shows the bytes each store type writes: binary names in VECTORS, decimal text for the map and
// version in INDEX, and item names in the config table.
TEST_F(RedisKeystoreTest, LayoutBytesAreLittleEndianItemsAndADecimalMapHash) {
  RedisKeystore& vectors = Open(BackingStoreType::VECTORS);
  const uint64_t index = Index(1);
  const Bytes value = {'v', 'a', 'l'};
  vectors.PushItem(index, 2, value.data(), value.size());
  // Index 1 in VECTORS (code 3): hash 04 00..00; key 2: field 02 00..00.
  const std::string hash("\x04\0\0\0\0\0\0\0", 8), field("\x02\0\0\0\0\0\0\0", 8);
  auto reply = RawCommand({"HGET", hash, field});
  EXPECT_EQ(ReplyText(*reply), "val");

  RedisKeystore& index_store = Open(BackingStoreType::INDEX);
  const Bytes map = {1, 2, 3, 0, 5};
  // A first push to an index without a map, expecting version 0, succeeds and leaves version 1.
  ASSERT_TRUE(index_store.PushMapImpl(index, kMapKey, map.data(), map.size(), kVersionKey, 0));
  // In the INDEX store the hash name is the index as decimal text, not the 8 little-endian bytes
  // VECTORS uses.
  EXPECT_EQ(index_store.GetEffectiveHashName(index), "1");
  reply = RawCommand({"HGET", "1", "18446744073709551615"});
  EXPECT_EQ(ReplyText(*reply), AsString(map));
  reply = RawCommand({"HGET", "1", "42"});
  // The version is stored as decimal text, "1" after the first push.
  EXPECT_EQ(ReplyText(*reply), "1");
  // The map lives beside the items, not among them.
  EXPECT_EQ(index_store.GetTotalSize(index), 0u);
  // GetAllKeys likewise leaves out the map and version fields.
  EXPECT_TRUE(index_store.GetAllKeys(index).empty());

  const uint8_t config[] = {9, 8};
  // Config items go to the table_ hash whatever the keystore's store type; here it is INDEX.
  index_store.PushConfigItem("layout.nvs", config, 2);
  reply = RawCommand({"HGET", table_, "layout.nvs"});
  EXPECT_EQ(ReplyText(*reply), std::string("\x09\x08"));
}

// Traced: a push expecting 0 on a new index is accepted (script reply 1). Expecting 0 again is
// refused (reply 0). Expecting the current 1 is accepted and leaves version 2.
TEST_F(RedisKeystoreTest, CompareAndSetScriptAnswersOneZeroOne) {
  RedisKeystore& keystore = Open(BackingStoreType::INDEX);
  const uint64_t index = Index(0xC0FFEE00ull);
  const std::string hash = keystore.GetEffectiveHashName(index);
  const Bytes a = {1}, b = {2}, c = {3};
  EXPECT_TRUE(keystore.PushMapImpl(index, kMapKey, a.data(), a.size(), kVersionKey, 0));
  // The script's integer reply is logged; 1 means the map was written.
  EXPECT_EQ(log_.Count("[INFO] Redis reply type: INTEGER, value: 1"), 1u);
  EXPECT_EQ(ReplyText(*RawCommand({"HGET", hash, "42"})), "1");
  // The stored version is now 1, so expecting 0 is refused and the map stays {1}.
  EXPECT_FALSE(keystore.PushMapImpl(index, kMapKey, b.data(), b.size(), kVersionKey, 0));
  EXPECT_EQ(log_.Count("[INFO] Redis reply type: INTEGER, value: 0"), 1u);
  EXPECT_EQ(log_.Count("[WARNING] Version check failed, update aborted"), 1u);
  // Expecting the stored version succeeds, and the script raises it from 1 to 2.
  EXPECT_TRUE(keystore.PushMapImpl(index, kMapKey, c.data(), c.size(), kVersionKey, 1));
  EXPECT_EQ(ReplyText(*RawCommand({"HGET", hash, "42"})), "2");
  EXPECT_EQ(ReplyText(*RawCommand({"HGET", hash, "18446744073709551615"})), "\x03");

  // Versions compare as text: a stored 02 does not match an expected 2.
  RawCommand({"HSET", hash, "42", "02"});
  EXPECT_FALSE(keystore.PushMapImpl(index, kMapKey, a.data(), a.size(), kVersionKey, 2));
  // A version that is no number reads as 0, with a warning.
  RawCommand({"HSET", hash, "42", "abc"});
  EXPECT_EQ(keystore.GetMapImpl(index, kMapKey, kVersionKey).version, 0u);
  EXPECT_EQ(log_.Count("[WARNING] Failed to parse version: stoull"), 1u);

  // Expecting a version of a store that has none writes nothing.
  const uint64_t fresh = Index(0xC0FFEE80ull);
  EXPECT_FALSE(keystore.PushMapImpl(fresh, kMapKey, a.data(), a.size(), kVersionKey, 5));
  // EXISTS gives 0: the refused push created no hash, not even a version field.
  EXPECT_EQ(RawCommand({"EXISTS", keystore.GetEffectiveHashName(fresh)})->integer, 0);
}

// Each of eight threads has its own keystore. It reads map and version, then pushes counter+1 with
// the version it read, and retries when refused. Twenty-five accepted pushes each must add up to
// 200.
TEST_F(RedisKeystoreTest, EightKeystoresRacingOnOneCounterLoseNoIncrement) {
  constexpr int kThreads = 8, kIncrements = 25;
  const uint64_t index = Index(0x7ACE0000ull);
  std::vector<RedisKeystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Open(BackingStoreType::INDEX));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int done = 0; done < kIncrements;) {
        VersionedMap current = keystores[t]->GetMapImpl(index, kMapKey, kVersionKey);
        uint64_t counter = 0;
        // An empty map means no push has landed yet, so the count starts at 0.
        if (!current.map.empty()) counter = nivora::LoadLittleEndian<uint64_t>(current.map.data);
        uint8_t next[8];
        nivora::StoreLittleEndian(counter + 1, next);
        // Refused when another thread pushed between this read and this push; the loop then reads
        // again without counting.
        if (keystores[t]->PushMapImpl(index, kMapKey, next, 8, kVersionKey, current.version)) {
          ++done;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const VersionedMap result = keystores[0]->GetMapImpl(index, kMapKey, kVersionKey);
  ASSERT_EQ(result.map.cols, 8u);
  // Each accepted push added exactly one, so a lost update would leave the counter below 200.
  EXPECT_EQ(nivora::LoadLittleEndian<uint64_t>(result.map.data),
            static_cast<uint64_t>(kThreads * kIncrements));
  // The version starts at 0 and rises by one per accepted push, so it must equal the counter.
  EXPECT_EQ(result.version, static_cast<uint64_t>(kThreads * kIncrements));
}

// Every write is refused with the server's NOREPLICAS error. The failure text starts with the
// command's prefix, the connection stays usable for reads, and the pipeline stays in step
// afterwards.
TEST_F(RedisKeystoreTest, ServerErrorRepliesAreFailuresWithTheServersText) {
  RedisKeystore& keystore = Open(BackingStoreType::INDEX);
  const uint64_t index = Index(0xE4404ull);
  // An item and a config item are seeded while writes still pass, so each loop round can check
  // that they survived.
  keystore.PushItem(index, 1, reinterpret_cast<const uint8_t*>("a"), 1);
  const uint8_t byte = 1;
  keystore.PushConfigItem("refused.nvs", &byte, 1);
  // Three rows of eight columns, one per key 1, 2 and 3.
  nivora::Array2D<unsigned char> rows(3, 8);
  // Without replicas the server refuses every write with NOREPLICAS.
  ASSERT_EQ(ReplyText(*RawCommand({"CONFIG", "SET", "min-replicas-to-write", "1"})), "OK");
  // Each entry pairs the expected start of the failure text with a write the server will refuse.
  const std::pair<std::string, std::function<void()>> writes[] = {
      {"HSET command failed in batch execution: ",
       [&] { keystore.BatchPushItemsImpl(index, {1, 2, 3}, rows); }},
      {"HSET command failed in batch execution: ",
       [&] { keystore.BatchPushVariableImpl(index, {1, 2}, {{1}, {2}}); }},
      {"HSET command failed: ", [&] { keystore.PushItem(index, 5, &byte, 1); }},
      {"HDEL command failed: ", [&] { keystore.DeleteItem(index, 1); }},
      {"HDEL command failed: ", [&] { keystore.BatchDeleteItemsImpl(index, {1, 2}); }},
      {"DEL command failed: ", [&] { keystore.DeleteIndexImpl(index); }},
      {"EVAL command failed: ",
       [&] { keystore.PushMapImpl(index, kMapKey, &byte, 1, kVersionKey, 0); }},
      {"Redis HSET error: ", [&] { keystore.PushConfigItem("x.nvs", &byte, 1); }},
      {"HDEL command failed for config item: ",
       [&] { keystore.DeleteConfigItem("refused.nvs"); }},
  };
  for (const auto& [prefix, write] : writes) {
    const std::string failure = FailureOf(write);
    EXPECT_THAT(failure, StartsWith(prefix));
    EXPECT_THAT(failure, HasSubstr("NOREPLICAS"));
    // Reads still work on the same connection, and see nothing changed.
    EXPECT_EQ(keystore.GetAllKeys(index), std::vector<uint64_t>{1});
    EXPECT_TRUE(keystore.ConfigItemExists("refused.nvs"));
  }
  // Exactly one pipeline still had two commands left when its error came back.
  EXPECT_EQ(log_.Count("[WARNING] Cleaning up 2 remaining pipeline commands after error"), 1u);
  // The pipelines of two commands: the variable push, and the batch delete
  // (its item hash and map hash).
  EXPECT_EQ(log_.Count("[WARNING] Cleaning up 1 remaining pipeline commands after error"), 2u);

  // Once writes are allowed again the pipeline is in step: every reply read
  // belongs to its own command.
  RawCommand({"CONFIG", "SET", "min-replicas-to-write", "0"});
  // A thousand rows give any leftover reply from the refused pipelines a chance to shift later
  // replies onto the wrong commands.
  std::vector<uint64_t> keys(1000);
  nivora::Array2D<unsigned char> values(keys.size(), 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = i;
    // Row i holds i*3, so keys 999, 0 and 500 read back 2997, 0 and 1500.
    nivora::StoreLittleEndian<uint64_t>(i * 3, values.row(i));
  }
  keystore.BatchPushItemsImpl(index, keys, values);
  const auto read = keystore.BatchGetItemsImpl(index, {999, 0, 500});
  EXPECT_EQ(nivora::LoadLittleEndian<uint64_t>(read.row(0)), 2997u);
  EXPECT_EQ(nivora::LoadLittleEndian<uint64_t>(read.row(1)), 0u);
  EXPECT_EQ(nivora::LoadLittleEndian<uint64_t>(read.row(2)), 1500u);
  keystore.DeleteConfigItem("refused.nvs");
}

// With a value size of 4, each requested key gives one 4-byte row, in request order. Missing keys,
// empty values and values of another length all read as zeros.
TEST_F(RedisKeystoreTest, FixedReadsGiveOneRowPerKeyWhateverIsStored) {
  RedisKeystore& keystore = Open();
  const uint64_t index = Index(0xF1CED00ull);
  // Sets the width of the rows that BatchGetItemsImpl returns for this index.
  keystore.SetValueSizeImpl(index, 4);
  keystore.PushItem(index, 1, reinterpret_cast<const uint8_t*>("abcd"), 4);
  keystore.PushItem(index, 2, nullptr, 0);  // an empty value
  keystore.PushItem(index, 3, reinterpret_cast<const uint8_t*>("toolong"), 7);
  keystore.PushItem(index, 4, reinterpret_cast<const uint8_t*>("wxyz"), 4);
  // Traced: key 2 is empty, so zeros. Key 3 has 7 bytes, so zeros. Key 4 gives "wxyz". Key 9 was
  // never stored, so zeros. Key 1 gives "abcd".
  const auto rows = keystore.BatchGetItemsImpl(index, {2, 3, 4, 9, 1});
  ASSERT_EQ(rows.rows, 5u);
  ASSERT_EQ(rows.cols, 4u);
  const std::string zeros(4, '\0');
  const auto row = [&](size_t r) { return std::string(rows.row(r), rows.row(r) + 4); };
  EXPECT_EQ(row(0), zeros);
  EXPECT_EQ(row(1), zeros);
  EXPECT_EQ(row(2), "wxyz");
  EXPECT_EQ(row(3), zeros);
  EXPECT_EQ(row(4), "abcd");
  // The single and variable reads show key 2 as empty, not as four zero bytes.
  EXPECT_TRUE(keystore.GetItem(index, 2).empty());
  EXPECT_TRUE(keystore.BatchGetVariableImpl(index, {2})[0].empty());
}

// An empty value in a variable push is skipped rather than stored, and a field of another length
// is counted in the total size but never returned as a key.
TEST_F(RedisKeystoreTest, VariablePushSkipsEmptyValuesAndForeignFieldsAreNotKeys) {
  RedisKeystore& keystore = Open();
  const uint64_t index = Index(0x5C1Bull);
  keystore.BatchPushVariableImpl(index, {1, 2}, {{1}, {2}});
  // Keys 1 and 3 have empty values and are skipped: key 1 keeps {1}, key 3 stays absent, and key 2
  // becomes {9, 9}.
  keystore.BatchPushVariableImpl(index, {1, 2, 3}, {{}, {9, 9}, {}});
  auto values = keystore.BatchGetVariableImpl(index, {1, 2, 3});
  EXPECT_EQ(values[0], Bytes{1});
  EXPECT_EQ(values[1], (Bytes{9, 9}));
  EXPECT_TRUE(values[2].empty());

  // Clears the captured lines, so the check below sees only this push's.
  log_.Take();
  keystore.BatchPushVariableImpl(index, {4}, {{}});
  // A push whose values are all empty sends nothing, yet still logs success.
  EXPECT_THAT(log_.Take(), ::testing::ElementsAre("[INFO] Pushing variable 1 items to Redis",
                                                  "[INFO] No non-empty values to push to Redis",
                                                  "[INFO] Items successfully pushed to Redis"));
  // A field of another length, written by some other client, is no key.
  uint8_t id[8];
  // Builds the VECTORS hash name by hand, as the 8 little-endian bytes of hashed_index_name.
  nivora::StoreLittleEndian(hashed_index_name(index, BackingStoreType::VECTORS), id);
  RawCommand({std::string("HSET"), std::string(reinterpret_cast<char*>(id), 8), "abc", "x"});
  auto keys = keystore.GetAllKeys(index);
  std::sort(keys.begin(), keys.end());
  // Only 8-byte fields count as keys, so "abc" is left out. Sorted because the server returns hash
  // fields in no fixed order.
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2}));
  // The total size counts every field: 1, 2 and "abc" make 3.
  EXPECT_EQ(keystore.GetTotalSize(index), 3u);
}

TEST_F(RedisKeystoreTest, ArgumentErrorsAreLoggedAndSendNothing) {
  RedisKeystore& keystore = Open();
  const uint64_t index = Index(0xA7605ull);
  // Two rows of 9 bytes, 18 in all, do not fit the store's value size, so the push is rejected.
  nivora::Array2D<unsigned char> wide(2, 9);
  EXPECT_EQ(FailureOf([&] { keystore.BatchPushItemsImpl(index, {1, 2}, wide); }),
            "Amount of data must be divisible by the size of each value");
  EXPECT_EQ(log_.Count("[ERROR] Amount of data 18 must be divisible by the size of each value 16"),
            1u);
  EXPECT_EQ(FailureOf([&] { keystore.BatchPushVariableImpl(index, {1, 2}, {{1}}); }),
            "Mismatch between number of keys and batch size");
  EXPECT_EQ(log_.Count("[ERROR] Mismatch between number of keys (2) and batch size (1)"), 1u);
  // Neither rejected push wrote anything.
  EXPECT_EQ(keystore.GetTotalSize(index), 0u);
  // An empty key list gives an empty result and a warning; no command is sent.
  EXPECT_TRUE(keystore.BatchGetItemsImpl(index, {}).empty());
  EXPECT_EQ(log_.Count("[WARNING] No keys provided for batch retrieval"), 1u);
}

TEST_F(RedisKeystoreTest, ConfigItemsAndDeletingAnEmptyStore) {
  RedisKeystore& keystore = Open(BackingStoreType::CONFIG);
  // The thrown message names the index with ".nvs" cut off, while the ERROR line keeps the full
  // item name.
  EXPECT_EQ(FailureOf([&] { keystore.LoadConfigItem("idx.nvs"); }),
            "Index name 'idx' does not exist in Redis.");
  EXPECT_EQ(log_.Count("[ERROR] Index name 'idx.nvs' does not exist in Redis."), 1u);
  // The message names the index, whichever of its items was asked for.
  for (const auto& [item, index] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "ab"}, {"idx.nei", "idx"}, {"idx.nvs.12", "idx"}, {"a.b.nvs.3", "a.b"},
           {".nvs", ".nvs"}, {"idx.nvs.x", "idx.nvs.x"}, {"idx.nvs.", "idx.nvs."}}) {
    // Traced: a ".nei" ending, or ".nvs" with optional digits after one more dot, is cut:
    // "idx.nvs.12" gives "idx" and "a.b.nvs.3" gives "a.b". ".nvs" alone, "idx.nvs.x" and
    // "idx.nvs." stay whole.
    EXPECT_EQ(FailureOf([&] { keystore.LoadConfigItem(item); }),
              "Index name '" + index + "' does not exist in Redis.")
        << item;
  }
  // Deleting a missing config item only warns.
  keystore.DeleteConfigItem("idx.nvs");
  EXPECT_EQ(log_.Count("[WARNING] No config item found for index idx.nvs to delete."), 1u);
  // A config hash that is no hash: the server's error is a failure.
  RawCommand({"SET", table_, "not a hash"});
  EXPECT_THAT(FailureOf([&] { keystore.LoadConfigItem("idx.nvs"); }),
              StartsWith("Redis HGET error: WRONGTYPE"));
  EXPECT_THAT(FailureOf([&] { keystore.ConfigItemExists("idx.nvs"); }),
              StartsWith("Redis HEXISTS error: WRONGTYPE"));

  const uint64_t index = Index(0xE3F7Eull);
  // Deleting an index that has no data only warns, once for its binary hash name and once for its
  // string name.
  keystore.DeleteIndexImpl(index);
  const std::string name = keystore.GetEffectiveHashName(index);
  EXPECT_EQ(log_.Count("[WARNING] No index found with binary name " + name + " to delete."), 1u);
  EXPECT_EQ(log_.Count("[WARNING] No index found with string name " + name + " to delete."), 1u);
}

// Two databases of one server, each keystore writing the same index.
TEST(RedisFlushTest, FlushEmptiesOnlyTheSelectedDatabase) {
  testing::LogCapture log;
  const uint64_t index = 0xF1005Eull;
  RedisKeystore other(RedisConfig(Servers().Plain(14)), BackingStoreType::ID);
  RedisKeystore flushed(RedisConfig(Servers().Plain(15)), BackingStoreType::ID);
  const uint8_t byte = 1;
  other.PushItem(index, 1, &byte, 1);
  flushed.PushItem(index, 1, &byte, 1);
  // FLUSH clears database 15 only; database 14 keeps its item.
  flushed.FlushRedis();
  EXPECT_EQ(flushed.GetTotalSize(index), 0u);
  EXPECT_EQ(other.GetTotalSize(index), 1u);
  // This test has no fixture TearDown, so it deletes its own data.
  other.DeleteIndexImpl(index);
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store
