// Generations of the lists: a training's claim, build and commit, a second
// training taking over, a write overtaken by a commit, and the reads a
// training reconciles with.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "backing_store/forwarding_keystore.h"
#include "core/test_points.h"
#include "hooked_record_store.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

class GenerationsTest : public EngineTest {
 protected:
  // Where the INDEX and VECTORS stores keep generation g's lists.
  uint64_t list_id(uint64_t g) const {
    return g == 0 ? index_id() : ReferenceListId(Derivation(key_), name_, g);
  }
  size_t PayloadRows(uint64_t g) { return Store(BackingStoreType::VECTORS).GetTotalSize(list_id(g)); }
  // Four items, then a training of them committed and not collected (as
  // by a process killed in between); returns its generation.
  uint64_t TrainWithoutCollection(Client& trainer) {
    ItemBatch items = MakeBatch(4, 16);
    trainer.AddItems(items, {0, 0, 0, 0});
    const uint64_t g = trainer.ClaimGeneration();
    const auto seen = trainer.ReadChangeStamp();
    trainer.BuildGeneration(g, 16, 1);
    trainer.AddListEntries(items, {0, 0, 0, 0});
    EXPECT_TRUE(trainer.CommitGeneration(g, seen));
    return g;
  }
  static std::unordered_set<std::string> Ids(const ItemBatch& batch) {
    return {batch.ids.begin(), batch.ids.end()};
  }
};

// A training builds beside the current lists and switches in one step; the
// replaced lists go afterwards.
TEST_F(GenerationsTest, CommitSwitchesEveryClientToTheNewLists) {
  auto trainer = Create(1, 16);
  ItemBatch items = MakeBatch(4, 16);
  trainer->AddItems(items, {0, 0, 0, 0});
  auto reader = Open();

  const uint64_t g = trainer->ClaimGeneration();
  EXPECT_EQ(g, 1u);
  const auto seen = trainer->ReadChangeStamp();
  EXPECT_EQ(seen.pending, g);
  trainer->BuildGeneration(g, 8, 2);
  ItemBatch coded = MakeBatch(4, 8);
  trainer->AddListEntries(coded, {1, 0, 1, 1});
  EXPECT_EQ(PayloadRows(1), 4u);
  // Building advances nothing: other clients see no change yet.
  EXPECT_EQ(trainer->ReadChangeStamp(), seen);
  EXPECT_EQ(reader->FollowCurrentGeneration(), 0u);

  ASSERT_TRUE(trainer->CommitGeneration(g, seen));
  EXPECT_EQ(reader->FollowCurrentGeneration(), 1u);
  EXPECT_EQ(PayloadRows(0), 4u);
  trainer->CollectGenerations();
  EXPECT_EQ(PayloadRows(0), 0u);
  EXPECT_EQ(Open()->generation(), 1u);
}

// Only the current generation's state item outlives a collection: a reader
// of "<name>.nvs" alone (an earlier release) finds no index, not an
// untrained one. The state of a trained index is then read from its own.
TEST_F(GenerationsTest, CollectionRemovesTheStateItemOfGenerationZero) {
  auto trainer = Create(1, 16);
  trainer->StoreIndexConfig({1, 2});
  Keystore& config = Store(BackingStoreType::CONFIG);
  for (const uint64_t g : {1u, 2u}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(trainer->ClaimGeneration(), g);
    const auto seen = trainer->ReadChangeStamp();
    trainer->BuildGeneration(g, 16, 1);
    trainer->StoreGenerationState({static_cast<uint8_t>(g)});
    ASSERT_TRUE(trainer->CommitGeneration(g, seen));
    trainer->CollectGenerations();
    for (uint64_t other = 0; other <= 2; ++other) {
      const std::string item = name_ + ".nvs" + (other == 0 ? "" : "." + std::to_string(other));
      EXPECT_EQ(config.ConfigItemExists(item), other == g) << item;
    }
    EXPECT_TRUE(config.ConfigItemExists(name_ + ".nei"));
    EXPECT_EQ(Open()->LoadIndexConfig(), (std::vector<uint8_t>{static_cast<uint8_t>(g)}));
  }
}

