/*
 * Tests for ItemBatch's payload accessors over several element types, for moves of
 * RetrieveNeighborsResult, for the metadata and row conversion helpers, and for how stored-layout
 * item keys and fresh version keys derive from a version key and an item's id hash.
 */
#include "core/item_batch.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto_reference.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

TEST(ItemBatchTest, PayloadAccessorsSeeEveryAlternativeAsBytes) {
  // row_bytes is columns times element size: a float 4x3 payload gives 12, and a uint16_t 3x8
  // payload gives 16.
  struct Case {
    Payload payload;
    size_t rows, row_bytes;
    bool empty;
  };
  std::vector<Case> cases;
  cases.push_back({nivora::Array2D<uint8_t>(2, 5), 2, 5, false});
  // Five rows of zero width still count as empty, so emptiness is judged by the bytes, not by the
  // row count.
  cases.push_back({nivora::Array2D<float>(5, 0), 5, 0, true});
  cases.push_back({nivora::Array2D<float>(4, 3), 4, 12, false});
  cases.push_back({nivora::Array2D<uint16_t>(3, 8), 3, 16, false});
  cases.push_back({nivora::Array2D<uint32_t>(1, 2), 1, 8, false});
  for (const Case& c : cases) {
    ItemBatch batch;
    batch.payload = c.payload;
    SCOPED_TRACE(batch.payload.index());
    EXPECT_EQ(batch.payload_rows(), c.rows);
    EXPECT_EQ(batch.payload_empty(), c.empty);
    const nivora::Array2DView<uint8_t> view = batch.payload_view();
    EXPECT_EQ(view.rows, c.rows);
    EXPECT_EQ(view.cols, c.row_bytes);
    // The byte view must point at the payload's own block, not at a copy of it.
    EXPECT_EQ(static_cast<void*>(view.data), batch.payload_data());
  }
  ItemBatch fresh;
  // A default batch holds alternative 0 of the payload variant, with no rows.
  EXPECT_EQ(fresh.payload.index(), 0u);
  EXPECT_TRUE(fresh.payload_empty());
}

TEST(ItemBatchTest, MovedNeighborResultLeavesItsSourceEmpty) {
  RetrieveNeighborsResult source;
  source.matching_ids = {1, 2};
  source.centroid_to_matching_indices = {0, 2};
  source.payloads = nivora::Array2D<uint8_t>(2, 4);
  source.row_present = {1, 0};
  // The block address is kept to show that the move hands over the buffer instead of copying it.
  const uint8_t* block = source.payloads.data;

  RetrieveNeighborsResult target;
  target = std::move(source);
  EXPECT_EQ(target.matching_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(target.payloads.data, block);
  EXPECT_TRUE(source.matching_ids.empty());
  EXPECT_TRUE(source.centroid_to_matching_indices.empty());
  EXPECT_EQ(target.row_present, (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(source.row_present.empty());
  EXPECT_EQ(source.payloads.data, nullptr);
  EXPECT_EQ(source.payloads.rows, 0u);
  RetrieveNeighborsResult constructed(std::move(target));
  EXPECT_EQ(constructed.payloads.rows, 2u);
  // Move construction must also clear the source's owner, so the block has a single owner.
  EXPECT_EQ(target.payloads.owner, nullptr);
}

TEST(ItemBatchTest, Conversions) {
  using internal::encrypted_index::ConvertArray2DToVectorOfVectors;
  using internal::encrypted_index::ConvertMetadataToByteVectors;
  EXPECT_EQ(ConvertMetadataToByteVectors({"{}", ""}),
            (std::vector<std::vector<uint8_t>>{{'{', '}'}, {}}));
  // Six values at three columns give two rows.
  nivora::Array2D<uint8_t> m(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, 3);
  EXPECT_EQ(ConvertArray2DToVectorOfVectors(m),
            (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5, 6}}));
}

// A version's records sit under its key v (VECTORS) and D64(K || LE64(v)).
TEST(StoredLayoutTest, ItemKeysDeriveFromTheVersionKey) {
  std::mt19937_64 rng(9);
  const auto metadata = nivora_test::RandomKey(rng), id = nivora_test::RandomKey(rng),
             contents = nivora_test::RandomKey(rng);
  // The repeated version 7 checks that equal versions derive equal keys.
  const std::vector<uint64_t> versions = {7, 0x0123456789ABCDEFULL, 7};
  const internal::encrypted_index::ItemKeys keys =
      internal::encrypted_index::DeriveItemKeys(versions, metadata, id, contents);
  EXPECT_EQ(keys.versions, versions);
  EXPECT_EQ(keys.metadata_keys[0], keys.metadata_keys[2]);
  const uint64_t v = versions[1];
  std::vector<uint8_t> le(8);
  // LE64 writes the low byte first.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
  EXPECT_EQ(keys.metadata_keys[1], nivora_test::ReferenceD64(nivora_test::Concat(nivora_test::Bytes(metadata), le)));
  EXPECT_EQ(keys.id_keys[1], nivora_test::ReferenceD64(nivora_test::Concat(nivora_test::Bytes(id), le)));
  EXPECT_EQ(keys.contents_keys[1], nivora_test::ReferenceD64(nivora_test::Concat(nivora_test::Bytes(contents), le)));
}

// A new version key shares the id hash's high half, and is neither the id
// hash (the version of items stored before version keys) nor the current one.
TEST(StoredLayoutTest, NewVersionKeysAreOfTheItemAndNeverTheCurrentOne) {
  const uint64_t h = 0xA5A5A5A512345678ULL;
  // All 2000 hashes are equal, and each current key differs from h only in bit 0, so every draw
  // must avoid both values.
  const std::vector<uint64_t> hashes(2000, h);
  std::vector<uint64_t> current(2000, h ^ 1);
  const std::vector<uint64_t> fresh = internal::encrypted_index::NewVersionKeys(hashes, current);
  for (uint64_t v : fresh) {
    EXPECT_TRUE(internal::encrypted_index::IsVersionOf(v, h));
    EXPECT_NE(v, h);
    EXPECT_NE(v, h ^ 1);
  }
  // Bit 40 lies in the high half, so flipping it breaks the shared prefix.
  EXPECT_FALSE(internal::encrypted_index::IsVersionOf(h ^ (1ULL << 40), h));
}

}  // namespace
}  // namespace nivora_encrypted_index
