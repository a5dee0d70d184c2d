// What two snapshots of the INDEX store taken around a training, or around
// the deletion of an index and its creation again under its name and key,
// tell: the lists a training builds share no token with the lists they
// replace, nor the lists of the new index with the deleted one's, so the
// snapshots neither link the items that held one list position in both nor
// give that position's pad. On the in-process store and on RocksDB.
// And an index whose lists were derived before trainings mixed their
// generation in (a RocksDB folder written by that release, data/) still
// reads, queries, takes writes and retrains.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/encrypted_index.h"
#include "backing_store/keystore.h"
#include "core/little_endian.h"
#include "core/test_points.h"
#include "encrypted_index/change_stamp.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/engine_fixture.h"
#include "encrypted_index/stored_layout.h"
#include "tests/api/index_test_support.h"
#include "tests/backing_store/external/rocksdb/temp_folder.h"

namespace nivora::testing {
namespace {

using nivora_encrypted_index::BackingStoreType;
using nivora_encrypted_index::internal::backing_store::Keystore;
using nivora_encrypted_index::internal::backing_store::VersionedMap;
using nivora_encrypted_index::internal::backing_store::testing::FreshFolder;
namespace crypto = nivora_encrypted_index::internal::cryptography;
namespace layout = nivora_encrypted_index::internal::encrypted_index;

constexpr size_t kDim = 4;

TrainParams Lists(size_t n_lists) {
  TrainParams params;
  params.n_lists = n_lists;
  params.max_iters = 5;
  return params;
}

// The key the index stored under `name` and `key` derives its ids under.
std::array<uint8_t, 32> StoredDerivation(DBConfig where, const std::string& name,
                                         const std::array<uint8_t, 32>& key) {
  const std::unique_ptr<Keystore> config = Keystore::CreateKeystore(where, BackingStoreType::CONFIG);
  return nivora_test::StoredDerivationKey(*config, key, name);
}

// The token keys of generation g's lists of index `name`, as stored: its
// INDEX rows of 8 bytes that hold a masked id hash. The maps kept in the
// lists (counters, filter summaries, the change record) have version items
// of 8 bytes too, which count changes: far below 2^32, where a masked hash
// falls once in 2^32.
std::set<uint64_t> TokenKeys(DBConfig where, const std::string& name,
                             const std::array<uint8_t, 32>& key, uint64_t g) {
  const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(where, BackingStoreType::INDEX);
  const std::array<uint8_t, 32> derivation = StoredDerivation(where, name, key);
  const uint64_t lists = g == 0 ? nivora_test::ReferenceIndexId(derivation, name)
                                : nivora_test::ReferenceListId(derivation, name, g);
  std::set<uint64_t> tokens;
  for (const uint64_t k : store->GetAllKeys(lists)) {
    const Array2D<unsigned char> value = store->GetItem(lists, k);
    if (value.size() == layout::kIndexValueSize &&
        LoadLittleEndian<uint64_t>(value.data) > UINT32_MAX) {
      tokens.insert(k);
    }
  }
  return tokens;
}

std::vector<uint64_t> Shared(const std::set<uint64_t>& a, const std::set<uint64_t>& b) {
  std::vector<uint64_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

class RetrainedListsTest : public ::testing::TestWithParam<const char*> {
 protected:
  DBConfig Where() {
    if (std::string(GetParam()) == "threadsafememory") return ThreadSafeMemory();
    if (folder_.empty()) folder_ = FreshFolder("retrained_lists");
    return RocksDB(folder_);
  }
  std::unique_ptr<Client> MakeClient() {
    return std::make_unique<Client>("test-key", Where(), Where(), Where(), 0, GPUConfig::NONE,
                                    telemetry_.aggregator());
  }

  static constexpr size_t kItems = 1000;
  const ScopedTrainingMinimum minimum_{kItems};
  CapturedTelemetry telemetry_;
  std::string folder_;
};

// The first training (from the one list of an untrained index) and a
// retraining alike.
TEST_P(RetrainedListsTest, NoTokenOfTheReplacedListsReappears) {
  const std::unique_ptr<Client> client = MakeClient();
  const std::string name = UniqueName("retrained");
  const std::array<uint8_t, 32> key = TestKey(3);
  auto index = client->CreateIndex(name, key, IndexIVFFlat(kDim), std::nullopt, nullptr);
  std::vector<std::string> ids, metadata;
  for (size_t i = 0; i < kItems; ++i) {
    ids.push_back(std::to_string(i));
    metadata.push_back("{\"n\":" + std::to_string(i) + "}");
  }
  index->Upsert(ids, Vectors(kItems, kDim), {}, metadata);

  std::vector<std::set<uint64_t>> tokens = {TokenKeys(Where(), name, key, 0)};
  for (const uint64_t g : {1u, 2u}) {
    index->TrainIndex(Lists(8));
    ASSERT_EQ(index->engine()->generation(), g);
    tokens.push_back(TokenKeys(Where(), name, key, g));
  }
  for (uint64_t g = 0; g < tokens.size(); ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(tokens[g].size(), kItems);
    if (g > 0) {
      EXPECT_THAT(Shared(tokens[g - 1], tokens[g]), ::testing::IsEmpty());
    }
  }
}

// An index deleted and created again under its name and key, with the same
// items, trained as often: no token of the one lives on in the other.
TEST_P(RetrainedListsTest, NoTokenOfADeletedIndexReappearsInItsSuccessor) {
  const std::unique_ptr<Client> client = MakeClient();
  const std::string name = UniqueName("recreated");
  const std::array<uint8_t, 32> key = TestKey(4);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kItems; ++i) ids.push_back(std::to_string(i));
  // Every token one life of the index stored: untrained, then trained.
  const auto live = [&] {
    auto index = client->CreateIndex(name, key, IndexIVFFlat(kDim), std::nullopt, nullptr);
    index->Upsert(ids, Vectors(kItems, kDim), {}, {});
    std::set<uint64_t> tokens = TokenKeys(Where(), name, key, 0);
    index->TrainIndex(Lists(8));
    const std::set<uint64_t> trained = TokenKeys(Where(), name, key, index->engine()->generation());
    EXPECT_EQ(tokens.size(), kItems);
    EXPECT_EQ(trained.size(), kItems);
    tokens.insert(trained.begin(), trained.end());
    index->DeleteIndex();
    return tokens;
  };
  const std::set<uint64_t> before = live();
  const std::set<uint64_t> after = live();
  EXPECT_EQ(Shared(before, after).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RetrainedListsTest,
                         ::testing::Values("threadsafememory", "rocksdb"),
                         [](const auto& info) { return std::string(info.param); });

// The index in data/stored_before_mixed_lists, as the release before
// generations were mixed into the lists wrote it (the code of commit
// b12227f, through this API, trainings allowed from 64 items; RocksDB's
// LOG and LOCK files dropped): an IVFFlat index of 96 items trained twice
// (generation 2, lists of 4), then items 96 to 99 added, item 5 written
// again with another metadata, and item 7 deleted. Item i has vector
// (i, i + 0.25, i + 0.5, i + 0.75), contents "contents <i>" and metadata
// {"n":<i>}.
class StoredBeforeMixedListsTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "stored_before_mixed_lists";

  StoredBeforeMixedListsTest() : folder_(FreshFolder("stored_before_mixed_lists")) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy(std::string(NIVORA_TEST_DATA_DIR) + "/stored_before_mixed_lists",
                          folder_, std::filesystem::copy_options::recursive);
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x40 + i);
  }

