// Item ingest: the stored layout, write order and slices, re-upserts,
// removal, rebuilding the tokens, centroid metadata, and that a malformed
// call destroys nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>

#include "backing_store/forwarding_keystore.h"
#include "core/little_endian.h"
#include "encrypted_index/ingest_tokens.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using IngestTest = EngineTest;

// Checks how the encrypted index client stores items. Each test drives AddItems, RemoveItems,
// RebuildIndex or the centroid metadata calls through a client built by the fixture, then reads
// the backing stores directly to check keys, record sizes and tokens. RecordingKeystore wraps each
// store and logs the size of every batch write and VECTORS read, so the order and slicing of
// writes can be compared exactly. EarlierLayoutTest rewrites freshly ingested items into the
// earlier key layout: records under the id hash, and an 8-byte location record or none. It then
// checks that reads, upserts and removals still handle those items. The malformed-call tests
// compare the stored counter map before and after, to show that a rejected call reserved nothing.
TEST_F(IngestTest, OneAddItemsStoresTheLayoutOfEveryStore) {
  // Memory-backed stores are set before Create, so the client is built on them and the test can
  // read them back.
  stores_ = Stores(nivora::Location::MEMORY);
  // Two lists and 16-byte payloads, as the 16-byte VECTORS plaintext and the two-entry counter map
  // checked below show.
  auto client = Create(2, 16);
  ItemBatch batch = MakeBatch(3, 16);
  batch.metadata = {"{\"a\":1}", "", ""};
  // Item-0 and item-2 go to list 1 and item-1 to list 0. Positions are counted per list, so the
  // items get positions 0, 0 and 1, which is the {0, 0, 1} passed to IngestCentroids below.
  client->AddItems(batch, {1, 0, 1});

  const uint64_t id = index_id();
  // Each item's records are under a version key of its own: the high half
  // of its id hash, never the hash itself.
  const std::vector<uint64_t> hashes = {Hash("item-0"), Hash("item-1"), Hash("item-2")};
  std::vector<uint64_t> versions;
  for (int i = 0; i < 3; ++i) {
    versions.push_back(StoredVersion("item-" + std::to_string(i)));
    // Each version must belong to its item's hash yet differ from it, so no record sits under the
    // bare hash.
    EXPECT_TRUE(layout::IsVersionOf(versions[i], hashes[i])) << i;
    EXPECT_NE(versions[i], hashes[i]) << i;
  }
  // One 8-byte token per item: the version key masked with the pad of its
  // (centroid, position), positions counted per centroid.
  const auto salts = ListSalts(*client, 2);
  // Recomputes the expected tokens with the index's own list salts, so their keys and masked
  // values can be compared with what the store holds.
  const auto tokens = layout::cpu::IngestCentroids({1, 0, 1}, versions, salts, 32, {0, 0, 1});
  // Beside them, one location record per item names its token's place and
  // its version.
  std::vector<uint64_t> expected_keys = tokens.keys;
  for (int i = 0; i < 3; ++i) expected_keys.push_back(StoreKey("item-" + std::to_string(i), ".location"));
  std::vector<uint64_t> token_keys;
  // Keeps every INDEX key except the counter map, the change stamp and their version keys; what is
  // left must be exactly three tokens and three location records.
  for (uint64_t key : Store(BackingStoreType::INDEX).GetAllKeys(id)) {
    if (key != layout::kCounterMapKey && key != layout::kCounterMapVersionKey &&
        key != layout::kChangeStampKey && key != layout::kChangeStampVersionKey) {
      token_keys.push_back(key);
    }
  }
  // Compared unordered because the order GetAllKeys returns is not relied on.
  EXPECT_THAT(token_keys, UnorderedElementsAreArray(expected_keys));
  // Decrypts item-2's location record with the location subkey to read its plaintext.
  const std::vector<uint8_t> location = crypto::DecryptItemsVariable(
      Store(BackingStoreType::INDEX).BatchGetVariable(id, {StoreKey("item-2", ".location")}),
      SubKey(".location"))[0];
  // Sixteen plaintext bytes: centroid and position as two little-endian uint32 values, then the
  // 8-byte version key.
  ASSERT_EQ(location.size(), 16u);
  // Centroid 1, position 1, then the version key.
  EXPECT_THAT(std::vector<uint8_t>(location.begin(), location.begin() + 8),
              ElementsAre(1, 0, 0, 0, 1, 0, 0, 0));
  uint64_t named = 0;
  // Reads bytes 15 down to 8, shifting each in from the low end, which rebuilds the little-endian
  // uint64 version.
  for (int b = 15; b >= 8; --b) named = (named << 8) | location[b];
  EXPECT_EQ(named, versions[2]);
  for (size_t i = 0; i < 3; ++i) {
    // Each token entry is one 8-byte row holding the masked value, read back little-endian the
    // same way.
    const auto entry = Store(BackingStoreType::INDEX).GetItem(id, tokens.keys[i]);
    ASSERT_EQ(entry.cols, 8u);
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = (value << 8) | entry.data[b];
    EXPECT_EQ(value, tokens.values[i]);
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string item = "item-" + std::to_string(i);
    // Each record is 28 bytes longer than its plaintext: 16 payload bytes here, the id's
    // characters for ID, and the metadata string for METADATA. Empty metadata still gives a
    // 28-byte record.
    EXPECT_EQ(Store(BackingStoreType::VECTORS).GetItem(id, versions[i]).cols, 16u + 28u);
    EXPECT_EQ(Store(BackingStoreType::ID).GetItem(id, VersionKey(versions[i], ".id")).cols,
              item.size() + 28u);
    EXPECT_EQ(
        Store(BackingStoreType::METADATA).GetItem(id, VersionKey(versions[i], ".metadata")).cols,
        batch.metadata[i].size() + 28u);
  }
  // GetTotalSize counts records. CONTENTS holds none because this batch had no contents.
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetTotalSize(id), 3u);
  EXPECT_EQ(Store(BackingStoreType::METADATA).GetTotalSize(id), 3u);
  EXPECT_EQ(Store(BackingStoreType::ID).GetTotalSize(id), 3u);
  EXPECT_EQ(Store(BackingStoreType::CONTENTS).GetTotalSize(id), 0u);
  EXPECT_EQ(client->num_vectors(), 3u);
  // The counter map holds per-list item counts: one in list 0 and two in list 1.
  EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{1, 2}));
}

