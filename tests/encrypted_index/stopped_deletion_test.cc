// A full deletion stopped at each of its steps (its process dies there),
// then the name created again under the same key or another: the creation
// finishes the deletion, nothing of the deleted index is left in any store,
// and a handle opened on it before fails every write from the moment the
// deletion marked its record, instead of writing where no one looks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "core/test_points.h"
#include "encrypted_index/deletion_marker.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

// The point the deleting process dies at (read by the handler below).
const char* dying_point = nullptr;

// What the handler throws: no std::exception, so no handler of the engine
// runs, as none would in a killed process.
struct Died {};

void DieAt(const char* point) {
  if (dying_point != nullptr && std::strcmp(point, dying_point) == 0) throw Died{};
}

struct Stop {
  const char* point;
  bool name_gone;     // the deletion had removed the name
  bool writes_fail;   // the deletion had marked the record
};

struct Case {
  Stop stop;
  bool same_key;  // of the creation that comes next
};

class StoppedDeletionTest : public EngineTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Stopped deletions are taken over at once here.
  void SetUp() override { layout::SetDeletionTakeoverSeconds(0); }
  void TearDown() override {
    dying_point = nullptr;
    nivora::internal::SetTestPointHandler(nullptr);
    layout::SetDeletionTakeoverSeconds(60);
  }
  // Runs a full deletion by a client that dies at `point`.
  void DeleteDyingAt(const char* point) {
    nivora::internal::SetTestPointHandler(DieAt);
    dying_point = point;
    EXPECT_THROW(Open()->DeleteIndex(true), Died);
    dying_point = nullptr;
  }
};

TEST_P(StoppedDeletionTest, TheNextCreationFinishesItUnderAnyKey) {
  const Case c = GetParam();
  const std::array<uint8_t, 32> old_key = key_;
  Create(2, kWidth);
  ItemBatch first = MakeBatch(3, kWidth, "old-", 0, true, true);
  Open()->AddItems(first, {0, 1, 0});
  auto stale = Open();  // a handle of another process, opened before

  DeleteDyingAt(c.stop.point);

  EXPECT_EQ(ConfigItem(".nei"), !c.stop.name_gone);
  EXPECT_TRUE(ConfigItem(layout::kDeletionMarkerSuffix));
  // A write through the old handle fails once the record is marked; before
  // that it stands, in the index the name still opens, until the deletion
  // is finished.
  ItemBatch late = MakeBatch(1, kWidth, "late-", 0, true);
  if (c.stop.writes_fail) {
    EXPECT_THROW(stale->AddItems(late, {1}), std::runtime_error);
  } else {
    stale->AddItems(late, {1});
    EXPECT_THAT(Open()->RetrieveAllEmbeddings().ids, ::testing::Contains("late-0"));
  }

  if (!c.same_key) key_ = TestIndexKey(9);
  Create(2, kWidth);
  EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix)) << "the marker outlives the deletion";
  if (!c.same_key) {
    EXPECT_EQ(RowsUnder(StorageIds(old_key)), 0u) << "rows of the deleted index are left";
  }
  auto fresh = Open();
  EXPECT_THAT(fresh->RetrieveAllEmbeddings().ids, ::testing::IsEmpty());
  EXPECT_EQ(Store(BackingStoreType::METADATA).GetAllKeys(index_id()).size(), 0u);
  // The old handle writes nowhere now, and the new index works.
  EXPECT_THROW(stale->AddItems(late, {1}), std::runtime_error);
  ItemBatch next = MakeBatch(2, kWidth, "new-", 0, true);
  fresh->AddItems(next, {0, 1});
  EXPECT_THAT(Open()->RetrieveAllEmbeddings().ids, ::testing::UnorderedElementsAre("new-0", "new-1"));
}

// A deletion that may still be running (its marker is fresh) is never
// taken over: a creation under any key waits for it while it holds the
// name; once its name is gone, a creation under any key goes ahead beside
// it (with store ids of its own, which the deletion never reaches), and
// the deleted index's rows go with it.
TEST_F(StoppedDeletionTest, ARunningDeletionIsNotTakenOver) {
  layout::SetDeletionTakeoverSeconds(60);
  const std::array<uint8_t, 32> own_key = key_;
  const auto being_deleted = ::testing::HasSubstr("is being deleted by another client");
  for (const char* point : {"index-delete-marked", "index-delete-name-removed"}) {
    for (const std::array<uint8_t, 32>& creation_key : {own_key, TestIndexKey(9)}) {
      SCOPED_TRACE(std::string(point) + (creation_key == own_key ? ", same key" : ", another key"));
      name_ = UniqueIndexName();
      key_ = own_key;
      Create(1, kWidth);
      const std::vector<uint64_t> deleted_ids = StorageIds(own_key);
      DeleteDyingAt(point);
      key_ = creation_key;
      if (std::string(point) == "index-delete-marked") {
        std::string said;
        try {
          Create(1, kWidth);
        } catch (const std::runtime_error& e) {
          said = e.what();
        }
        EXPECT_THAT(said, being_deleted);
      } else {
        Create(1, kWidth);
        EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
        EXPECT_EQ(RowsUnder(deleted_ids), 0u);
      }
    }
  }
}