// A commit from a stamp that has moved is refused: the write that moved it
// must be reconciled first.
TEST_F(GenerationsTest, CommitAfterAnotherWriteIsRefused) {
  auto trainer = Create(1, 16);
  ItemBatch items = MakeBatch(2, 16);
  trainer->AddItems(items, {0, 0});
  const auto seen = trainer->ReadChangeStamp();
  const uint64_t g = trainer->ClaimGeneration();
  trainer->BuildGeneration(g, 16, 1);
  Open()->RemoveItems({"item-0"});
  EXPECT_FALSE(trainer->CommitGeneration(g, seen));
  EXPECT_TRUE(trainer->CommitGeneration(g, trainer->ReadChangeStamp()));
}

// A second training takes over a pending generation (its trainer died or
// is slow): the first can no longer commit, and its lists are gone.
TEST_F(GenerationsTest, ASecondTrainingTakesOverAPendingOne) {
  auto first = Create(1, 16);
  ItemBatch items = MakeBatch(3, 16);
  first->AddItems(items, {0, 0, 0});
  const auto seen = first->ReadChangeStamp();
  const uint64_t g = first->ClaimGeneration();
  first->BuildGeneration(g, 16, 1);
  first->AddListEntries(items, {0, 0, 0});
  EXPECT_EQ(PayloadRows(g), 3u);

  auto second = Open();
  const uint64_t h = second->ClaimGeneration();
  EXPECT_EQ(h, g + 1);
  EXPECT_EQ(PayloadRows(g), 0u);
  EXPECT_NE(second->ReadChangeStamp(), seen);  // moved, so that the first cannot commit
  EXPECT_THROW(first->CommitGeneration(g, first->ReadChangeStamp()), std::runtime_error);
  first->AbandonGeneration(g);
  EXPECT_EQ(second->generation(), 0u);
  EXPECT_EQ(second->ReadChangeStamp().pending, h);
}

// A write made into lists that a training replaced while it ran is
// reported, so that the caller makes it again on the new lists.
TEST_F(GenerationsTest, WriteIntoReplacedListsIsReported) {
  auto trainer = Create(1, 16);
  auto writer = Open();
  const uint64_t g = trainer->ClaimGeneration();
  trainer->BuildGeneration(g, 16, 1);
  ASSERT_TRUE(trainer->CommitGeneration(g, trainer->ReadChangeStamp()));

  ItemBatch late = MakeBatch(1, 16, "late-");
  Keystore& index_store = Store(BackingStoreType::INDEX);
  const size_t index_keys = index_store.GetAllKeys(index_id()).size();  // the record
  EXPECT_THROW(writer->AddItems(late, {0}), nivora_encrypted_index::ListsReplaced);
  // The replaced lists keep nothing of it (token, location record, counter
  // map, payload row): a collection that has passed them by never looks
  // again.
  EXPECT_EQ(PayloadRows(0), 0u);
  EXPECT_EQ(index_store.GetAllKeys(index_id()).size(), index_keys);
  EXPECT_THROW(writer->RemoveItems({"late-0"}), nivora_encrypted_index::ListsReplaced);
  writer->FollowCurrentGeneration();
  EXPECT_NO_THROW(writer->AddItems(late, {0}));
  // Written again whole, the item keeps one version: the records of the
  // version written into the replaced lists went.
  for (BackingStoreType kind : {BackingStoreType::ID, BackingStoreType::METADATA}) {
    EXPECT_EQ(Store(kind).GetAllKeys(index_id()).size(), 1u) << BackingStoreTypeToString(kind);
  }
}

