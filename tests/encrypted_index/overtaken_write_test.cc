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

#include "core/test_points.h"
#include "encrypted_index/deletion_marker.h"
#include "ingest_fixture.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

// What a dying writer throws at "change-written": no std::exception, so no
// handler of the engine runs, as none would in a killed process.
struct Died {};

// The test point handler is one function for the process: it runs the
// test's action at a point.
std::function<void(const char*)>& PointAction() {
  static std::function<void(const char*)> action;
  return action;
}

void AtPoint(const char* point) {
  if (PointAction()) PointAction()(point);
}

enum class Writer { kDies, kNoticesLater };

class OvertakenWriteTest : public EngineTest, public ::testing::WithParamInterface<Writer> {
 protected:
  void SetUp() override { nivora::internal::SetTestPointHandler(AtPoint); }
  void TearDown() override {
    nivora::internal::SetTestPointHandler(nullptr);
    PointAction() = nullptr;
  }
  size_t RowsOfIndex(const std::array<uint8_t, 32>& key) {
    const std::vector<uint64_t> ids = {
        ReferenceIndexId(key, name_),
        ReferenceIndexId(ReferenceHMAC(key, name_ + ".list_ids"), "change log")};
    size_t rows = 0;
    for (int t = 0; t < 6; ++t) {
      for (uint64_t id : ids) rows += stores_[static_cast<BackingStoreType>(t)].GetAllKeys(id).size();
    }
    return rows;
  }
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
  auto deleter = Open();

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
    } else if (std::strcmp(point, "change-written") == 0) {
      written = true;
      changed.notify_all();
      if (writer_fate == Writer::kDies) throw Died{};
      wait_for(lock, [&] { return go_on; });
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

  if (writer_fate == Writer::kNoticesLater) {
    EXPECT_NE(said.find("was deleted"), std::string::npos) << said;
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
                         ::testing::Values(Writer::kDies, Writer::kNoticesLater),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return info.param == Writer::kDies ? std::string("Dies")
                                                              : std::string("NoticesLater");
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
  const uint64_t lists = ReferenceListId(key_, name_, g);
  EXPECT_EQ(Store(BackingStoreType::INDEX).GetAllKeys(lists).size(), 0u);
  EXPECT_EQ(Store(BackingStoreType::VECTORS).GetAllKeys(lists).size(), 0u);
}

}  // namespace
}  // namespace nivora_test
