// An index deleted and created again under its name and key shares no
// token with the one before it: snapshots of the stores taken before the
// deletion and after the creation neither link the items that held one
// list position in both nor give that position's pad. Untrained lists and
// a training's lists alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "encrypted_index/ingest_tokens.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

constexpr size_t kItems = 200;
constexpr size_t kWidth = 16;
constexpr int32_t kLists = 4;

class RecreatedIndexTest : public EngineTest {
 protected:
  uint64_t list_id(uint64_t g) const {
    return g == 0 ? index_id() : ReferenceListId(Derivation(key_), name_, g);
  }
  // The tokens of generation g's lists as stored: key -> value, the INDEX
  // rows of 8 bytes that hold a masked version key (the maps' version items
  // count changes, far below 2^32).
  std::map<uint64_t, uint64_t> Tokens(uint64_t g) {
    Keystore& store = Store(BackingStoreType::INDEX);
    std::map<uint64_t, uint64_t> tokens;
    for (const uint64_t k : store.GetAllKeys(list_id(g))) {
      const auto value = store.GetItem(list_id(g), k);
      if (value.size() != layout::kIndexValueSize) continue;
      const uint64_t masked = nivora::LoadLittleEndian<uint64_t>(value.data);
      if (masked > UINT32_MAX) tokens.emplace(k, masked);
    }
    return tokens;
  }
  // The items another client finds in the lists it reads: each version
  // key a token of lists 0 .. kLists - 1 leads to, once.
  std::set<uint64_t> Found() {
    std::vector<uint32_t> lists;
    for (int32_t c = 0; c < kLists; ++c) lists.push_back(static_cast<uint32_t>(c));
    RetrieveNeighborsResult result;
    Open()->RetrieveNeighbors(lists, result);
    std::set<uint64_t> found;
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      if (result.row_present[r] != 0) found.insert(result.matching_ids[r]);
    }
    return found;
  }
  std::vector<uint64_t> Versions(const ItemBatch& batch) {
    std::vector<uint64_t> out;
    for (const std::string& id : batch.ids) out.push_back(StoredVersion(id));
    return out;
  }

  // What one life of the index stored: the tokens of each generation, and
  // the version keys its items' tokens mask.
  struct Life {
    std::vector<std::map<uint64_t, uint64_t>> tokens;
    std::vector<uint64_t> versions;
  };
  // Creates the index, upserts the items, then trains once (as the
  // training steps do it: the same items into lists of generation 1).
  Life Live(const ItemBatch& items, const std::vector<uint32_t>& centroids) {
    Life life;
    auto client = Create(1, kWidth);
    ItemBatch written = items;
    client->AddItems(written, std::vector<uint32_t>(items.ids.size(), 0));
    life.tokens.push_back(Tokens(0));
    life.versions = Versions(items);

    const uint64_t g = client->ClaimGeneration();
    const auto seen = client->ReadChangeStamp();
    client->BuildGeneration(g, kWidth, kLists);
    ItemBatch coded = items;
    coded.versions = life.versions;
    client->AddListEntries(coded, centroids);
    EXPECT_TRUE(client->CommitGeneration(g, seen));
    EXPECT_EQ(client->generation(), g);
    life.tokens.push_back(Tokens(g));
    // The training keeps the items' version keys; a client opening the
    // index derives the lists as their writer did.
    EXPECT_EQ(Versions(items), life.versions);
    EXPECT_EQ(Found(), std::set<uint64_t>(life.versions.begin(), life.versions.end()));
    client->DeleteIndex(true);
    return life;
  }
};

TEST_F(RecreatedIndexTest, SharesNoTokenKeyOrPadWithTheDeletedIndex) {
  const ItemBatch items = MakeBatch(kItems, kWidth);
  std::vector<uint32_t> centroids;
  for (size_t i = 0; i < kItems; ++i) centroids.push_back(static_cast<uint32_t>(i % kLists));
  const Life before = Live(items, centroids);
  const Life after = Live(items, centroids);

  // Two values stored under one position in both lives XOR to the XOR of
  // the two version keys they mask: what a pad shared tells.
  std::set<uint64_t> version_pairs;
  for (const uint64_t old_version : before.versions) {
    for (const uint64_t new_version : after.versions) version_pairs.insert(old_version ^ new_version);
  }
  for (size_t g = 0; g < before.tokens.size(); ++g) {
    SCOPED_TRACE(g);
    ASSERT_EQ(before.tokens[g].size(), kItems);
    ASSERT_EQ(after.tokens[g].size(), kItems);
    size_t shared_keys = 0;
    size_t shared_pads = 0;
    for (const auto& [key, old_value] : before.tokens[g]) {
      shared_keys += after.tokens[g].count(key);
      for (const auto& [unused, new_value] : after.tokens[g]) {
        if (version_pairs.contains(old_value ^ new_value)) ++shared_pads;
      }
    }
    EXPECT_EQ(shared_keys, 0u);
    EXPECT_EQ(shared_pads, 0u);
  }
}

}  // namespace
}  // namespace nivora_test

namespace nivora_test {
namespace {

// An index emptied in place (DeleteIndex(false)) stays the index it was:
// its record started anew keeps the history, and the items written after
// derive their tokens with it as the ones before did.
TEST_F(RecreatedIndexTest, AnIndexEmptiedInPlaceKeepsItsSalts) {
  auto client = Create(kLists, kWidth);
  const layout::SaltsAndSeedsList salts = ListSalts(*client, kLists);
  // The keys of the tokens of n items written into list 2 of an empty index.
  const auto expected_keys = [&](const std::vector<uint64_t>& versions) {
    std::vector<uint32_t> positions(versions.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<uint32_t>(i);
    const auto tokens = layout::cpu::IngestCentroids(
        std::vector<uint32_t>(versions.size(), 2), versions, salts, 32, positions);
    return std::set<uint64_t>(tokens.keys.begin(), tokens.keys.end());
  };
  const auto stored_keys = [&] {
    std::set<uint64_t> keys;
    for (const auto& [key, unused] : Tokens(0)) keys.insert(key);
    return keys;
  };
  for (const char* prefix : {"before-", "after-"}) {
    SCOPED_TRACE(prefix);
    if (std::string(prefix) == "after-") client->DeleteIndex(false);
    ItemBatch items = MakeBatch(8, kWidth, prefix);
    client->AddItems(items, std::vector<uint32_t>(8, 2));
    const std::vector<uint64_t> versions = Versions(items);
    EXPECT_EQ(stored_keys(), expected_keys(versions));
    EXPECT_EQ(Found(), std::set<uint64_t>(versions.begin(), versions.end()));
  }
}

}  // namespace
}  // namespace nivora_test
