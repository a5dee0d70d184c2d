// Construction, key schedule, the stored engine configuration, config items,
// the payload size and deletion of an index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backing_store/forwarding_keystore.h"

#include "engine_config_generated.h"
#include "engine_fixture.h"

namespace nivora_test {
namespace {

using ::testing::ThrowsMessage;
using layout::EngineConfigTable;
using nivora_encrypted_index::ChangeStamp;
using nivora_encrypted_index::internal::encrypted_index::kChangeStampKey;
using nivora_encrypted_index::internal::encrypted_index::kChangeStampVersionKey;

// Builds the exact message the client throws when an item fails to decrypt; it is expected for a
// wrong key, an unknown name and a forged ".nvs" item alike.
std::string KeyDoesNotOpen(const std::string& name) {
  return "The index key does not open index '" + name +
         "': its stored configuration does not decrypt with it.";
}

// Each test gets fresh thread-safe in-memory stores, a fixed index key and a unique index name, so
// that no test sees another's items.
class ClientTest : public ::testing::Test {
 protected:
  // Decrypts and parses the stored "<name>.nei".
  // The id of the index stored under name_ and key_ now.
  uint64_t StoredIndexId() {
    // The id comes from the derivation key built from the salt stored with the index, so it is
    // only valid after a Client has created or opened the index and changes whenever the name is
    // created anew.
    return ReferenceIndexId(StoredDerivationKey(stores_[BackingStoreType::CONFIG], key_, name_), name_);
  }
  // The returned table points into engine_config_bytes_, so it stays valid only until the next
  // call overwrites that buffer.
  const EngineConfigTable* StoredEngineConfig(const std::string& name) {
    const auto record = stores_[BackingStoreType::CONFIG].LoadConfigItem(name + ".nei");
    // The engine configuration is decrypted with key_ itself, not with the salt-derived key,
    // because it must open before the salt is known.
    const auto plain = crypto::DecryptItemsFixed(record.data, 1, record.cols, key_);
    engine_config_bytes_.assign(plain.data, plain.data + plain.cols);
    flatbuffers::Verifier verifier(engine_config_bytes_.data(), engine_config_bytes_.size());
    // EXPECT rather than ASSERT: a bad buffer is reported but the helper still returns the
    // pointer.
    EXPECT_TRUE(layout::VerifyEngineConfigTableBuffer(verifier));
    return layout::GetEngineConfigTable(engine_config_bytes_.data());
  }