  static std::vector<float> ItemVector(size_t i) {
    const float x = static_cast<float>(i);
    return {x, x + 0.25f, x + 0.5f, x + 0.75f};
  }
  static std::string Metadata(size_t i) {
    return "{\"n\":" + std::to_string(i) + (i == 5 ? ",\"rewritten\":true" : "") + "}";
  }
  static std::vector<uint8_t> Contents(size_t i) {
    const std::string text = "contents " + std::to_string(i);
    return {text.begin(), text.end()};
  }

  std::unique_ptr<Client> MakeClient() {
    return std::make_unique<Client>("test-key", RocksDB(folder_), RocksDB(folder_),
                                    RocksDB(folder_), 0, GPUConfig::NONE, telemetry_.aggregator());
  }
  std::set<uint64_t> Tokens(uint64_t g) { return TokenKeys(RocksDB(folder_), kName, key_, g); }
  // The form of the index's change record as stored: what every release
  // since the record checks first (change_stamp.h).
  uint8_t RecordForm() {
    DBConfig where = RocksDB(folder_);
    const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(where, BackingStoreType::INDEX);
    const uint64_t index_id =
        nivora_test::ReferenceIndexId(StoredDerivation(where, kName, key_), kName);
    const VersionedMap stored =
        store->GetMapImpl(index_id, layout::kChangeStampKey, layout::kChangeStampVersionKey);
    const Array2D<unsigned char> plain = crypto::DecryptItemsFixed(
        stored.map.data, 1, stored.map.size(), key_);
    return plain.data[layout::kChangeRecordSizeWithoutLog];
  }

