// Retrieval: candidates of probed centroids, ids and metadata by hash, items
// by id, every stored item, and the RAM caches' refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "backing_store/forwarding_keystore.h"
#include "encrypted_index/id_unmasking.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

using RetrievalTest = EngineTest;

TEST_F(RetrievalTest, NoCentroidsOrEmptyListsGiveZeroOffsetsAndNoRows) {
  // Three centroids with width 4, and no item added.
  auto client = Create(3, 4);
  // The probes are an empty probe and a probe of two existing lists that are still empty.
  for (std::vector<uint32_t> probe : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 2}}) {
    RetrieveNeighborsResult result;
    // The prefilled id shows that the result is cleared before it is filled.
    result.matching_ids = {7};
    client->RetrieveNeighbors(probe, result);
    // There is one offset more than there are probed centroids, and all offsets are 0 because no
    // rows are found.
    EXPECT_EQ(result.centroid_to_matching_indices, std::vector<uint64_t>(probe.size() + 1, 0));
    EXPECT_TRUE(result.matching_ids.empty());
    EXPECT_TRUE(result.row_present.empty());
    EXPECT_EQ(result.payloads.size(), 0u);
  }
  // Centroid 3 is past the three lists 0..2.
  std::vector<uint32_t> outside = {3};
  RetrieveNeighborsResult result;
  EXPECT_THROW(client->RetrieveNeighbors(outside, result), std::out_of_range);
}

TEST_F(RetrievalTest, QueryFlagFailsAfterTheResultIsReset) {
  Create(1, 4);
  // The client opened with a GPU configuration fails in a build without CUDA. The result has
  // already been reset by then: ids are cleared and the single centroid's offsets are {0, 0}.
  auto gpu = Open(/*gpu_config=*/4);
  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  result.matching_ids = {1, 2};
  EXPECT_THAT([&] { gpu->RetrieveNeighbors(probe, result); },
              ThrowsMessage<std::runtime_error>(::testing::HasSubstr("built without CUDA")));
  EXPECT_TRUE(result.matching_ids.empty());
  EXPECT_THAT(result.centroid_to_matching_indices, ElementsAre(0, 0));
}

TEST_F(RetrievalTest, UnmaskingChecksWidthAndPadCount) {
  nivora::Array2D<uint8_t> rows(3, 8);
  rows.data[0] = 1;
  // Rows 16 bytes wide are refused, and so are fewer pads than rows. Extra pads are ignored, so
  // four pads for three rows give three ids.
  EXPECT_THAT([&] { layout::DecryptItemIdSHAs(nivora::Array2D<uint8_t>(3, 16), {1, 2, 3}); },
              ThrowsMessage<std::invalid_argument>("Invalid encrypted item ID size"));
  EXPECT_THAT([&] { layout::DecryptItemIdSHAs(rows, {1, 2}); },
              ThrowsMessage<std::invalid_argument>(
                  "value_hashes size must be at least the number of encrypted_item_id_SHAs rows"));
  // Row 0's first byte is 1 and the rest are 0. 1 XOR 0xF0 gives 0xF1, so byte 0 is the low byte
  // of each id.
  EXPECT_THAT(layout::DecryptItemIdSHAs(rows, {0xF0, 2, 3, 4}), ElementsAre(0xF1, 2, 3));
}

TEST_F(RetrievalTest, ASwappedIdRecordIsTreatedAsMissing) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(3, 4);
  client->AddItems(batch, {0, 0, 0});
  const std::vector<uint64_t> versions = {StoredVersion("item-0"), StoredVersion("item-1"),
                                          StoredVersion("item-2")};
  // Records are not bound to their keys: move item-0's ID record under item-1's key.
  Keystore& ids = Store(BackingStoreType::ID);
  const auto record = ids.GetItem(index_id(), VersionKey(versions[0], ".id"));
  // Item-0's ID record is copied under item-1's version key.
  ids.PushItem(index_id(), VersionKey(versions[1], ".id"), record.data, record.cols);

  std::vector<std::string> out = {"left alone"};
  // An empty request leaves the output untouched.
  client->RetrieveItemIDs({}, out);
  EXPECT_THAT(out, ElementsAre("left alone"));
  client->RetrieveItemIDs({versions[0], versions[1], versions[2], 12345}, out);
  // Output stays aligned with the request. Item-1's key now holds another item's record and gives
  // "", like the unknown version 12345.
  EXPECT_THAT(out, ElementsAre("item-0", "", "item-2", ""));
}