// Records, per store kind, every batch write and VECTORS read that reaches
// the real store.
struct WriteLog {
  // Guards both vectors. Record and the VECTORS read path each take it before appending.
  std::mutex mutex;
  // One entry per batch write, in arrival order: the store kind and how many keys it wrote.
  std::vector<std::pair<BackingStoreType, size_t>> writes;
  // The key count of each batch read that reaches the VECTORS store.
  std::vector<size_t> vector_reads;
};

// Forwards every call to its target. It logs batch pushes, variable pushes and compare-and-set
// calls as writes, and logs batch gets only on a VECTORS store.
class RecordingKeystore : public ForwardingKeystore {
 public:
  RecordingKeystore(Keystore& target, WriteLog& log)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), log_(log) {}
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    // Logs before forwarding, so a write that then fails is still counted.
    Record(keys.size());
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Record(keys.size());
    ForwardingKeystore::BatchPushVariableImpl(index, keys, values);
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    // A compare-and-set is logged with all its keys, whether or not each set succeeds.
    Record(keys.size());
    return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
  }
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    // Only VECTORS reads are logged, so vector_reads counts payload fetches and not token or
    // location lookups.
    if (GetBackingStoreType() == BackingStoreType::VECTORS) {
      std::lock_guard lock(log_.mutex);
      log_.vector_reads.push_back(keys.size());
    }
    return ForwardingKeystore::BatchGetItemsImpl(index, keys);
  }

 private:
  void Record(size_t count) {
    std::lock_guard lock(log_.mutex);
    log_.writes.emplace_back(GetBackingStoreType(), count);
  }
  // A reference to the test's log, which must outlive the keystore.
  WriteLog& log_;
};