  // The thread-safe store is used because the plain MEMORY store rejects config items.
  Stores stores_{nivora::Location::THREADSAFEMEMORY};
  std::array<uint8_t, 32> key_ = TestIndexKey();
  std::string name_ = UniqueIndexName();
  nivora::Logger& logger_ = TestLogger();
  std::vector<uint8_t> engine_config_bytes_;
};

TEST_F(ClientTest, NewIndexStoresOnlyItsEncryptedEngineConfig) {
  // Vocabulary size 3 and payload size 24; the tree depth is left at NewConfig's default, which
  // the checks below read as 32.
  NewIndexConfig config = NewConfig(stores_, name_, key_, 3, 24);
  Client client(config, logger_);
  // Read after construction, since the salt the id depends on is stored by the constructor.
  const uint64_t index_id = StoredIndexId();

  const EngineConfigTable* stored = StoredEngineConfig(name_);
  EXPECT_EQ(stored->tree_depth(), 32u);
  EXPECT_EQ(stored->vocab_size(), 3u);
  EXPECT_EQ(stored->payload_size(), 24u);
  EXPECT_EQ(stored->index_value_size(), 8u);
  EXPECT_EQ(stored->version()->str(), "0.15.0");
  // The record is the buffer plus IV and tag; the index store holds only
  // the index's change record.
  EXPECT_EQ(stores_[BackingStoreType::CONFIG].LoadConfigItem(name_ + ".nei").cols,
            engine_config_bytes_.size() + 28);
  EXPECT_THAT(stores_[BackingStoreType::INDEX].GetAllKeys(index_id),
              ::testing::UnorderedElementsAre(kChangeStampKey, kChangeStampVersionKey));
  // Each vector record is the payload plus the same 28 bytes of IV and tag: 24 + 28 = 52.
  EXPECT_EQ(stores_[BackingStoreType::VECTORS].GetValueSize(index_id), 24u + 28u);

  EXPECT_EQ(client.tree_depth(), 32);
  EXPECT_EQ(client.vocab_size(), 3);
  EXPECT_EQ(client.payload_size(), 24u);
  EXPECT_EQ(client.index_value_size(), 8u);
  EXPECT_EQ(client.version(), "0.15.0");
  EXPECT_EQ(client.index_name(), name_);
  // The counter map has one zero per vocabulary entry, three here.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(client.cpu_threads(), 1);
  EXPECT_FALSE(client.gpu_accelerated());
}

TEST_F(ClientTest, SecondCreateOfANameFailsUnlessTheIndexStoreIsThePlainInProcessStore) {
  NewIndexConfig config = NewConfig(stores_, name_, key_);
  Client first(config, logger_);
  // The second constructor finds "<name>.nei" already present and refuses the name.
  EXPECT_THAT([&] { Client second(config, logger_); },
              ThrowsMessage<std::runtime_error>("Index name " + name_ + " already exists"));

  // An index store of the plain MEMORY type makes the constructor skip the existence check, so a
  // third create of the same name in the same config store succeeds.
  Stores plain(nivora::Location::MEMORY);
  NewIndexConfig skipped = NewConfig(stores_, name_, key_);
  skipped.index_keystore = &plain[BackingStoreType::INDEX];
  EXPECT_NO_THROW(Client third(skipped, logger_));
}

// A config store whose existence lookups wait (at most 2 s) until two have
// arrived: two creators that look before they store both look before
// either stores.
class LookTogetherKeystore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  // Each lookup counts itself and wakes any waiter, then blocks until two have arrived or 2 s
  // pass; the first caller waits, the second releases it, and any later caller passes at once
  // since looks_ stays at least 2.
  bool ConfigItemExists(const std::string& name) override {
    {
      std::unique_lock lock(mutex_);
      ++looks_;
      arrived_.notify_all();
      // The predicate guards against spurious wakeups; if only one lookup ever arrives it goes on
      // after the timeout.
      arrived_.wait_for(lock, std::chrono::seconds(2), [&] { return looks_ >= 2; });
    }
    // The lock is dropped before forwarding, so the real lookups of the two callers are not
    // serialised by this wrapper.
    return ForwardingKeystore::ConfigItemExists(name);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int looks_ = 0;
};

TEST_F(ClientTest, TwoClientsCreatingOneNameAtOnceHaveOneWinner) {
  LookTogetherKeystore config_store(stores_[BackingStoreType::CONFIG],
                                    nivora::Location::THREADSAFEMEMORY);
  // The replacement must be in place before the threads build their configs from stores_.
  stores_.Replace(BackingStoreType::CONFIG, &config_store);
  // Distinct keys and payload sizes (8 and 9) make it possible to tell afterwards whose engine
  // configuration was stored.
  const std::array<std::array<uint8_t, 32>, 2> keys = {TestIndexKey(1), TestIndexKey(2)};
  std::array<std::string, 2> outcome;
  std::vector<std::thread> creators;
  for (size_t c = 0; c < 2; ++c) {
    // c is captured by value so each thread keeps its own index; each writes only its own outcome
    // slot, so the two writes do not race.
    creators.emplace_back([&, c] {
      NewIndexConfig config = NewConfig(stores_, name_, keys[c], 2, 8 + c);
      try {
        Client client(config, logger_);
        outcome[c] = "created";
      } catch (const std::exception& e) {
        outcome[c] = e.what();
      }
    });
  }
  for (auto& creator : creators) creator.join();

  const std::string refused = "Index name " + name_ + " already exists";
  // Both creators saw the name as absent, yet exactly one may succeed and the other must get the
  // duplicate-name error.
  ASSERT_THAT(outcome, ::testing::UnorderedElementsAre("created", refused));
  // The stored engine configuration is the winner's: it opens under its key.
  const size_t winner = outcome[0] == "created" ? 0 : 1;
  ExistingIndexConfig open = OpenConfig(stores_, name_, keys[winner]);
  Client opened(open, logger_);
  // Opening under the winner's key succeeds and restores the winner's payload size, 8 + winner.
  EXPECT_EQ(opened.payload_size(), 8 + winner);
}

TEST_F(ClientTest, OpeningRestoresEveryField) {
  NewIndexConfig config = NewConfig(stores_, name_, key_, 4, 40);
  config.gpu_config = 2;
  {
    Client created(config, logger_);
    std::vector<uint32_t> ids = {3, 3, 1};
    // With vocabulary size 4, ids {3, 3, 1} count id 1 once and id 3 twice, giving the map {0, 1,
    // 0, 2} checked after reopening.
    created.UpdateMap(ids);
    created.StoreIndexConfig({9, 8, 7});
  }
  // Overwriting the vector value size with 8 lets the test see that opening writes it again: 40 +
  // 28 = 68.
  stores_[BackingStoreType::VECTORS].SetValueSize(StoredIndexId(), 8);

  ExistingIndexConfig open = OpenConfig(stores_, name_, key_);
  // Thread count and GPU setting are taken from the open config, not from what was stored at
  // creation.
  open.cpu_threads = 2;
  open.gpu_config = 4;
  Client opened(open, logger_);
  EXPECT_EQ(opened.tree_depth(), 32);
  EXPECT_EQ(opened.vocab_size(), 4);
  EXPECT_EQ(opened.payload_size(), 40u);
  EXPECT_EQ(opened.index_value_size(), 8u);
  EXPECT_EQ(opened.version(), "0.15.0");
  EXPECT_EQ(opened.get_counter_map(), (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(opened.cpu_threads(), 2);
  EXPECT_TRUE(opened.gpu_accelerated());
  EXPECT_EQ(opened.LoadIndexConfig(), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(stores_[BackingStoreType::VECTORS].GetValueSize(StoredIndexId()), 68u);
}

TEST_F(ClientTest, OpeningFailsWithAWrongKeyOrAnUnknownName) {
  NewIndexConfig config = NewConfig(stores_, name_, key_);
  Client created(config, logger_);
  ExistingIndexConfig wrong_key = OpenConfig(stores_, name_, TestIndexKey(2));
  EXPECT_THAT([&] { Client c(wrong_key, logger_); },
              ThrowsMessage<std::runtime_error>(KeyDoesNotOpen(name_)));
  // The thread-safe store reads a missing item as empty, which does not
  // decrypt either (the Index API asks for the item first).
  ExistingIndexConfig unknown = OpenConfig(stores_, name_ + "_never", key_);
  // A name that was never created fails with the same decryption message rather than a not-found
  // error.
  EXPECT_THAT([&] { Client c(unknown, logger_); },
              ThrowsMessage<std::runtime_error>(KeyDoesNotOpen(name_ + "_never")));
  // The plain in-process store keeps no config items.
  Stores plain(nivora::Location::MEMORY);
  ExistingIndexConfig in_plain = OpenConfig(plain, name_, key_);
  // Opening through a store without config items fails at the store itself.
  EXPECT_THAT([&] { Client c(in_plain, logger_); },
              ThrowsMessage<std::runtime_error>(
                  "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet"));
}

TEST_F(ClientTest, ConstructorArgumentsAndProcessWideSettings) {
  NewIndexConfig config = NewConfig(stores_, name_, key_);
  // Depths outside 1 to 32, including negative ones, are rejected before anything is stored.
  for (int32_t depth : {0, 33, -1}) {
    config.tree_depth = depth;
    EXPECT_THROW(Client c(config, logger_), std::invalid_argument) << depth;
  }
  config.tree_depth = 32;
  config.vocab_size = 0;
  EXPECT_THROW(Client c(config, logger_), std::invalid_argument);
  config.vocab_size = 1;
  config.vectors_keystore = nullptr;
  EXPECT_THROW(Client c(config, logger_), std::invalid_argument);
  // None of the rejected constructions left an engine configuration behind.
  EXPECT_FALSE(stores_[BackingStoreType::CONFIG].ConfigItemExists(name_ + ".nei"));

  // The constructor sets the OpenMP thread count for the whole process, so the count is saved here
  // and restored below for later tests.
  const int saved = omp_get_max_threads();
  NewIndexConfig good = NewConfig(stores_, name_, key_);
  good.cpu_threads = 3;
  {
    Client c(good, logger_);
    EXPECT_EQ(omp_get_max_threads(), 3);
    // The client installs its logger as the process-wide logger used by the layout code.
    EXPECT_EQ(layout::GetLogger(), &logger_);
  }
  omp_set_num_threads(saved);

  nivora::GetDefaultLogger().configure("warning", false);
  NewIndexConfig other = NewConfig(stores_, name_ + "_default", key_);
  // Without a logger argument the default logger is installed, and after this construction its
  // level reads as ERROR although it was just configured as "warning".
  Client with_default(other);
  EXPECT_EQ(layout::GetLogger(), &nivora::GetDefaultLogger());
  EXPECT_EQ(nivora::GetDefaultLogger().level(), nivora::ERROR);
}

TEST_F(ClientTest, EngineConfigSerialisation) {
  NewIndexConfig config = NewConfig(stores_, name_, key_, 5, 0);
  Client client(config, logger_);
  const std::vector<uint8_t> bytes = client.SerializeIndexConfig();
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  ASSERT_TRUE(layout::VerifyEngineConfigTableBuffer(verifier));
  const EngineConfigTable* table = layout::GetEngineConfigTable(bytes.data());
  // A size of 0 is not written at all.
  const auto* raw = flatbuffers::GetRoot<flatbuffers::Table>(bytes.data());
  // FlatBuffers leaves out a scalar equal to its default, so a payload size of 0 has no field
  // while vocabulary size 5 does.
  EXPECT_FALSE(raw->CheckField(EngineConfigTable::VT_PAYLOAD_SIZE));
  EXPECT_TRUE(raw->CheckField(EngineConfigTable::VT_VOCAB_SIZE));
  EXPECT_EQ(table->vocab_size(), 5u);

  // An empty buffer is an invalid argument, while undecodable bytes are a runtime error with a
  // different message.
  EXPECT_THAT([&] { client.DeserializeIndexConfig({}); },
              ThrowsMessage<std::invalid_argument>(
                  "Could not deserialize index config: buffer is empty"));
  const std::string invalid = "Could not deserialize index config: buffer is invalid";
  EXPECT_THAT([&] { client.DeserializeIndexConfig({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); },
              ThrowsMessage<std::runtime_error>(invalid));
  // Tree depths that give positions no leaf of their own.
  for (uint64_t depth : {0ull, 33ull}) {
    flatbuffers::FlatBufferBuilder builder;
    const auto version = builder.CreateString("0.15.0");
    layout::EngineConfigTableBuilder t(builder);
    t.add_tree_depth(depth);
    t.add_version(version);
    builder.Finish(t.Finish());
    std::vector<uint8_t> blob(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    // A table that verifies but carries depth 0 or 33 is rejected with the same "invalid" message
    // as garbage bytes.
    EXPECT_THAT([&] { client.DeserializeIndexConfig(blob); }, ThrowsMessage<std::runtime_error>(invalid));
  }
  // A table without a version reads as an empty version.
  flatbuffers::FlatBufferBuilder builder;
  layout::EngineConfigTableBuilder t(builder);
  t.add_tree_depth(16);
  t.add_payload_size(12);
  builder.Finish(t.Finish());
  // Deserialising also resizes the vector records to payload plus 28 bytes, 12 + 28 = 40, under
  // the id derived from key_ directly since the table has no salt.
  client.DeserializeIndexConfig(
      std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()));
  EXPECT_EQ(client.version(), "");
  EXPECT_EQ(client.tree_depth(), 16);
  // Fields missing from the table read as their defaults: zero sizes and an empty version.
  EXPECT_EQ(client.vocab_size(), 0);
  EXPECT_EQ(client.payload_size(), 12u);
  EXPECT_EQ(client.index_value_size(), 0u);
  // A table without a store salt is of an index whose ids derive from the
  // index key itself: the client's ids follow it.
  EXPECT_EQ(stores_[BackingStoreType::VECTORS].GetValueSize(ReferenceIndexId(key_, name_)), 40u);
}

// The name under the index key, which opens it before its store salt is
// known; the other items under the key derived from that salt, so that a
// handle of another creation of the name under the key finds them not its
// own.
TEST_F(ClientTest, ConfigItemsAreEncryptedUnderTheKeysOfTheIndex) {
  NewIndexConfig config = NewConfig(stores_, name_, key_);
  Client client(config, logger_);
  const auto name = stores_[BackingStoreType::CONFIG].LoadConfigItem(name_ + ".nei");
  // The engine configuration decrypts under the plain index key.
  EXPECT_NO_THROW(crypto::DecryptItemsFixed(name.data, 1, name.cols, key_));
  client.StoreConfig(name_ + ".extra", {1, 2, 3});
  const auto record = stores_[BackingStoreType::CONFIG].LoadConfigItem(name_ + ".extra");
  // Three data bytes plus 28 bytes of IV and tag give 31.
  ASSERT_EQ(record.cols, 31u);
  EXPECT_THROW(crypto::DecryptItemsFixed(record.data, 1, record.cols, key_), std::runtime_error);
  const auto plain = crypto::DecryptItemsFixed(
      record.data, 1, record.cols,
      StoredDerivationKey(stores_[BackingStoreType::CONFIG], key_, name_));
  EXPECT_EQ(std::vector<uint8_t>(plain.data, plain.data + 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(client.LoadConfig(name_ + ".extra"), (std::vector<uint8_t>{1, 2, 3}));
  // Empty data cannot be split into a whole number of columns and is refused.
  EXPECT_THAT([&] { client.StoreConfig(name_ + ".extra", {}); },
              ThrowsMessage<std::invalid_argument>(
                  "Data size must be a multiple of the number of columns"));
  client.StoreIndexConfig({4, 5});
  // StoreIndexConfig writes the item "<name>.nvs" under the derivation key, which LoadConfig then
  // reads back.
  EXPECT_EQ(client.LoadConfig(name_ + ".nvs"), (std::vector<uint8_t>{4, 5}));
  // A config item whose head is zero is forged, not absent.
  const std::vector<uint8_t> zeros(30, 0);
  // Thirty zero bytes overwrite the item; loading must report a decryption failure rather than
  // treat the item as absent or empty.
  stores_[BackingStoreType::CONFIG].PushConfigItem(name_ + ".nvs", zeros.data(), zeros.size());
  EXPECT_THAT([&] { client.LoadIndexConfig(); },
              ThrowsMessage<std::runtime_error>(KeyDoesNotOpen(name_)));
}

TEST_F(ClientTest, PayloadSizeRewritesTheEngineConfigOnlyWhenItChanges) {
  NewIndexConfig config = NewConfig(stores_, name_, key_, 1, 16);
  Client client(config, logger_);
  Keystore& config_store = stores_[BackingStoreType::CONFIG];
  // Deleting the stored configuration first makes any later rewrite visible.
  config_store.DeleteConfigItem(name_ + ".nei");
  client.payload_size(16);
  // Setting the size it already has writes nothing, so the deleted item stays absent.
  EXPECT_FALSE(config_store.ConfigItemExists(name_ + ".nei"));
  client.payload_size(100);
  EXPECT_EQ(StoredEngineConfig(name_)->payload_size(), 100u);
  EXPECT_EQ(client.payload_size(), 100u);
  // The new size also resizes the vector records: 100 + 28 = 128.
  EXPECT_EQ(stores_[BackingStoreType::VECTORS].GetValueSize(StoredIndexId()), 128u);
}

TEST_F(ClientTest, DeleteIndexKeepsOrDropsTheConfiguration) {
  NewIndexConfig config = NewConfig(stores_, name_, key_, 2, 8);
  Client client(config, logger_);
  const uint64_t index_id = StoredIndexId();
  std::vector<uint32_t> ids = {1, 1};
  client.UpdateMap(ids);
  client.StoreIndexConfig({1});
  for (int t = 0; t < 6; ++t) {
    // An 8-byte item under key 77 goes into each of the six store types, so the test can tell
    // which stores each delete clears.
    stores_[static_cast<BackingStoreType>(t)].PushItem(index_id, 77, std::vector<uint8_t>(8, 1).data(), 8);
  }
  const ChangeStamp before = client.ReadChangeStamp();
  // DeleteIndex(false) drops the data but keeps the index usable under the same id.
  client.DeleteIndex(false);
  for (auto t : {BackingStoreType::VECTORS, BackingStoreType::METADATA, BackingStoreType::ID}) {
    EXPECT_EQ(stores_[t].GetTotalSize(index_id), 0u) << static_cast<int>(t);
  }
  // Of the INDEX store only the change stamp is left, started anew.
  std::vector<uint64_t> left = stores_[BackingStoreType::INDEX].GetAllKeys(index_id);
  // The store returns keys in no set order; after sorting, the version key comes first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint64_t>{kChangeStampVersionKey, kChangeStampKey}));
  const ChangeStamp after = client.ReadChangeStamp();
  // The change stamp restarts at version 1 with fresh tags, so a holder of the old stamp can tell
  // the index was reset.
  EXPECT_EQ(after.version, 1u);
  EXPECT_NE(after.tag, before.tag);
  EXPECT_NE(after.state_tag, before.state_tag);
  // The CONTENTS store is not emptied by a delete that keeps the configuration.
  EXPECT_EQ(stores_[BackingStoreType::CONTENTS].GetTotalSize(index_id), 1u);
  // The counter map is reset to one zero per vocabulary entry.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(StoredEngineConfig(name_)->index_value_size(), 8u);
  EXPECT_EQ(StoredEngineConfig(name_)->payload_size(), 8u);
  EXPECT_TRUE(stores_[BackingStoreType::CONFIG].ConfigItemExists(name_ + ".nvs"));
  EXPECT_EQ(client.num_vectors(), 0u);

  // DeleteIndex(true) empties all six stores and also removes the engine configuration and the
  // ".nvs" item.
  client.DeleteIndex(true);
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(stores_[static_cast<BackingStoreType>(t)].GetTotalSize(index_id), 0u) << t;
  }
  EXPECT_FALSE(stores_[BackingStoreType::CONFIG].ConfigItemExists(name_ + ".nei"));
  EXPECT_FALSE(stores_[BackingStoreType::CONFIG].ConfigItemExists(name_ + ".nvs"));
}

}  // namespace
}  // namespace nivora_test