  // Every item of `live` reads whole (get, list_ids) and is its own nearest
  // neighbour in a query of every list.
  static void ExpectItems(EncryptedIndex& index, const std::vector<size_t>& live) {
    std::vector<std::string> ids;
    Array2D<float> vectors(live.size(), kDim);
    for (size_t r = 0; r < live.size(); ++r) {
      ids.push_back(std::to_string(live[r]));
      const std::vector<float> v = ItemVector(live[r]);
      std::copy(v.begin(), v.end(), vectors.row(r));
    }
    std::vector<std::string> listed = index.ListIDs();
    std::vector<std::string> sorted_ids = ids;
    std::sort(listed.begin(), listed.end());
    std::sort(sorted_ids.begin(), sorted_ids.end());
    EXPECT_EQ(listed, sorted_ids);

    const std::vector<GetResultItem> got = index.Get(ids, {});
    ASSERT_EQ(got.size(), live.size());
    for (size_t r = 0; r < live.size(); ++r) {
      SCOPED_TRACE(ids[r]);
      EXPECT_EQ(got[r].vector, ItemVector(live[r]));
      EXPECT_EQ(got[r].metadata, Metadata(live[r]));
      EXPECT_EQ(got[r].contents, Contents(live[r]));
    }

    QueryParams query;
    query.top_k = 1;
    query.n_probes = 4;
    const QueryResult found = index.Query(vectors, query);
    ASSERT_EQ(found.ids.size(), live.size());
    for (size_t r = 0; r < live.size(); ++r) {
      EXPECT_THAT(found.ids[r], ::testing::ElementsAre(ids[r]));
    }
  }

  CapturedTelemetry telemetry_;
  std::string folder_;
  std::array<uint8_t, 32> key_;
};

TEST_F(StoredBeforeMixedListsTest, ReadsQueriesTakesWritesAndRetrains) {
  const ScopedTrainingMinimum minimum(64);
  std::vector<size_t> live;
  for (size_t i = 0; i < 100; ++i) {
    if (i != 7) live.push_back(i);
  }
  auto client = MakeClient();
  auto index = client->LoadIndex(kName, key_, nullptr);
  ASSERT_TRUE(index->is_trained());
  EXPECT_EQ(index->engine()->generation(), 2u);
  EXPECT_EQ(index->get_num_vectors(), 101u);
  ExpectItems(*index, live);
  // Reads leave the index as that release stored it.
  EXPECT_EQ(RecordForm(), layout::kChangeRecordFormWithoutMixedFrom);

  // A write into the lists as they were derived; from it on, the record
  // is of the form earlier releases refuse.
  const std::set<uint64_t> stored_tokens = Tokens(2);
  Array2D<float> vector(1, kDim);
  const std::vector<float> v = ItemVector(100);
  std::copy(v.begin(), v.end(), vector.row(0));
  index->Upsert({"100"}, vector, {Contents(100)}, {Metadata(100)});
  live.push_back(100);
  EXPECT_EQ(RecordForm(), layout::kChangeRecordForm);
  ExpectItems(*index, live);
  ExpectItems(*MakeClient()->LoadIndex(kName, key_, nullptr), live);

  index->TrainIndex(Lists(4));
  ASSERT_EQ(index->engine()->generation(), 3u);
  EXPECT_EQ(index->get_num_vectors(), live.size());
  ExpectItems(*index, live);
  ExpectItems(*MakeClient()->LoadIndex(kName, key_, nullptr), live);
  EXPECT_EQ(Tokens(3).size(), live.size());
  EXPECT_THAT(Shared(stored_tokens, Tokens(3)), ::testing::IsEmpty());
}

}  // namespace
}  // namespace nivora::testing