TEST_F(IngestTest, LargeBatchesAreWrittenInSlicesWithRecordsFirstAndReadInBatchesOf1000) {
  WriteLog log;
  std::vector<std::unique_ptr<RecordingKeystore>> recording;
  // Casts 0 through 5 to BackingStoreType and wraps each of those six stores.
  for (int t = 0; t < 6; ++t) {
    const auto type = static_cast<BackingStoreType>(t);
    recording.push_back(std::make_unique<RecordingKeystore>(Store(type), log));
    // The wrappers are installed before Create, so the client writes through them. The recording
    // vector is declared before client, so the wrappers are destroyed after the client.
    stores_.Replace(type, recording.back().get());
  }
  auto client = Create(4, 8);
  const size_t n = 25000;
  ItemBatch batch = MakeBatch(n, 8);
  std::vector<uint32_t> centroids(n);
  // Round-robin assignment: item i goes to list i % 4, so each of the four lists receives 6250
  // items.
  for (size_t i = 0; i < n; ++i) centroids[i] = static_cast<uint32_t>(i % 4);
  // Drops whatever Create logged, so only the AddItems traffic is compared.
  log.writes.clear();
  log.vector_reads.clear();
  client->AddItems(batch, centroids);

  using T = BackingStoreType;
  std::vector<std::pair<T, size_t>> expected;
  // Each slice's records (the METADATA records first: they claim the
  // version keys), then the tokens that lead to them, then the location
  // records that make them current once they are whole.
  for (size_t slice : {10000, 10000, 5000}) {
    for (T type : {T::METADATA, T::VECTORS, T::ID, T::INDEX, T::INDEX}) {
      expected.emplace_back(type, slice);
    }
  }
  // Exact equality checks both the slice order and the order of stores within each slice.
  EXPECT_EQ(log.writes, expected);
  // Each slice looks up the earlier versions of its items.
  EXPECT_THAT(log.vector_reads, ElementsAre(10000, 10000, 5000));

  log.vector_reads.clear();
  std::vector<uint32_t> probe = {0, 1, 2, 3};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);
  // Reading all 25000 rows of the four lists takes 25 VECTORS batches of 1000 keys each.
  EXPECT_EQ(log.vector_reads, std::vector<size_t>(25, 1000));
  // List c's rows start at 6250 * c, and the final entry is the total row count.
  EXPECT_THAT(result.centroid_to_matching_indices, ElementsAre(0, 6250, 12500, 18750, 25000));
  ASSERT_EQ(result.matching_ids.size(), n);
  // Centroid c holds items c, c + 4, ... at positions 0, 1, ...
  for (size_t row : {size_t{0}, size_t{6251}, size_t{24999}}) {
    // Row 6251 gives c = 1 and position 1, so item 1 + 4 * 1 = 5. Row 24999 gives c = 3 and
    // position 6249, so item 24999. Row 0 gives item 0.
    const size_t c = row / 6250, item = c + 4 * (row % 6250);
    EXPECT_EQ(result.matching_ids[row], StoredVersion("item-" + std::to_string(item)));
    EXPECT_EQ(Row(result.payloads, row), ExpectedPayload(item, 8));
  }
  // Every one of the n rows is present.
  EXPECT_EQ(std::count(result.row_present.begin(), result.row_present.end(), 1), n);
}

TEST_F(IngestTest, UpsertingAStoredIdReplacesItsRecordsAndItsToken) {
  auto client = Create(2, 4);
  // Two items, both in list 0, both with metadata and contents.
  ItemBatch first = MakeBatch(2, 4, "item-", 0, /*with_metadata=*/true, /*with_contents=*/true);
  client->AddItems(first, {0, 0});
  // Item-0's first version is kept, to check afterwards that all its records were deleted.
  const uint64_t replaced = StoredVersion("item-0");
  ItemBatch again = MakeBatch(1, 4, "item-", 0);
  nivora::Array2D<uint8_t> payload(1, 4);
  for (int j = 0; j < 4; ++j) payload.data[j] = static_cast<uint8_t>(0xC0 + j);
  // Payload bytes 0xC0 to 0xC3 differ from ExpectedPayload, so the new vector can be told from the
  // old one.
  again.payload = payload;
  // Re-adds item-0 into list 1, a different list from its first token.
  client->AddItems(again, {1});

  const auto items = client->RetrieveItems({"item-0", "item-1"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].vector, (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(items[0].metadata, "");  // upserted without metadata
  EXPECT_TRUE(items[0].contents.empty());
  EXPECT_EQ(items[1].metadata, "{\"n\":1}");
  // num_vectors is 3 and not 2: it still counts item-0's earlier place in list 0 along with the
  // two current ones.
  EXPECT_EQ(client->num_vectors(), 3u);

  // The upsert wrote a new version under keys of its own and deleted every
  // record of the one it replaced; without contents it wrote none.
  const uint64_t id = index_id();
  const uint64_t current = StoredVersion("item-0");
  EXPECT_NE(current, replaced);
  EXPECT_TRUE(layout::IsVersionOf(current, Hash("item-0")));
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetItem(id, current).cols, 4u + 28u);
  // An empty metadata string still leaves a 28-byte record.
  EXPECT_EQ(Store(BackingStoreType::METADATA).GetItem(id, VersionKey(current, ".metadata")).cols,
            28u);
  // The plaintext is the six characters of "item-0".
  EXPECT_EQ(Store(BackingStoreType::ID).GetItem(id, VersionKey(current, ".id")).cols, 6u + 28u);
  EXPECT_EQ(Store(BackingStoreType::CONTENTS).GetItem(id, VersionKey(current, ".contents")).size(),
            0u);
  // Item-0's earlier VECTORS record is gone.
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetItem(id, replaced).size(), 0u);
  for (const auto& [type, suffix] :
       {std::pair{BackingStoreType::METADATA, ".metadata"}, std::pair{BackingStoreType::ID, ".id"},
        std::pair{BackingStoreType::CONTENTS, ".contents"}}) {
    EXPECT_EQ(Store(type).GetItem(id, VersionKey(replaced, suffix)).size(), 0u) << suffix;
  }
  for (BackingStoreType type :
       {BackingStoreType::VECTORS, BackingStoreType::METADATA, BackingStoreType::ID}) {
    // Two current records remain in each of these stores, one per item.
    EXPECT_EQ(Store(type).GetTotalSize(id), 2u);
  }
  EXPECT_EQ(Store(BackingStoreType::CONTENTS).GetTotalSize(id), 1u);  // item-1's

  // The earlier token of item-0 is gone: only its new one, in list 1,
  // leads to its record.
  std::vector<uint32_t> probe = {0, 1};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);
  // Three rows: list 0 holds item-0's old place and item-1, and list 1 holds the new item-0.
  ASSERT_EQ(result.matching_ids.size(), 3u);
  // Row 0 is item-0's old place in list 0. It is reported absent because no record stands behind
  // it.
  EXPECT_THAT(result.row_present, ElementsAre(0, 1, 1));
  EXPECT_EQ(result.matching_ids[1], StoredVersion("item-1"));
  EXPECT_EQ(result.matching_ids[2], current);
  EXPECT_EQ(Row(result.payloads, 2), items[0].vector);
}