TEST_F(RetrievalTest, MetadataByHashIsEmptyForItemsWithoutIt) {
  auto client = Create(1, 4);
  ItemBatch with = MakeBatch(1, 4, "item-", 0, true);
  ItemBatch without = MakeBatch(1, 4, "item-", 1);
  client->AddItems(with, {0});
  client->AddItems(without, {0});
  std::vector<std::string> out;
  // By version key; item-0's id hash names no version of it.
  client->RetrieveItemMetadata(
      {StoredVersion("item-0"), StoredVersion("item-1"), 99, Hash("item-0")}, out);
  EXPECT_THAT(out, ElementsAre("{\"n\":0}", "", "", ""));
}

TEST_F(RetrievalTest, ItemsArePresentByTheirStoredRecordsNotTheirBytes) {
  auto client = Create(1, 4);
  ItemBatch zero = MakeBatch(1, 4, "zero-");
  // An all-zero vector is still stored and returned, because presence depends on the record, not
  // on its bytes.
  zero.payload = nivora::Array2D<uint8_t>(1, 4);  // an all-zero vector
  client->AddItems(zero, {0});
  ItemBatch full = MakeBatch(1, 4, "full-", 0, true, true);
  client->AddItems(full, {0});

  // The missing id is dropped, and the rest come back in request order.
  auto items = client->RetrieveItems({"missing", "zero-0", "full-0"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "zero-0");
  EXPECT_EQ(items[0].vector, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(items[1].id, "full-0");
  EXPECT_EQ(items[1].contents, full.contents[0]);

  // With only CONTENTS requested, zero-0 has no contents record and is left out. Full-0 comes back
  // without its vector or metadata.
  items = client->RetrieveItems({"zero-0", "full-0"}, {nivora::ItemFields::CONTENTS});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "full-0");
  EXPECT_TRUE(items[0].vector.empty());
  EXPECT_TRUE(items[0].metadata.empty());

  items = client->RetrieveItems({"zero-0"}, {nivora::ItemFields::METADATA});
  ASSERT_EQ(items.size(), 1u);  // its empty metadata record is stored
  EXPECT_EQ(items[0].metadata, "");
  // An empty request gives an empty result.
  EXPECT_TRUE(client->RetrieveItems({}, {}).empty());
}

TEST_F(RetrievalTest, AllEmbeddingsComeBackInOneThreadOwnedBatch) {
  auto client = Create(1, 4);
  // With no items stored the batch is empty.
  ItemBatch& none = client->RetrieveAllEmbeddings();
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(none.payload_rows(), 0u);

  ItemBatch batch = MakeBatch(5, 4, "item-", 0, true);
  client->AddItems(batch, std::vector<uint32_t>(5, 0));
  ItemBatch& all = client->RetrieveAllEmbeddings();
  ASSERT_EQ(all.ids.size(), 5u);
  ASSERT_EQ(all.metadata.size(), 5u);
  ASSERT_EQ(all.payload_rows(), 5u);
  const auto& payload = std::get<nivora::Array2D<uint8_t>>(all.payload);
  for (size_t i = 0; i < 5; ++i) {
    // Rows may come back in any order, so each row's item number is parsed from its "item-N" id
    // and checked against that item's metadata and payload.
    const size_t item = std::stoul(all.ids[i].substr(5));
    EXPECT_EQ(all.metadata[i], "{\"n\":" + std::to_string(item) + "}");
    EXPECT_EQ(Row(payload, i), ExpectedPayload(item, 4));
  }

  client->RemoveItems({"item-0", "item-1", "item-2"});
  ItemBatch& again = client->RetrieveAllEmbeddings();
  // The same batch object is refilled, not a new one.
  EXPECT_EQ(&again, &all);
  EXPECT_EQ(again.ids.size(), 2u);
  EXPECT_EQ(again.metadata.size(), 2u);
  EXPECT_EQ(again.payload_rows(), 2u);
  // Releasing is static and empties the batch that references still point to.
  Client::ReleaseAllEmbeddings();
  EXPECT_TRUE(again.ids.empty());
}

// Whether m's storage is wiped when its last owner releases it.
bool WipedOnRelease(const nivora::Array2D<uint8_t>& m) {
  // get_deleter finds the owner's deleter only if it is a WipingFree. The deleter must cover at
  // least the matrix's size in bytes.
  const auto* wipe = std::get_deleter<nivora::WipingFree>(m.owner);
  return wipe != nullptr && wipe->bytes >= m.size();
}

TEST_F(RetrievalTest, DecryptedVectorsAreWipedWhenReleased) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(3, 4);
  client->AddItems(batch, {0, 0, 0});

  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult neighbors;
  client->RetrieveNeighbors(probe, neighbors);
  ASSERT_EQ(neighbors.payloads.rows, 3u);
  EXPECT_TRUE(WipedOnRelease(neighbors.payloads));

  const auto& all = std::get<nivora::Array2D<uint8_t>>(client->RetrieveAllEmbeddings().payload);
  ASSERT_EQ(all.rows, 3u);
  EXPECT_TRUE(WipedOnRelease(all));
  Client::ReleaseAllEmbeddings();

  const nivora::Array2D<uint8_t> stored = Store(BackingStoreType::VECTORS)
      .BatchGetItems(index_id(), {Hash("item-0"), Hash("item-1")});
  EXPECT_TRUE(WipedOnRelease(crypto::DecryptItemsFixed(stored.data, stored.rows, stored.cols,
                                                       SubKey(".vectors"))));
}

