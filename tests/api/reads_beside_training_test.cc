// Reads beside another client's training, interleaved step by step: the
// reader's keystores hand a whole training (claim, build, commit, and the
// collection of the lists it replaced) in at one chosen store call of a
// listing, a get or a query. Each read must answer as if it had run wholly
// before or wholly after the training: every id, every item's own vector,
// the asked item nearest to its own vector; never a failure, never an
// empty answer of a stored index.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interleaving_store.h"
#include "query_test_support.h"

namespace nivora::testing {
namespace {

using nivora_encrypted_index::BackingStoreType;

constexpr size_t kDim = 8;
constexpr size_t kItems = 600;
constexpr size_t kLists = 8;

using HeldIndex = WrappedIndex<InterleavingStore>;

// A reader's store that keeps RAM caches, as a remote store does; each
// reader's caches its own.
class CachedStore : public InterleavingStore {
 public:
  explicit CachedStore(Keystore& target)
      : InterleavingStore(target, Location::REDIS, "reader-" + NextReader()) {}

 private:
  static std::string NextReader() {
    static std::atomic<int> readers{0};
    return std::to_string(readers++);
  }
};

class ReadsBesideTrainingTest : public IndexApiTest {
 protected:
  void SetUp() override {
    IndexApiTest::SetUp();
    trainer_ = Create(IndexIVFFlat(kDim));
    UpsertAll(*trainer_, data_);
    Train();
  }

  std::unique_ptr<HeldIndex> OpenHeld() { return OpenWrapped<InterleavingStore>(*trainer_, 2); }

  void Train() {
    TrainParams params;
    params.n_lists = kLists;
    params.max_iters = 5;
    trainer_->TrainIndex(params);
  }

  // Where the training comes in: before the listing's or query's read of
  // the counter map (after the change record was read: the second map
  // read), or before its first read of tokens or payload rows.
  struct HoldCase {
    const char* name;
    BackingStoreType store;
    bool map_read;
  };
  static std::vector<HoldCase> HoldCases() {
    return {{"before the counter map is read", BackingStoreType::INDEX, true},
            {"before the tokens are read", BackingStoreType::INDEX, false},
            {"before the payload rows are read", BackingStoreType::VECTORS, false}};
  }
  void Arm(HeldIndex& reader, const HoldCase& hold) {
    InterleavingStore& store = reader.store(hold.store);
    if (hold.map_read) {
      store.BeforeMapRead([this] { Train(); }, 1);
    } else {
      store.BeforeRowRead([this] { Train(); });
    }
  }

