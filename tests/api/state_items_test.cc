// The config items an index keeps through its life, on the in-process store
// and on RocksDB: "<name>.nei" from creation to deletion, the state item of
// the current generation only. A release that reads "<name>.nvs" alone must
// find a trained index missing, not untrained; this release still lists,
// loads and queries it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/encrypted_index.h"
#include "backing_store/keystore.h"
#include "tests/api/index_test_support.h"
#include "tests/backing_store/external/rocksdb/temp_folder.h"

namespace nivora::testing {
namespace {

using nivora_encrypted_index::BackingStoreType;
using nivora_encrypted_index::internal::backing_store::Keystore;
using nivora_encrypted_index::internal::backing_store::testing::FreshFolder;

// The fewest items a training trains on.
constexpr size_t kTrainedItems = 10000;
constexpr size_t kDim = 4;

class StateItemsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Returns the in-process store, or RocksDB in a folder made on the first call and reused, so the
  // client's stores and StoredItems' keystore all see the same data.
  DBConfig Where() {
    if (std::string(GetParam()) == "threadsafememory") return ThreadSafeMemory();
    if (folder_.empty()) folder_ = FreshFolder("state_items");
    return RocksDB(folder_);
  }
  std::unique_ptr<Client> MakeClient() {
    return std::make_unique<Client>("test-key", Where(), Where(), Where(), 0, GPUConfig::NONE,
                                    telemetry_.aggregator());
  }
  // Which of the index's config items the config store holds.
  std::vector<std::string> StoredItems(const std::string& name) {
    DBConfig where = Where();
    const std::unique_ptr<Keystore> config =
        Keystore::CreateKeystore(where, BackingStoreType::CONFIG);
    std::vector<std::string> held;
    // Suffixes are checked in this fixed order, so ElementsAre checks both which items exist and
    // that no other of the four does.
    for (const std::string suffix : {".nei", ".nvs", ".nvs.1", ".nvs.2"}) {
      if (config->ConfigItemExists(name + suffix)) held.push_back(suffix);
    }
    return held;
  }
  // Counts the matches, so a name listed twice gives 2, and an expectation of 1 also rules out
  // duplicates.
  static long Listed(Client& client, const std::string& name) {
    const std::vector<std::string> names = client.ListIndexes();
    return std::count(names.begin(), names.end(), name);
  }
  static std::vector<std::string> Ids(size_t n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
    return ids;
  }

  CapturedTelemetry telemetry_;
  std::string folder_;
};

TEST_P(StateItemsTest, TrainingRemovesTheSupersededStateItemAndDeletionTheRest) {
  auto client = MakeClient();
  const std::string name = UniqueName("trained");
  const std::string untrained_name = UniqueName("untrained");
  // With kTrainedItems rows the index meets the training minimum.
  const Array2D<float> vectors = Vectors(kTrainedItems, kDim);
  {
    auto index = client->CreateIndex(name, TestKey(1), IndexIVFFlat(kDim), std::nullopt, nullptr);
    index->Upsert(Ids(kTrainedItems), vectors, {}, {});
    // This index is never trained, so it keeps the plain ".nvs" item for the whole test.
    client->CreateIndex(untrained_name, TestKey(2), IndexIVFFlat(kDim), std::nullopt, nullptr)
        ->Upsert({"u"}, Vectors(1, kDim), {}, {});
    EXPECT_THAT(StoredItems(name), ::testing::ElementsAre(".nei", ".nvs"));
    TrainParams train;
    train.max_iters = 5;
    train.n_lists = 8;
    index->TrainIndex(train);
    ASSERT_TRUE(index->is_trained());
    // The first training replaces ".nvs" with ".nvs.1", and the second replaces ".nvs.1" with
    // ".nvs.2": only the current generation's state item stays.
    EXPECT_THAT(StoredItems(name), ::testing::ElementsAre(".nei", ".nvs.1"));
    index->TrainIndex(train);
    EXPECT_THAT(StoredItems(name), ::testing::ElementsAre(".nei", ".nvs.2"));
  }
  // Training one index leaves another index's config items untouched.
  EXPECT_THAT(StoredItems(untrained_name), ::testing::ElementsAre(".nei", ".nvs"));
  EXPECT_EQ(Listed(*client, name), 1);
  EXPECT_EQ(Listed(*client, untrained_name), 1);

  // The index object went out of scope above, so this load reads only what was stored.
  auto loaded = client->LoadIndex(name, TestKey(1), nullptr);
  EXPECT_TRUE(loaded->is_trained());
  EXPECT_EQ(loaded->get_num_vectors(), kTrainedItems);
  QueryParams query;
  query.top_k = 1;
  // n_probes equals the 8 trained lists, so every list is searched.
  query.n_probes = 8;
  const QueryResult found = loaded->Query(Vectors(1, kDim, 1234.0f), query);
  ASSERT_EQ(found.ids.size(), 1u);
  EXPECT_THAT(found.ids[0], ::testing::ElementsAre("1234"));

  loaded->DeleteIndex();
  // Deletion removes ".nei" and the current state item alike.
  EXPECT_THAT(StoredItems(name), ::testing::IsEmpty());
  EXPECT_EQ(Listed(*client, name), 0);
  // Deleting one index leaves the other listed.
  EXPECT_EQ(Listed(*client, untrained_name), 1);
  client->LoadIndex(untrained_name, TestKey(2), nullptr)->DeleteIndex();
  EXPECT_THAT(StoredItems(untrained_name), ::testing::IsEmpty());
  EXPECT_EQ(Listed(*client, untrained_name), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, StateItemsTest,
                         ::testing::Values("threadsafememory", "rocksdb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nivora::testing