// Items as earlier releases stored them: every record under keys of the id
// hash h, the token naming h, and a location record of 8 bytes (centroid,
// position) or none at all.
class EarlierLayoutTest : public EngineTest {
 protected:
  // Moves item `id`, written by this release at (centroid, position), to
  // the earlier layout.
  void StoreAsEarlierRelease(const std::string& id, uint32_t centroid, uint32_t position,
                             bool with_location) {
    // v is where this release stored the item, and h is where the earlier layout kept it.
    const uint64_t v = StoredVersion(id);
    const uint64_t h = Hash(id);
    const uint64_t index = index_id();
    Keystore& vectors = Store(BackingStoreType::VECTORS);
    // Moves the VECTORS record from key v to key h and leaves none under v.
    vectors.BatchPushItems(index, {h}, vectors.BatchGetItemsImpl(index, {v}));
    vectors.BatchDeleteItems(index, {v});
    // Moves the same way the three records stored under version-suffixed keys.
    for (const auto& [kind, suffix] : {std::pair(BackingStoreType::METADATA, ".metadata"),
                                       std::pair(BackingStoreType::ID, ".id"),
                                       std::pair(BackingStoreType::CONTENTS, ".contents")}) {
      Keystore& store = Store(kind);
      store.BatchPushVariable(index, {VersionKey(h, suffix)},
                              store.BatchGetVariableImpl(index, {VersionKey(v, suffix)}));
      store.BatchDeleteItems(index, {VersionKey(v, suffix)});
    }
    // Token keys depend only on centroid, position and salts; TokensAt derives them with zero
    // versions. So this push overwrites the token that named v with one naming h.
    const auto token = layout::cpu::IngestCentroids({centroid}, {h}, salts_, 32, {position});
    nivora::Array2D<unsigned char> value(1, 8);
    // The token value is stored as 8 little-endian bytes, the same form the first test reads back.
    nivora::StoreLittleEndian<uint64_t>(token.values[0], value.row(0));
    Store(BackingStoreType::INDEX).BatchPushItems(index, token.keys, value);
    const uint64_t location_key = StoreKey(id, ".location");
    if (!with_location) {
      // With no location record at all, the item's place can no longer be looked up by id.
      Store(BackingStoreType::INDEX).BatchDeleteItems(index, {location_key});
      return;
    }
    // An 8-byte record with centroid and then position, little-endian and without a version.
    std::vector<uint8_t> place(8);
    nivora::StoreLittleEndian<uint32_t>(centroid, place.data());
    nivora::StoreLittleEndian<uint32_t>(position, place.data() + 4);
    Store(BackingStoreType::INDEX)
        .BatchPushVariable(index, {location_key},
                           crypto::EncryptItemsVariable({place}, SubKey(".location")));
  }
  // The versions the tokens of `lists` name, where a payload row is stored.
  std::vector<uint64_t> Listed(Client& client, std::vector<uint32_t> lists) {
    RetrieveNeighborsResult result;
    client.RetrieveNeighbors(lists, result);
    std::vector<uint64_t> out;
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      // Rows whose records are gone are skipped, so only tokens with a stored payload are listed.
      if (result.row_present[r] != 0) out.push_back(result.matching_ids[r]);
    }
    return out;
  }
  // Whether a token is stored at each (centroid, position).
  std::vector<bool> TokensAt(const std::vector<uint32_t>& centroids,
                             const std::vector<uint32_t>& positions) {
    const auto tokens = layout::cpu::IngestCentroids(
        centroids, std::vector<uint64_t>(centroids.size(), 0), salts_, 32, positions);
    const auto rows = Store(BackingStoreType::INDEX).BatchGetItemsImpl(index_id(), tokens.keys);
    std::vector<bool> out;
    for (size_t r = 0; r < rows.rows; ++r) {
      // A row that reads as zero counts as no token stored at that place.
      out.push_back(nivora::LoadLittleEndian<uint64_t>(rows.row(r)) != 0);
    }
    return out;
  }
  // Whether any store holds a record under the keys of version `v`.
  bool AnyRecordOf(uint64_t v) {
    const uint64_t index = index_id();
    bool found = !Store(BackingStoreType::VECTORS).GetItem(index, v).empty();
    for (const auto& [kind, suffix] : {std::pair(BackingStoreType::METADATA, ".metadata"),
                                       std::pair(BackingStoreType::ID, ".id"),
                                       std::pair(BackingStoreType::CONTENTS, ".contents")}) {
      // True if any of the four stores still holds a record for v.
      found |= !Store(kind).GetItem(index, VersionKey(v, suffix)).empty();
    }
    return found;
  }

  // The salts of the index's lists (ListSalts), set once it is created.
  layout::SaltsAndSeedsList salts_;
};