// A creation under another key that goes ahead beside a running deletion
// (the name was gone) stores items of its own under the same names the
// deleted index used (its state item): the deletion ends without taking
// them for rows that came back under its ids, and leaves no marker.
const std::function<void()>* at_name_removed = nullptr;

void RunAtNameRemoved(const char* point) {
  if (at_name_removed != nullptr && std::strcmp(point, "index-delete-name-removed") == 0) {
    std::exchange(at_name_removed, nullptr)->operator()();
  }
}

TEST_F(StoppedDeletionTest, ACreationBesideARunningDeletionLeavesItNothingToKeep) {
  layout::SetDeletionTakeoverSeconds(60);
  Create(1, kWidth);
  auto deleting = Open();
  const std::function<void()> create = [&] {
    key_ = TestIndexKey(9);
    Create(1, kWidth)->StoreIndexConfig({1, 2, 3});
  };
  at_name_removed = &create;
  nivora::internal::SetTestPointHandler(RunAtNameRemoved);
  deleting->DeleteIndex(true);
  nivora::internal::SetTestPointHandler(nullptr);
  ASSERT_EQ(at_name_removed, nullptr) << "the creation never ran";
  EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix)) << "the deletion kept its marker";
  EXPECT_TRUE(ConfigItem(".nei"));
  EXPECT_EQ(Open()->LoadIndexConfig(), (std::vector<uint8_t>{1, 2, 3}));
  ItemBatch batch = MakeBatch(2, kWidth, "new-", 0, true);
  Open()->AddItems(batch, {0, 0});
  EXPECT_THAT(Open()->RetrieveAllEmbeddings().ids, ::testing::UnorderedElementsAre("new-0", "new-1"));
}

// A CONFIG store that runs a hook once, right before its next store of a
// config item if absent (a creation's claim of the name).
class HookedClaimStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_claim;

  bool PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                              size_t size) override {
    if (before_next_claim) std::exchange(before_next_claim, nullptr)();
    return ForwardingKeystore::PushConfigItemIfAbsent(name, data, size);
  }
};

// A creation under the key of an index whose deletion began after the
// creation looked for a marker, and marked the record before the creation
// found the name taken: the deletion runs, under the ids this creation
// would use, so the creation waits for it, as it would had it seen the
// marker; it never stores an index that deletion then removes.
TEST_F(StoppedDeletionTest, ACreationThatMissedARunningDeletionsMarkerWaitsForIt) {
  layout::SetDeletionTakeoverSeconds(60);
  Create(1, kWidth);
  auto deleting = Open();
  std::mutex mutex;
  std::condition_variable changed;
  bool at_mark = false;
  bool go_on = false;
  const auto wait_for = [&](std::unique_lock<std::mutex>& lock, const auto& done) {
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), done));
  };
  static std::function<void(const char*)> at_point;
  at_point = [&](const char* point) {
    if (std::strcmp(point, "index-delete-marked") != 0) return;
    std::unique_lock lock(mutex);
    if (at_mark) return;  // the deletion is held there once
    at_mark = true;
    changed.notify_all();
    wait_for(lock, [&] { return go_on; });
  };
  nivora::internal::SetTestPointHandler([](const char* point) { at_point(point); });
  std::thread deletion;
  HookedClaimStore creator_config(Store(BackingStoreType::CONFIG), nivora::Location::THREADSAFEMEMORY);
  creator_config.before_next_claim = [&] {
    deletion = std::thread([&] { deleting->DeleteIndex(true); });
    std::unique_lock lock(mutex);
    wait_for(lock, [&] { return at_mark; });
  };
  NewIndexConfig config =
      NewConfig(StoresWith(BackingStoreType::CONFIG, &creator_config), name_, key_, 1, kWidth);
  std::string said = "(created)";
  try {
    Client creator(config, logger_);
  } catch (const std::runtime_error& e) {
    said = e.what();
  }
  EXPECT_THAT(said, ::testing::HasSubstr("is being deleted by another client"));
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  ASSERT_TRUE(deletion.joinable());
  deletion.join();
  nivora::internal::SetTestPointHandler(nullptr);
  at_point = nullptr;

  EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
  Create(1, kWidth);
  ItemBatch batch = MakeBatch(2, kWidth, "new-", 0, true);
  Open()->AddItems(batch, {0, 0});
  EXPECT_THAT(Open()->RetrieveAllEmbeddings().ids, ::testing::UnorderedElementsAre("new-0", "new-1"));
}