// A VECTORS store whose answers of BatchGetItems lie in memory that is not
// zero past their last row, as memory handed out again often is not.
class DirtyPaddingStore : public ForwardingKeystore {
 public:
  explicit DirtyPaddingStore(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    nivora::Array2D<unsigned char> rows = ForwardingKeystore::BatchGetItemsImpl(index, keys);
    auto block = std::make_shared<std::vector<unsigned char>>(rows.rows * rows.cols + 64, 0xA5);
    if (rows.rows * rows.cols != 0) std::memcpy(block->data(), rows.data, rows.rows * rows.cols);
    rows.data = block->data();
    rows.owner = block;
    return rows;
  }
};

// A delete through a handle of lists a training collected since reads no
// row there (the store knows no row width for them any more: rows narrower
// than any record): it marks no item removed in them, and is made again on
// the new lists.
TEST_F(GenerationsTest, ADeleteOnCollectedListsMarksNothingThere) {
  auto trainer = Create(1, 16);
  ItemBatch items = MakeBatch(2, 16);
  trainer->AddItems(items, {0, 0});
  DirtyPaddingStore vectors(Store(BackingStoreType::VECTORS));
  const Stores stores = StoresWith(BackingStoreType::VECTORS, &vectors);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client writer(config, logger_);
  const uint64_t g = trainer->ClaimGeneration();
  const auto seen = trainer->ReadChangeStamp();
  trainer->BuildGeneration(g, 16, 1);
  trainer->AddListEntries(items, {0, 0});
  ASSERT_TRUE(trainer->CommitGeneration(g, seen));
  trainer->CollectGenerations();
  ASSERT_EQ(PayloadRows(0), 0u);

  Keystore& index_store = Store(BackingStoreType::INDEX);
  const size_t index_keys = index_store.GetAllKeys(index_id()).size();  // the record
  const std::vector<std::string> doomed = {"item-0", "never-0", "never-1"};
  EXPECT_THROW(writer.RemoveItems(doomed), nivora_encrypted_index::ListsReplaced);
  EXPECT_EQ(index_store.GetAllKeys(index_id()).size(), index_keys)
      << "the replaced lists keep a removal marker";
  writer.FollowCurrentGeneration();
  writer.RemoveItems(doomed);
  EXPECT_EQ(index_store.GetAllKeys(index_id()).size(), index_keys);
  EXPECT_TRUE(Open()->RetrieveItems({"item-0"}, {}).empty());
  EXPECT_EQ(Open()->RetrieveItems({"item-1"}, {}).size(), 1u);
}

// What a delete runs where it has marked its items removed, before its
// change is logged (once).
std::function<void()>& AtItemsRemoved() {
  static std::function<void()> action;
  return action;
}
void RunAtItemsRemoved(const char* point) {
  if (std::string_view(point) == "item-rows-removed" && AtItemsRemoved()) {
    std::exchange(AtItemsRemoved(), nullptr)();
  }
}

// A delete overtaken by a training is made again on the new lists. Here the
// training read the item as removed already, so the delete made again finds
// nothing there: the version the first attempt removed goes all the same.
TEST_F(GenerationsTest, ADeleteOvertakenByATrainingLeavesNoVersionBehind) {
  auto trainer = Create(1, 16);
  ItemBatch items = MakeBatch(2, 16);
  trainer->AddItems(items, {0, 0});
  auto writer = Open();
  AtItemsRemoved() = [&] {
    const uint64_t g = trainer->ClaimGeneration();
    const auto seen = trainer->ReadChangeStamp();
    nivora_encrypted_index::Client::ItemDigests digests;
    std::vector<uint64_t> removed;
    ItemBatch& kept = trainer->RetrieveChangedItems(digests, removed);
    ASSERT_EQ(kept.ids, std::vector<std::string>{"item-1"});
    trainer->BuildGeneration(g, 16, 1);
    trainer->AddListEntries(kept, {0});
    ASSERT_TRUE(trainer->CommitGeneration(g, seen));
  };
  nivora::internal::SetTestPointHandler(&RunAtItemsRemoved);
  EXPECT_THROW(writer->RemoveItems({"item-0"}), nivora_encrypted_index::ListsReplaced);
  nivora::internal::SetTestPointHandler(nullptr);
  writer->FollowCurrentGeneration();
  writer->RemoveItems({"item-0"});
  for (BackingStoreType kind : {BackingStoreType::ID, BackingStoreType::METADATA}) {
    EXPECT_EQ(Store(kind).GetAllKeys(index_id()).size(), 1u) << BackingStoreTypeToString(kind);
  }
  EXPECT_TRUE(Open()->RetrieveItems({"item-0"}, {}).empty());
  nivora_encrypted_index::Client::ReleaseAllEmbeddings();
}