// They read whole (get, list_ids, a query of their lists); a re-upsert
// replaces every record under h, and a delete removes them.
TEST_F(EarlierLayoutTest, ItemsReadWholeAndAreReplacedOrRemovedWhole) {
  // The whole scenario runs twice: once with 8-byte location records and once with none.
  for (const bool with_location : {true, false}) {
    SCOPED_TRACE(with_location ? "8-byte location record" : "no location record");
    // Each pass uses a new index name, so the two passes share no stored items.
    name_ = UniqueIndexName();
    auto writer = Create(2, 4);
    // Only the items' layout is the earlier one: their tokens are derived as
    // the index derives its lists' (a stored index keeps its derivation).
    salts_ = ListSalts(*writer, 2);
    ItemBatch items = MakeBatch(3, 4, "item-", 0, true, true);
    // Gives item-0 (1, 0), item-1 (0, 0) and item-2 (1, 1), matching the places table below.
    writer->AddItems(items, {1, 0, 1});
    const uint32_t places[3][2] = {{1, 0}, {0, 0}, {1, 1}};
    for (uint32_t i = 0; i < 3; ++i) {
      StoreAsEarlierRelease(items.ids[i], places[i][0], places[i][1], with_location);
    }
    // The reader is opened after the rewrite, so it sees only the earlier layout.
    auto reader = Open();
    const auto got = reader->RetrieveItems(items.ids, {});
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].metadata, items.metadata[i]);
      EXPECT_EQ(got[i].vector, ExpectedPayload(i, 4));
      EXPECT_EQ(std::string(got[i].contents.begin(), got[i].contents.end()),
                "contents of item-" + std::to_string(i));
    }
    EXPECT_THAT(reader->RetrieveAllEmbeddings().ids, UnorderedElementsAreArray(items.ids));
    std::vector<uint64_t> hashes;
    for (const std::string& id : items.ids) hashes.push_back(Hash(id));
    // The tokens now name the hashes, and all three still have payload rows.
    EXPECT_THAT(Listed(*reader, {0, 1}), UnorderedElementsAreArray(hashes));

    ItemBatch again = MakeBatch(1, 4, "item-", 0, true);
    again.metadata = {"{\"v\":2}"};
    // Re-upserts item-0 into list 0, so its new token lands at (0, 1), after item-1's place.
    reader->AddItems(again, {0});
    reader->RemoveItems({"item-1"});
    // Item-0's records under h were replaced and item-1's removed; item-2's are untouched.
    EXPECT_FALSE(AnyRecordOf(hashes[0]));
    EXPECT_FALSE(AnyRecordOf(hashes[1]));
    EXPECT_TRUE(AnyRecordOf(hashes[2]));
    auto after = Open();
    const auto left = after->RetrieveItems(items.ids, {});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].metadata, "{\"v\":2}");
    EXPECT_EQ(left[1].id, "item-2");
    // The listing shows item-0's new version and item-2's hash.
    EXPECT_THAT(Listed(*after, {0, 1}), UnorderedElementsAre(StoredVersion("item-0"), hashes[2]));
    // The tokens at item-0's old place and item-1's go with them, where a
    // location record names the place; without one it is not known, and
    // the token stays (naming records that are gone) until a training.
    EXPECT_THAT(TokensAt({1, 0, 0, 1}, {0, 0, 1, 1}),
                ElementsAre(!with_location, !with_location, true, true));
    // A static call made at the end of each pass, before the next pass creates its index.
    nivora_encrypted_index::Client::ReleaseAllEmbeddings();
  }
}