// A creation under another key that looked for a marker before a deletion
// began, and claimed the name once that deletion had removed it, goes
// ahead beside it; the deletion then stops, its marker the only thing that
// names its rows. The deletion of the created index, through a handle,
// must not let that marker go before those rows are gone.
TEST_F(StoppedDeletionTest, ADeletionBesideAnotherIndexsStoppedOneRemovesItsRowsToo) {
  const std::array<uint8_t, 32> old_key = key_;
  for (const char* point : {"index-delete-name-removed", "index-delete-lists-removed",
                            "index-delete-items-removed"}) {
    SCOPED_TRACE(point);
    name_ = UniqueIndexName();
    key_ = old_key;
    Create(2, kWidth);
    ItemBatch batch = MakeBatch(3, kWidth, "old-", 0, true, true);
    Open()->AddItems(batch, {0, 1, 0});
    HookedClaimStore creator_config(Store(BackingStoreType::CONFIG),
                                    nivora::Location::THREADSAFEMEMORY);
    creator_config.before_next_claim = [&] { DeleteDyingAt(point); };
    const std::array<uint8_t, 32> new_key = TestIndexKey(9);
    NewIndexConfig config = NewConfig(StoresWith(BackingStoreType::CONFIG, &creator_config),
                                      name_, new_key, 1, kWidth);
    {
      Client creator(config, logger_);
    }
    ASSERT_EQ(creator_config.before_next_claim, nullptr) << "the deletion never ran";
    key_ = new_key;
    Derivation(key_);  // seen stored, for a look at its rows after its deletion
    ItemBatch next = MakeBatch(2, kWidth, "new-", 0, true);
    Open()->AddItems(next, {0, 0});

    Open()->DeleteIndex(true);
    EXPECT_EQ(RowsUnder(StorageIds(old_key)), 0u) << "rows of the first index are left";
    EXPECT_EQ(RowsUnder(StorageIds(new_key)), 0u) << "rows of the second index are left";
    EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
  }
}

// A CONFIG store that runs a hook once, right before its next removal of a
// deletion marker, plain or conditional.
class HookedMarkerRemovalStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_marker_removal;

  void DeleteConfigItem(const std::string& name) override {
    BeforeRemoval(name);
    ForwardingKeystore::DeleteConfigItem(name);
  }
  bool DeleteConfigItemIf(const std::string& name, const uint8_t* data, size_t size) override {
    BeforeRemoval(name);
    return ForwardingKeystore::DeleteConfigItemIf(name, data, size);
  }

 private:
  void BeforeRemoval(const std::string& name) {
    const bool marker = name.ends_with(layout::kDeletionMarkerSuffix);
    if (marker && before_marker_removal) std::exchange(before_marker_removal, nullptr)();
  }
};

// A deletion through a handle opened before, begun after another deletion
// removed every row and about to remove its marker, stops: the marker the
// finishing deletion removes is the stopped one's by then, so the stopped
// deletion must have left nothing under the index's ids (no record put
// back where the finished deletion had removed it) that a creation under
// another key, which knows those ids only from a marker, could not remove.
TEST_F(StoppedDeletionTest, AStaleDeletionBesideAFinishingOneLeavesNoUnnamedRows) {
  const std::array<uint8_t, 32> old_key = key_;
  Create(1, kWidth);
  ItemBatch batch = MakeBatch(2, kWidth, "old-", 0, true, true);
  Open()->AddItems(batch, {0, 0});
  auto stale = Open();
  HookedMarkerRemovalStore config_store(Store(BackingStoreType::CONFIG),
                                        nivora::Location::THREADSAFEMEMORY);
  config_store.before_marker_removal = [&] {
    nivora::internal::SetTestPointHandler(DieAt);
    dying_point = "index-delete-marked";
    EXPECT_THROW(stale->DeleteIndex(true), Died);
    dying_point = nullptr;
    nivora::internal::SetTestPointHandler(nullptr);
  };
  ExistingIndexConfig config =
      OpenConfig(StoresWith(BackingStoreType::CONFIG, &config_store), name_, key_);
  Client finishing(config, logger_);
  finishing.DeleteIndex(true);
  ASSERT_EQ(config_store.before_marker_removal, nullptr) << "the stale deletion never ran";

  if (!ConfigItem(layout::kDeletionMarkerSuffix)) {
    EXPECT_EQ(RowsUnder(StorageIds(old_key)), 0u) << "rows of the deleted index no marker names";
  }
  key_ = TestIndexKey(9);
  Create(1, kWidth);
  EXPECT_EQ(RowsUnder(StorageIds(old_key)), 0u) << "rows of the deleted index are left";
  EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
}

