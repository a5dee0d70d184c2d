// A write through a handle opened before a full deletion writes its records
// after the deletion removed the index's rows and before it finished (the
// writer had read the record before the deletion marked it). The writer then
// dies before it notices (its process killed), or notices later and takes
// itself back. Either way nothing of the deleted index stays for good: the
// deletion keeps its marker while such rows are there, the next creation of
// the name under another key removes them, and the writer that took itself
// back removes the marker once nothing is left.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/test_points.h"
#include "encrypted_index/deletion_marker.h"
#include "hooked_record_store.h"
#include "ingest_fixture.h"
#include "planned_call_store.h"
#include "thread_gates.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

// What a dying writer throws at "change-written": no std::exception, so no
// handler of the engine runs, as none would in a killed process.
struct Died {};

// The writer dies once written; or, alive, notices the deletion after it
// ended, or while it stores its marker as stopped, having found the
// writer's rows at its last look; or cannot log its change after it ended
// (its read of the record fails), and takes it back.
enum class Writer { kDies, kNoticesLater, kNoticesAtTheLastLook, kCannotLog };

// A CONFIG store that runs a hook once, right before its next store of the
// deletion marker.
class HookedMarkerStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_marker;

  void PushConfigItem(const std::string& name, const uint8_t* data, size_t size) override {
    BeforeMarker(name);
    ForwardingKeystore::PushConfigItem(name, data, size);
  }
  bool ReplaceConfigItemIf(const std::string& name, const uint8_t* expected, size_t expected_size,
                           const uint8_t* data, size_t size) override {
    BeforeMarker(name);
    return ForwardingKeystore::ReplaceConfigItemIf(name, expected, expected_size, data, size);
  }

 private:
  void BeforeMarker(const std::string& name) {
    if (name.ends_with(layout::kDeletionMarkerSuffix) && before_next_marker) {
      std::exchange(before_next_marker, nullptr)();
    }
  }
};

class OvertakenWriteTest : public EngineTest, public ::testing::WithParamInterface<Writer> {
 protected:
  void SetUp() override { nivora::internal::SetTestPointHandler(AtPoint); }
  void TearDown() override {
    nivora::internal::SetTestPointHandler(nullptr);
    PointAction() = nullptr;
  }
  size_t RowsOfIndex(const std::array<uint8_t, 32>& key) { return RowsUnder(StorageIds(key)); }
  bool RunAt(size_t at);
  bool Marker() {
    return Store(BackingStoreType::CONFIG).ConfigItemExists(name_ + layout::kDeletionMarkerSuffix);
  }
};