TEST_F(IngestTest, RemoveItemsDeletesTheFourRecordsAndTheToken) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(3, 4, "item-", 0, true, true);
  client->AddItems(batch, {0, 0, 0});
  const uint64_t removed = StoredVersion("item-1");
  // An id that was never stored is passed along with item-1 and must cause no error.
  client->RemoveItems({"item-1", "never-stored"});

  const uint64_t id = index_id();
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetItem(id, removed).size(), 0u);
  for (const auto& [kind, suffix] : {std::pair(BackingStoreType::METADATA, ".metadata"),
                                     std::pair(BackingStoreType::ID, ".id"),
                                     std::pair(BackingStoreType::CONTENTS, ".contents")}) {
    EXPECT_EQ(Store(kind).GetItem(id, VersionKey(removed, suffix)).size(), 0u) << suffix;
  }
  // The item's location record marks it removed (it names no token and no
  // version); an id never stored leaves nothing.
  const auto locations = Store(BackingStoreType::INDEX)
                             .BatchGetVariable(id, {StoreKey("item-1", ".location"),
                                                    StoreKey("never-stored", ".location")});
  // The location record is kept: 16 plaintext bytes plus 28.
  EXPECT_EQ(locations[0].size(), 16u + 28u);
  // The removal marker: the first eight bytes are all 0xFF where centroid and position would be,
  // followed by a zero version.
  EXPECT_THAT(crypto::DecryptItemsVariable({locations[0]}, SubKey(".location"))[0],
              ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(locations[1].empty());
  for (BackingStoreType type : {BackingStoreType::VECTORS, BackingStoreType::METADATA,
                                BackingStoreType::ID, BackingStoreType::CONTENTS}) {
    // Two records remain in each of the four stores, since every item had contents.
    EXPECT_EQ(Store(type).GetTotalSize(id), 2u);
  }
  // Removal does not lower num_vectors: item-1's place is still counted.
  EXPECT_EQ(client->num_vectors(), 3u);

  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);
  ASSERT_EQ(result.matching_ids.size(), 3u);
  EXPECT_EQ(result.matching_ids[0], StoredVersion("item-0"));
  EXPECT_EQ(result.matching_ids[2], StoredVersion("item-2"));
  // Item-1's place, row 1, is absent.
  EXPECT_THAT(result.row_present, ElementsAre(1, 0, 1));
  // The absent row's payload is zero-filled.
  EXPECT_EQ(Row(result.payloads, 1), std::vector<uint8_t>(4, 0));
  std::vector<std::string> ids;
  client->RetrieveItemIDs(result.matching_ids, ids);
  // A removed version resolves to an empty id.
  EXPECT_THAT(ids, ElementsAre("item-0", "", "item-2"));
  // A removed id returns no item.
  EXPECT_EQ(client->RetrieveItems({"item-1"}, {}).size(), 0u);
  // An empty list of ids is accepted without throwing.
  client->RemoveItems({});
}

TEST_F(IngestTest, RebuildIndexAfterAVocabularyChangeRewritesOnlyTheTokens) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(6, 4, "item-", 0, true);
  // All six items start in list 0.
  client->AddItems(batch, std::vector<uint32_t>(6, 0));
  // Metadata is stored before the rebuild, to show below that the rebuild drops it.
  client->AddCentroidMetadata({"field"}, {{1, 2, 3}});
  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);  // fills the token cache
  // The VECTORS record count is kept, to show the rebuild leaves the payload records alone.
  const size_t vectors_before = Store(BackingStoreType::VECTORS).GetTotalSize(index_id());

  // Three lists from now on.
  client->ResizeVocabulary(3);
  ItemBatch& all = client->RetrieveAllEmbeddings();
  ASSERT_EQ(all.ids.size(), 6u);
  std::vector<uint32_t> centroids;
  // substr(5) skips the five-character "item-" prefix; item N goes to list N % 3, so two items
  // land in each list.
  for (const std::string& id : all.ids) centroids.push_back(std::stoi(id.substr(5)) % 3);
  client->RebuildIndex(all, centroids);

  // The rebuild emptied the token cache filled above.
  EXPECT_EQ(client->token_cache().getCacheSize(), 0u);
  EXPECT_EQ(client->num_vectors(), 6u);
  // The counter map is rebuilt to two items in each of the three lists.
  EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{2, 2, 2}));
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetTotalSize(index_id()), vectors_before);
  // The metadata stored under "field" reads back empty after the rebuild.
  EXPECT_THAT(client->RetrieveCentroidMetadata({"field"}), ElementsAre(std::vector<uint8_t>{}));

  // Results follow probe order, two rows per list.
  probe = {2, 0, 1};
  client->RetrieveNeighbors(probe, result);
  EXPECT_THAT(result.centroid_to_matching_indices, ElementsAre(0, 2, 4, 6));
  std::vector<std::string> ids;
  client->RetrieveItemIDs(result.matching_ids, ids);
  for (size_t row = 0; row < 6; ++row) {
    const size_t item = std::stoul(ids[row].substr(5));
    // Row r belongs to probe[r / 2]. For example, rows 0 and 1 must hold items whose number % 3 is
    // 2.
    EXPECT_EQ(item % 3, probe[row / 2]) << ids[row];
    EXPECT_EQ(Row(result.payloads, row), ExpectedPayload(item, 4));
  }
}