// A full deletion removes every generation the record handed out, whichever
// its own client uses: here generation 0's lists are left by a training
// stopped between its commit and its collection, and the deleting client
// uses generation 1.
TEST_F(GenerationsTest, FullDeleteRemovesEveryGenerationNotOnlyItsOwn) {
  auto trainer = Create(1, 16);
  const uint64_t g = TrainWithoutCollection(*trainer);
  ASSERT_EQ(PayloadRows(0), 4u);

  auto deleter = Open();
  ASSERT_EQ(deleter->generation(), g);
  deleter->DeleteIndex(true);
  for (uint64_t gen = 0; gen <= g; ++gen) {
    SCOPED_TRACE(gen);
    EXPECT_EQ(PayloadRows(gen), 0u);
    EXPECT_EQ(Store(BackingStoreType::INDEX).GetTotalSize(list_id(gen)), 0u);
  }
  for (const auto type : {BackingStoreType::METADATA, BackingStoreType::ID}) {
    EXPECT_EQ(Store(type).GetTotalSize(index_id()), 0u);
  }
  EXPECT_FALSE(Store(BackingStoreType::CONFIG).ConfigItemExists(name_ + ".nei"));
}

// A VECTORS store whose next index removal fails (a deletion stopped on
// the way, as by a process killed there).
class CountingRemoval : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  size_t removals = 0;  // DeleteIndex calls

  void DeleteIndexImpl(const uint64_t& index) override {
    ++removals;
    ForwardingKeystore::DeleteIndexImpl(index);
  }
};

// A collection looks at the generations handed out since the last one, not
// at every generation ever handed out: its work does not grow with the
// trainings an index has had.
TEST_F(GenerationsTest, CollectionWorkDoesNotGrowWithEveryTraining) {
  Create(1, 16);
  CountingRemoval vectors(Store(BackingStoreType::VECTORS), nivora::Location::THREADSAFEMEMORY);
  const Stores counted = StoresWith(BackingStoreType::VECTORS, &vectors);
  ExistingIndexConfig config = OpenConfig(counted, name_, key_);
  Client trainer(config, logger_);
  std::vector<size_t> per_training;
  for (int training = 0; training < 12; ++training) {
    const uint64_t g = trainer.ClaimGeneration();
    trainer.BuildGeneration(g, 16, 1);
    ASSERT_TRUE(trainer.CommitGeneration(g, trainer.ReadChangeStamp()));
    const size_t before = vectors.removals;
    trainer.CollectGenerations();
    per_training.push_back(vectors.removals - before);
  }
  // The replaced generation alone, every time.
  EXPECT_EQ(per_training, std::vector<size_t>(12, 1));
}

class FailingRemoval : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  bool fail_next_removal = true;

  void DeleteIndexImpl(const uint64_t& index) override {
    if (std::exchange(fail_next_removal, false)) throw std::runtime_error("removal failed");
    ForwardingKeystore::DeleteIndexImpl(index);
  }
};