// One run: the writer holds right before its store call `at`, where the
// deletion runs up to its removal of the items and the log; there the
// writer goes on, and dies or holds once written; then the deletion ends.
// False when the write has no call `at`.
bool OvertakenWriteTest::RunAt(size_t at) {
  const Writer writer_fate = GetParam();
  name_ = UniqueIndexName();
  key_ = TestIndexKey(5);
  Create(1, kWidth);
  ItemBatch first = MakeBatch(3, kWidth, "old-", 0, true, true);
  Open()->AddItems(first, {0, 0, 0});
  CallPlan plan;
  PlannedStores planned(stores_, plan);
  ExistingIndexConfig open = OpenConfig(planned.stores(), name_, key_);
  auto writer = std::make_unique<Client>(open, logger_);
  HookedMarkerStore deleter_config(Store(BackingStoreType::CONFIG), nivora::Location::THREADSAFEMEMORY);
  ExistingIndexConfig deleter_open =
      OpenConfig(StoresWith(BackingStoreType::CONFIG, &deleter_config), name_, key_);
  auto deleter = std::make_unique<Client>(deleter_open, logger_);

  std::mutex mutex;
  std::condition_variable changed;
  bool writer_at_call = false;
  bool deleter_at_removal = false;
  bool written = false;
  bool writer_done = false;
  bool go_on = false;
  std::string said;
  const auto wait_for = [&](std::unique_lock<std::mutex>& lock, const auto& done) {
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), done));
  };
  plan.calls = 0;
  plan.at = at;
  plan.action = [&] {
    std::unique_lock lock(mutex);
    writer_at_call = true;
    changed.notify_all();
    wait_for(lock, [&] { return deleter_at_removal; });
  };
  std::thread write([&] {
    ItemBatch late = MakeBatch(20, kWidth, "late-", 0, true, true);
    try {
      writer->AddItems(late, std::vector<uint32_t>(20, 0));
    } catch (const Died&) {
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    std::lock_guard lock(mutex);
    writer_done = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    wait_for(lock, [&] { return writer_at_call || writer_done; });
    if (!writer_at_call) {
      write.join();
      return false;
    }
  }
  PointAction() = [&](const char* point) {
    std::unique_lock lock(mutex);
    if (std::strcmp(point, "index-delete-items-removed") == 0) {
      deleter_at_removal = true;
      changed.notify_all();
      wait_for(lock, [&] { return written || writer_done; });
      if (writer_fate != Writer::kNoticesAtTheLastLook) return;
      // Its next store of the marker is the last, once it found rows.
      deleter_config.before_next_marker = [&] {
        std::unique_lock held(mutex);
        go_on = true;
        changed.notify_all();
        wait_for(held, [&] { return writer_done; });
      };
    } else if (std::strcmp(point, "change-written") == 0) {
      written = true;
      changed.notify_all();
      if (writer_fate == Writer::kDies) throw Died{};
      wait_for(lock, [&] { return go_on; });
      if (writer_fate == Writer::kCannotLog) {
        plan.at = plan.calls;
        plan.action = [] { throw std::runtime_error("injected store failure"); };
      }
    }
  };
  deleter->DeleteIndex(true);
  EXPECT_FALSE(Store(BackingStoreType::CONFIG).ConfigItemExists(name_ + ".nei"));
  {
    std::lock_guard lock(mutex);
    go_on = true;
    deleter_at_removal = true;
  }
  changed.notify_all();
  write.join();
  PointAction() = nullptr;

  if (writer_fate != Writer::kDies) {
    const char* expected = writer_fate == Writer::kCannotLog && written ? "injected" : "was deleted";
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_EQ(RowsOfIndex(key_), 0u) << "the write that took itself back left rows";
    EXPECT_FALSE(Marker()) << "the write that took itself back left the marker";
  }
  const std::array<uint8_t, 32> old_key = key_;
  key_ = TestIndexKey(9);
  Create(1, kWidth);
  EXPECT_EQ(RowsOfIndex(old_key), 0u) << "the overtaken write's rows are left";
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(Open()->RetrieveAllEmbeddings().ids.empty());
  return true;
}

TEST_P(OvertakenWriteTest, LeavesNothingForGoodAtEveryCall) {
  size_t runs = 0;
  for (size_t at = 0; !HasFailure(); ++at) {
    SCOPED_TRACE("the deletion overtook the write at its call " + std::to_string(at));
    if (!RunAt(at)) break;
    ++runs;
  }
  EXPECT_GT(runs, 5u);
}

INSTANTIATE_TEST_SUITE_P(Fates, OvertakenWriteTest,
                         ::testing::Values(Writer::kDies, Writer::kNoticesLater,
                                           Writer::kNoticesAtTheLastLook, Writer::kCannotLog),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           switch (info.param) {
                             case Writer::kDies: return std::string("Dies");
                             case Writer::kNoticesLater: return std::string("NoticesLater");
                             case Writer::kCannotLog: return std::string("CannotLog");
                             case Writer::kNoticesAtTheLastLook: break;
                           }
                           return std::string("NoticesAtTheLastLook");
                         });

}  // namespace
}  // namespace nivora_test

namespace nivora_test {
namespace {

// A training that a deletion overtook while it builds its lists writes no
// more of them: it finds the index deleted before each store of its lists,
// instead of writing them all and learning of it only at its commit (a
// process killed in between would leave them under the deleted ids).
TEST_F(EngineTest, ATrainingOvertakenByADeletionWritesNoMoreOfItsLists) {
  Create(1, kWidth);
  ItemBatch items = MakeBatch(4, kWidth);
  Open()->AddItems(items, {0, 0, 0, 0});
  auto trainer = Open();
  const uint64_t g = trainer->ClaimGeneration();
  trainer->BuildGeneration(g, kWidth, 2);
  Open()->DeleteIndex(true);

  EXPECT_THROW(trainer->AddListEntries(items, {0, 1, 0, 1}), std::runtime_error);
  const uint64_t lists = ReferenceListId(Derivation(key_), name_, g);
  EXPECT_EQ(Store(BackingStoreType::INDEX).GetAllKeys(lists).size(), 0u);
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetAllKeys(lists).size(), 0u);
}

}  // namespace
}  // namespace nivora_test