// Where a creation that takes over a stopped deletion stops: its removal of
// the deleted index's name fails, its store of the name fails once it
// removed that, or its process dies at its first removal of that index's
// rows (VECTORS store).
enum class TakeoverStop { kNameRemovalFails, kClaimFails, kDiesRemovingRows };

class StoppingTakeoverStore : public ForwardingKeystore {
 public:
  StoppingTakeoverStore(Keystore& target, TakeoverStop stop)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), stop_(stop) {}
  bool PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                              size_t size) override {
    if (stop_ == TakeoverStop::kClaimFails && ++claims_ == 2) {
      throw std::runtime_error("the store refused the claim");
    }
    return ForwardingKeystore::PushConfigItemIfAbsent(name, data, size);
  }
  void DeleteConfigItem(const std::string& name) override {
    RefuseRemoval();
    ForwardingKeystore::DeleteConfigItem(name);
  }
  bool DeleteConfigItemIf(const std::string& name, const uint8_t* data, size_t size) override {
    RefuseRemoval();
    return ForwardingKeystore::DeleteConfigItemIf(name, data, size);
  }
  void DeleteIndexImpl(const uint64_t& index) override {
    if (stop_ == TakeoverStop::kDiesRemovingRows) throw Died{};
    ForwardingKeystore::DeleteIndexImpl(index);
  }

 private:
  void RefuseRemoval() const {
    if (stop_ == TakeoverStop::kNameRemovalFails) {
      throw std::runtime_error("the store refused the removal");
    }
  }

  TakeoverStop stop_;
  int claims_ = 0;
};

// A deletion stopped before it marked its record, then taken over by a
// creation (under either key) that stops part-way: the handle opened before
// must fail its writes from then on. By then the name is gone or holds the
// creation's configuration, so a write that stood would be acknowledged in
// an index no client can open again.
TEST_F(StoppedDeletionTest, ATakeoverThatStopsPartWayLeavesNoWritableIndex) {
  const std::array<uint8_t, 32> old_key = key_;
  const std::tuple<TakeoverStop, BackingStoreType, const char*> stops[] = {
      {TakeoverStop::kNameRemovalFails, BackingStoreType::CONFIG, "name removal fails"},
      {TakeoverStop::kClaimFails, BackingStoreType::CONFIG, "claim fails"},
      {TakeoverStop::kDiesRemovingRows, BackingStoreType::VECTORS, "dies removing rows"}};
  for (const auto& [stop, kind, what] : stops) {
    for (bool same_key : {true, false}) {
      SCOPED_TRACE(std::string(what) + (same_key ? ", same key" : ", another key"));
      name_ = UniqueIndexName();
      key_ = old_key;
      Create(2, kWidth);
      auto stale = Open();
      DeleteDyingAt("index-delete-begun");

      if (!same_key) key_ = TestIndexKey(9);
      StoppingTakeoverStore stopping(Store(kind), stop);
      NewIndexConfig config = NewConfig(StoresWith(kind, &stopping), name_, key_, 2, kWidth);
      if (stop == TakeoverStop::kDiesRemovingRows) {
        EXPECT_THROW(Client(config, logger_), Died);
      } else {
        EXPECT_THROW(Client(config, logger_), std::runtime_error);
      }

      ItemBatch late = MakeBatch(1, kWidth, "late-", 0, true);
      EXPECT_THAT([&] { stale->AddItems(late, {1}); },
                  ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("deleted")))
          << "a write through the old handle stood after the name was taken over";
      // Nor does a client opening the name under the old key find an index
      // there (an empty one, where the record went but the name stayed).
      key_ = old_key;
      std::unique_ptr<Client> fresh;
      try {
        fresh = Open();
      } catch (const std::runtime_error&) {
        // the name is gone, or another key's
      }
      if (fresh) {
        const nivora_encrypted_index::ChangeStamp stamp = fresh->ReadChangeStamp();
        EXPECT_TRUE(stamp.deleted || fresh->RecordRemovedByDeletion(stamp));
      }
    }
  }
}

// The order of a deletion's steps, with what stands after each.
const Stop kStops[] = {
    {"index-delete-begun", false, false},
    {"index-delete-marked", false, true},
    {"index-delete-name-removed", true, true},
    {"index-delete-lists-removed", true, true},
    {"index-delete-items-removed", true, true},
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Stop& stop : kStops) {
    for (bool same_key : {true, false}) cases.push_back({stop, same_key});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedDeletionTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.stop.point;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + (info.param.same_key ? "_SameKey" : "_AnotherKey");
                         });

}  // namespace
}  // namespace nivora_test