  const ScopedTrainingMinimum minimum_{kItems / 2};
  const ClusteredData data_{kItems, kDim, kLists, 77};
  std::unique_ptr<EncryptedIndex> trainer_;
};

TEST_F(ReadsBesideTrainingTest, AListingBesideATrainingHoldsEveryId) {
  const std::set<std::string> all(data_.ids.begin(), data_.ids.end());
  for (const HoldCase& hold : HoldCases()) {
    if (hold.store == BackingStoreType::INDEX && !hold.map_read) continue;  // reads no tokens
    SCOPED_TRACE(hold.name);
    std::unique_ptr<HeldIndex> reader = OpenHeld();
    ASSERT_EQ(reader->index->ListIDs().size(), kItems);  // synced with the lists
    Arm(*reader, hold);
    std::vector<std::string> listed;
    ASSERT_NO_THROW(listed = reader->index->ListIDs());
    EXPECT_TRUE(reader->store(hold.store).fired());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
    EXPECT_EQ(listed.size(), kItems);
  }
}

TEST_F(ReadsBesideTrainingTest, AGetBesideATrainingReadsEachItemWhole) {
  const std::vector<std::string> ids = {data_.ids[3], data_.ids[250], data_.ids[599]};
  std::unique_ptr<HeldIndex> reader = OpenHeld();
  ASSERT_EQ(reader->index->Get(ids, {ItemFields::VECTOR}).size(), ids.size());
  reader->store(BackingStoreType::VECTORS).BeforeRowRead([this] { Train(); });
  std::vector<GetResultItem> got;
  ASSERT_NO_THROW(got = reader->index->Get(ids, {ItemFields::VECTOR, ItemFields::METADATA}));
  EXPECT_TRUE(reader->store(BackingStoreType::VECTORS).fired());
  ASSERT_EQ(got.size(), ids.size());
  for (size_t j = 0; j < got.size(); ++j) {
    const size_t i = j == 0 ? 3 : j == 1 ? 250 : 599;
    EXPECT_EQ(got[j].id, data_.ids[i]);
    EXPECT_EQ(got[j].vector, std::vector<float>(data_.row(i), data_.row(i) + kDim));
    EXPECT_EQ(got[j].metadata, data_.metadata[i]);
  }
}

// The asked item's own vector, top_k 1, every list probed and adaptive:
// the item itself at distance 0, with its metadata.
TEST_F(ReadsBesideTrainingTest, AQueryBesideATrainingAnswersTheAskedItem) {
  const size_t at = 41;
  const Array2D<float> query = data_.Rows(at, at + 1);
  for (const uint64_t n_probes : {uint64_t{0}, uint64_t{kLists}}) {
    for (const HoldCase& hold : HoldCases()) {
      SCOPED_TRACE(std::string(hold.name) + ", n_probes " + std::to_string(n_probes));
      std::unique_ptr<HeldIndex> reader = OpenHeld();
      QueryParams params = Params(1, "", n_probes);
      params.include = {ItemFields::METADATA};
      ASSERT_EQ(reader->index->Query(query, params).ids[0].at(0), data_.ids[at]);
      Arm(*reader, hold);
      QueryResult beside;
      ASSERT_NO_THROW(beside = reader->index->Query(query, params));
      EXPECT_TRUE(reader->store(hold.store).fired());
      ASSERT_EQ(beside.ids[0].size(), 1u);
      EXPECT_EQ(beside.ids[0][0], data_.ids[at]);
      EXPECT_FLOAT_EQ(beside.distances[0][0], 0.0f);
      EXPECT_EQ(beside.metadata[0][0], data_.metadata[at]);
    }
  }
}

// A reader whose stores keep RAM caches adopts the lists of a training
// that committed since its last read, and fills its caches from them; a
// second training commits and removes those lists after the fill listed
// their rows and read the first. The query must not answer from what the fill read: the
// asked item is its own nearest, at distance 0.
TEST_F(ReadsBesideTrainingTest, AQueryWhoseCachesFillFromListsATrainingRemovesAnswersTheAskedItem) {
  for (const size_t at : {41, 300, 555}) {
    SCOPED_TRACE("item " + std::to_string(at));
    const Array2D<float> query = data_.Rows(at, at + 1);
    auto reader = OpenWrapped<CachedStore>(*trainer_, 1);
    QueryParams params = Params(1, "", kLists);
    params.include = {ItemFields::METADATA};
    ASSERT_EQ(reader->index->Query(query, params).ids[0].at(0), data_.ids[at]);
    Train();
    reader->store(BackingStoreType::VECTORS).AfterFirstKeyOfRead(kItems, [this] { Train(); });
    QueryResult beside;
    ASSERT_NO_THROW(beside = reader->index->Query(query, params));
    EXPECT_TRUE(reader->store(BackingStoreType::VECTORS).fired());
    ASSERT_EQ(beside.ids[0].size(), 1u);
    EXPECT_EQ(beside.ids[0][0], data_.ids[at]);
    EXPECT_FLOAT_EQ(beside.distances[0][0], 0.0f);
    EXPECT_EQ(beside.metadata[0][0], data_.metadata[at]);
  }
}

}  // namespace
}  // namespace nivora::testing