TEST_F(IngestTest, CentroidMetadataIsStoredEncryptedAndReplaced) {
  // One list and zero-width payloads are enough, since only metadata is stored.
  auto client = Create(1, 0);
  client->AddCentroidMetadata({"a", "b"}, {{1}, {2, 2}});
  // Replaces "a" as a whole: three nines rather than anything appended to {1}.
  client->AddCentroidMetadata({"a"}, {{9, 9, 9}});
  // Values come back in the order of the names asked for, and a name never stored gives an empty
  // value.
  EXPECT_THAT(client->RetrieveCentroidMetadata({"b", "a", "missing"}),
              ElementsAre(std::vector<uint8_t>{2, 2}, std::vector<uint8_t>{9, 9, 9},
                          std::vector<uint8_t>{}));
  // One name with no value is a count mismatch and throws invalid_argument.
  EXPECT_THROW(client->AddCentroidMetadata({"a"}, {}), std::invalid_argument);
  EXPECT_TRUE(client->RetrieveCentroidMetadata({}).empty());
}

TEST_F(IngestTest, CentroidMetadataMergesStartFromWhatTheStoreHolds) {
  auto a = Create(1, 0);
  // A second client opened on the same index as a.
  auto b = Open();
  a->AddCentroidMetadata({"old"}, {{1}});  // the layout written before versions
  // Builds a merge callback that returns the stored bytes with value appended; its size_t argument
  // is unused.
  auto append = [](uint8_t value) {
    return [value](size_t, const std::vector<uint8_t>& stored) {
      std::vector<uint8_t> merged = stored;
      merged.push_back(value);
      return merged;
    };
  };
  // Two clients, each merging onto what the other stored.
  a->MergeCentroidMetadata({"old", "new"}, append(2));
  // b merges onto a's writes: old becomes {1, 2, 3} and new becomes {2, 3}.
  b->MergeCentroidMetadata({"old", "new"}, append(3));
  // new becomes {2, 3, 4}.
  a->MergeCentroidMetadata({"new"}, append(4));
  EXPECT_THAT(b->RetrieveCentroidMetadata({"old", "new"}),
              ElementsAre(std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{2, 3, 4}));
  // A merge that changes nothing stores nothing, and every merge is stamped.
  const auto before = a->ReadChangeStamp();
  // An identity merge, leaving the stored bytes unchanged.
  a->MergeCentroidMetadata({"new"}, [](size_t, const std::vector<uint8_t>& s) { return s; });
  EXPECT_EQ(a->RetrieveCentroidMetadata({"new"}).front(), (std::vector<uint8_t>{2, 3, 4}));
  // Even that merge raised the change stamp version by exactly one.
  EXPECT_EQ(a->ReadChangeStamp().version, before.version + 1);
}

TEST_F(IngestTest, EmptyBatchStillUpdatesTheCounterMapAndWritesNothingElse) {
  auto client = Create(1, 0);
  ItemBatch empty;
  client->AddItems(empty, {});
  // Version 1 shows the empty AddItems wrote the counter map once.
  EXPECT_EQ(ReadStoredCounters(Store(BackingStoreType::INDEX), index_id(), key_).version, 1u);
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetTotalSize(index_id()), 0u);
}

TEST_F(IngestTest, ZeroPayloadSizeStoresRecordsOf28Bytes) {
  auto client = Create(1, 0);
  ItemBatch batch = MakeBatch(2, 0);
  // The payload becomes an empty array rather than MakeBatch's own.
  batch.payload = nivora::Array2D<uint8_t>();
  client->AddItems(batch, {0, 0});
  const uint64_t version = StoredVersion("item-1");
  // A zero-byte plaintext still gives a 28-byte record.
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetItem(index_id(), version).cols, 28u);
  // No metadata: one empty record per item.
  EXPECT_EQ(
      Store(BackingStoreType::METADATA).GetItem(index_id(), VersionKey(version, ".metadata")).cols,
      28u);
  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);
  // Both items are present although their payload rows are zero bytes wide.
  EXPECT_THAT(result.row_present, ElementsAre(1, 1));
  EXPECT_EQ(result.payloads.cols, 0u);
  // Asking for the vector field alone still returns the item.
  EXPECT_EQ(client->RetrieveItems({"item-0"}, {nivora::ItemFields::VECTOR}).size(), 1u);
}