// What a stopped deletion left is removed by the next deletion through any
// client of the index, or by the creation of the name, which then starts
// empty and hands out no generation number used before.
TEST_F(GenerationsTest, AStoppedDeletionIsFinishedByTheNextDeletionOrCreation) {
  for (const bool by_creation : {false, true}) {
    SCOPED_TRACE(by_creation ? "creation" : "deletion");
    name_ = UniqueIndexName();
    FailingRemoval vectors(stores_[BackingStoreType::VECTORS], nivora::Location::THREADSAFEMEMORY);
    Keystore& plain_vectors = stores_[BackingStoreType::VECTORS];
    stores_.Replace(BackingStoreType::VECTORS, &vectors);
    auto first = Create(1, 16);
    const uint64_t g = TrainWithoutCollection(*first);
    auto other = Open();
    EXPECT_THROW(first->DeleteIndex(true), std::runtime_error);
    EXPECT_FALSE(Store(BackingStoreType::CONFIG).ConfigItemExists(name_ + ".nei"));
    EXPECT_TRUE(other->DeletionUnderWay());

    if (by_creation) {
      auto created = Create(1, 16);
      EXPECT_EQ(created->num_vectors(), 0u);
      EXPECT_EQ(created->ClaimGeneration(), g + 1);
    } else {
      other->DeleteIndex(true);
      EXPECT_EQ(Store(BackingStoreType::INDEX).GetTotalSize(index_id()), 0u);
    }
    for (uint64_t gen = 0; gen <= g; ++gen) EXPECT_EQ(PayloadRows(gen), 0u) << gen;
    EXPECT_EQ(Store(BackingStoreType::ID).GetTotalSize(index_id()), 0u);
    stores_.Replace(BackingStoreType::VECTORS, &plain_vectors);
  }
}

// The reads of reconciliation: every item first, then those rewritten or
// removed since; an item half-written is read once it is whole.
TEST_F(GenerationsTest, ChangedItemsAreReadOnceWholeAndAgainWhenRewritten) {
  HookedPushStore vectors(stores_[BackingStoreType::VECTORS], nivora::Location::THREADSAFEMEMORY);
  stores_.Replace(BackingStoreType::VECTORS, &vectors);
  auto reader = Create(2, 16);
  auto writer = Open();
  ItemBatch items = MakeBatch(5, 16);
  writer->AddItems(items, {0, 1, 0, 1, 0});
  nivora_encrypted_index::Client::ItemDigests digests;
  std::vector<uint64_t> removed;
  EXPECT_EQ(Ids(reader->RetrieveChangedItems(digests, removed)), Ids(items));
  EXPECT_TRUE(reader->RetrieveChangedItems(digests, removed).ids.empty());

  // An update seen while its token is stored and its row is not yet.
  ItemBatch update;
  update.ids = {"item-0"};
  update.payload = nivora::Array2D<uint8_t>(std::vector<uint8_t>(16, 0xAB), 16);
  std::vector<std::string> during;
  vectors.before_next_push = [&] { during = reader->RetrieveChangedItems(digests, removed).ids; };
  writer->AddItems(update, {1});
  EXPECT_TRUE(during.empty());
  const ItemBatch& rewritten = reader->RetrieveChangedItems(digests, removed);
  ASSERT_EQ(rewritten.ids, std::vector<std::string>{"item-0"});
  EXPECT_EQ(rewritten.payload_view().row(0)[15], 0xAB);

  // A removal; a new item without its ID record yet is not read.
  writer->RemoveItems({"item-3"});
  ItemBatch fresh = MakeBatch(1, 16, "new-");
  vectors.before_next_push = [&] {
    during = reader->RetrieveChangedItems(digests, removed).ids;
    EXPECT_EQ(removed, std::vector<uint64_t>{Hash("item-3")});
  };
  writer->AddItems(fresh, {0});
  EXPECT_TRUE(during.empty());
  EXPECT_EQ(reader->RetrieveChangedItems(digests, removed).ids, std::vector<std::string>{"new-0"});
  EXPECT_TRUE(removed.empty());
  nivora_encrypted_index::Client::ReleaseAllEmbeddings();
}

}  // namespace
}  // namespace nivora_test