namespace nivora_test {
namespace {

// Where the deletion is when the writer's take-back stores the tokens of
// the versions it had replaced again.
struct PutBackCase {
  const char* name;
  bool trained;  // the lists are generation 1's, apart from the record
  // The deletion has ended (its last look found nothing); or it has removed
  // the lists only and looks last once the writer has ended.
  bool deletion_ended;
};

void PrintTo(const PutBackCase& c, std::ostream* os) { *os << c.name; }

class TakeBackAfterRemovalTest : public EngineTest,
                                 public ::testing::WithParamInterface<PutBackCase> {
 protected:
  void SetUp() override { nivora::internal::SetTestPointHandler(AtPoint); }
  void TearDown() override {
    nivora::internal::SetTestPointHandler(nullptr);
    PointAction() = nullptr;
  }
};

// A re-upsert that a deletion overtook (the deletion marked the record
// after the upsert moved its items' location records) takes itself back:
// it puts each record back, and the token of the version the record names.
// When the deletion removed the lists in between, that token is named by no
// record, of an index that is gone: the writer, alive, leaves nothing of
// the index, and no marker.
TEST_P(TakeBackAfterRemovalTest, LeavesNoTokenOfTheDeletedIndex) {
  const PutBackCase& c = GetParam();
  Create(1, kWidth);
  ItemBatch items = MakeBatch(2, kWidth);
  Open()->AddItems(items, {0, 0});
  uint64_t lists = index_id();
  if (c.trained) {
    auto trainer = Open();
    const uint64_t g = trainer->ClaimGeneration();
    const auto seen = trainer->ReadChangeStamp();
    trainer->BuildGeneration(g, kWidth, 1);
    trainer->AddListEntries(items, {0, 0});
    ASSERT_TRUE(trainer->CommitGeneration(g, seen));
    lists = ReferenceListId(Derivation(key_), name_, g);
  }
  HookedPushStore writer_index(Store(BackingStoreType::INDEX), nivora::Location::THREADSAFEMEMORY);
  ExistingIndexConfig writer_open =
      OpenConfig(StoresWith(BackingStoreType::INDEX, &writer_index), name_, key_);
  auto writer = std::make_unique<Client>(writer_open, logger_);
  auto deleter = Open();

  std::mutex mutex;
  std::condition_variable changed;
  bool at_mark = false;
  bool past_mark = false;
  bool lists_removed = false;
  bool deleted = false;
  bool writer_done = false;
  const auto wait_for = [&](std::unique_lock<std::mutex>& lock, const auto& done) {
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), done));
  };
  std::thread deletion;
  PointAction() = [&](const char* point) {
    std::unique_lock lock(mutex);
    if (std::strcmp(point, "index-delete-marked") == 0) {
      at_mark = true;
      changed.notify_all();
      wait_for(lock, [&] { return past_mark; });
    } else if (std::strcmp(point, "index-delete-lists-removed") == 0 && !c.deletion_ended) {
      lists_removed = true;
      changed.notify_all();
      wait_for(lock, [&] { return writer_done; });
    } else if (std::strcmp(point, "change-written") == 0 && !deletion.joinable()) {
      // Written and its records moved; the deletion marks the record now.
      deletion = std::thread([&] {
        deleter->DeleteIndex(true);
        std::lock_guard done(mutex);
        deleted = true;
        changed.notify_all();
      });
      wait_for(lock, [&] { return at_mark; });
      // The writer finds the record deleted and puts its items' records
      // back; before it stores their earlier tokens, the deletion goes on.
      writer_index.before_next_push = [&] {
        std::unique_lock held(mutex);
        past_mark = true;
        changed.notify_all();
        wait_for(held, [&] { return c.deletion_ended ? deleted : lists_removed; });
      };
    }
  };
  ItemBatch again = MakeBatch(2, kWidth, "item-", 10);
  again.ids = items.ids;
  std::string said;
  try {
    writer->AddItems(again, {0, 0});
  } catch (const std::runtime_error& e) {
    said = e.what();
  }
  {
    std::lock_guard lock(mutex);
    writer_done = true;
    past_mark = true;
  }
  changed.notify_all();
  ASSERT_TRUE(deletion.joinable());
  deletion.join();
  PointAction() = nullptr;

  EXPECT_NE(said.find("was deleted"), std::string::npos) << said;
  std::vector<uint64_t> ids = StorageIds(key_);
  if (c.trained) ids.push_back(lists);
  EXPECT_EQ(RowsUnder(ids), 0u) << "the take-back stored tokens under the deleted index's ids";
  EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
}

INSTANTIATE_TEST_SUITE_P(
    Deletions, TakeBackAfterRemovalTest,
    ::testing::Values(PutBackCase{"Ended", false, true}, PutBackCase{"TrainedEnded", true, true},
                      PutBackCase{"TrainedListsRemoved", true, false}),
    [](const ::testing::TestParamInfo<PutBackCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivora_test