// Every malformed call fails before positions are reserved or the stored
// versions of its ids deleted.
TEST_F(IngestTest, MalformedAddItemsLeavesEveryStoredItemIntact) {
  auto client = Create(2, 4);
  ItemBatch stored = MakeBatch(2, 4, "item-", 0, true, true);
  client->AddItems(stored, {0, 1});
  // A snapshot of the counter map, compared at the end to show that no positions were reserved.
  const StoredCounters counters = ReadStoredCounters(Store(BackingStoreType::INDEX), index_id(), key_);

  // name labels the trace, spoil breaks one size in an otherwise valid batch, and message is the
  // exact expected text.
  struct Case {
    const char* name;
    std::function<void(ItemBatch&, std::vector<uint32_t>&)> spoil;
    std::string message;
  };
  // Each case breaks exactly one count or width relative to the two ids.
  const std::vector<Case> cases = {
      {"centroid count", [](ItemBatch&, std::vector<uint32_t>& c) { c.pop_back(); },
       "Mismatch between size of centroid IDs and item IDs"},
      {"payload rows", [](ItemBatch& b, std::vector<uint32_t>&) { b.payload = nivora::Array2D<uint8_t>(1, 4); },
       "Mismatch between size of payload tokens and item IDs"},
      {"payload width", [](ItemBatch& b, std::vector<uint32_t>&) { b.payload = nivora::Array2D<uint8_t>(2, 8); },
       "Mismatch between payload row size and payload size"},
      {"float payload width", [](ItemBatch& b, std::vector<uint32_t>&) { b.payload = nivora::Array2D<float>(2, 2); },
       "Mismatch between payload row size and payload size"},
      {"metadata count", [](ItemBatch& b, std::vector<uint32_t>&) { b.metadata.pop_back(); },
       "Mismatch between size of metadata and item IDs"},
      {"contents count", [](ItemBatch& b, std::vector<uint32_t>&) { b.contents.emplace_back(); },
       "Mismatch between size of contents and item IDs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid batch for each case, so only the one defect is present.
    ItemBatch batch = MakeBatch(2, 4, "item-", 0, true, true);
    // {1, 0} swaps the stored lists {0, 1}, so any write that slipped through would move both
    // items.
    std::vector<uint32_t> centroids = {1, 0};
    c.spoil(batch, centroids);
    // Given a plain string, ThrowsMessage matches the whole message exactly.
    EXPECT_THAT([&] { client->AddItems(batch, centroids); },
                ThrowsMessage<std::invalid_argument>(c.message));
  }
  ItemBatch batch = MakeBatch(2, 4, "item-", 0, true, true);
  // Centroid 2 is past the last of the two lists and throws out_of_range.
  EXPECT_THROW(client->AddItems(batch, {0, 2}), std::out_of_range);
  // A client opened with a GPU config, whose AddItems must be rejected in a build without CUDA
  // support.
  auto gpu_client = Open(/*gpu_config=*/1);
  EXPECT_THAT([&] { gpu_client->AddItems(batch, {0, 1}); },
              ThrowsMessage<std::runtime_error>(::testing::HasSubstr("CUDA support is required")));

  const StoredCounters after = ReadStoredCounters(Store(BackingStoreType::INDEX), index_id(), key_);
  // The counter map is unchanged, so none of the rejected calls reserved a position.
  EXPECT_EQ(after.version, counters.version);
  EXPECT_EQ(after.counters, counters.counters);
  // The stored items still read back whole after every rejected call.
  const auto items = client->RetrieveItems({"item-0", "item-1"}, {});
  ASSERT_EQ(items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(items[i].vector, ExpectedPayload(i, 4));
    EXPECT_EQ(items[i].metadata, stored.metadata[i]);
    EXPECT_EQ(items[i].contents, stored.contents[i]);
  }
}

TEST_F(IngestTest, RebuildWithMalformedArgumentsKeepsTheTokens) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch(2, 4);
  client->AddItems(batch, {0, 0});
  // One centroid for two items throws invalid_argument.
  EXPECT_THROW(client->RebuildIndex(batch, {0}), std::invalid_argument);
  // The count and both tokens survive the rejected rebuild.
  EXPECT_EQ(client->num_vectors(), 2u);
  std::vector<uint32_t> probe = {0};
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors(probe, result);
  EXPECT_THAT(result.row_present, ElementsAre(1, 1));
}

}  // namespace
}  // namespace nivora_test