TEST_F(RetrievalTest, RowsOfAnotherWidthThanThePayloadSizeAreRefused) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(1, 4);
  client->AddItems(batch, {0});
  // The stored value size no longer matches the row width this client computes, and the read
  // refuses it, naming both sizes.
  Store(BackingStoreType::VECTORS).SetValueSize(index_id(), 60);  // another client's idea
  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  EXPECT_THAT([&] { client->RetrieveNeighbors(probe, result); },
              ThrowsMessage<std::runtime_error>("Stored payload rows are 60 bytes, expected 32"));
}

using CacheRefreshTest = CachedEngineTest;

TEST_F(CacheRefreshTest, RefreshFetchesOnlyWhatAnotherProcessAdded) {
  auto cached = Create(3, 4);
  // With nothing stored there is nothing to fetch, so false.
  EXPECT_FALSE(cached->RefreshCaches());  // nothing stored yet
  auto other = OpenRaw();
  ItemBatch batch = MakeBatch(12, 4, "item-", 0, true);
  std::vector<uint32_t> centroids = {0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2};
  // A second client without caches writes 12 items: 4 in centroid 0, 5 in centroid 1 and 3 in
  // centroid 2.
  other->AddItems(batch, centroids);

  std::vector<uint32_t> probe = {0, 1, 2};
  RetrieveNeighborsResult result;
  cached->RetrieveNeighbors(probe, result);  // the index cache has none of the tokens
  EXPECT_EQ(std::count(result.row_present.begin(), result.row_present.end(), 1), 0);

  // The first refresh fetches the new entries. The second finds nothing more and returns false.
  EXPECT_TRUE(cached->RefreshCaches());
  EXPECT_FALSE(cached->RefreshCaches());
  cached->RetrieveNeighbors(probe, result);
  EXPECT_EQ(std::count(result.row_present.begin(), result.row_present.end(), 1), 12);
  std::vector<std::string> metadata;
  cached->RetrieveItemMetadata(result.matching_ids, metadata);
  EXPECT_EQ(metadata[11], "{\"n\":11}");

  // Positions 2, 3 of centroid 0 and 0 .. 2 of centroid 2, in that order.
  EXPECT_THAT(cached->RefreshIndexCacheIncremental({2, 5}, {4, 5, 3}),
              ElementsAre(StoredVersion("item-2"), StoredVersion("item-3"), StoredVersion("item-9"),
                          StoredVersion("item-10"), StoredVersion("item-11")));
  // With old counts equal to new counts, no position is new and nothing is returned.
  EXPECT_TRUE(cached->RefreshIndexCacheIncremental({4, 5, 3}, {4, 5, 3}).empty());
  // Clearing the vectors cache unloads the store's cache for the index.
  cached->ClearVectorsCache();
  EXPECT_FALSE(Store(BackingStoreType::VECTORS).IsCacheLoaded(index_id()));
}

TEST_F(RetrievalTest, InProcessStoresHaveNoCacheToRefresh) {
  auto client = Create(1, 4);
  // Without a caching store, refreshing reports nothing fetched and clearing does not throw.
  EXPECT_FALSE(client->RefreshCaches());
  client->ClearVectorsCache();
}

}  // namespace
}  // namespace nivora_test
