// A full deletion through a handle opened before, while a training of the
// index commits: the training commits between the deletion's reads of the
// record and of the name and its marking of the record, and stores the
// name anew. The deleting process dies at any of its CONFIG store calls, or
// returns. Whatever happened, the index stands whole (and a deletion
// through a handle then removes it), or its name is free for a creation
// under another key, which leaves nothing of it: never "does not exist" on
// load and "already exists" on create, for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "encrypted_index/deletion_marker.h"
#include "hooked_record_store.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 16;

// What a dying store call throws: no std::exception, so no handler of the
// engine runs, as none would in a killed process.
struct Died {};

// A CONFIG store that runs `before_push` once, right before the next store
// of a config item whose name ends with `pushed` (by default the deletion
// marker), and dies at its call `die_at` (every config call counted from 0).
class DyingConfigStore : public ForwardingKeystore {
 public:
  explicit DyingConfigStore(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  std::function<void()> before_push;
  std::string pushed = layout::kDeletionMarkerSuffix;
  size_t die_at = SIZE_MAX;
  size_t calls = 0;

  void PushConfigItem(const std::string& name, const uint8_t* data, size_t size) override {
    Count();
    if (name.ends_with(pushed) && before_push) std::exchange(before_push, nullptr)();
    ForwardingKeystore::PushConfigItem(name, data, size);
  }
  bool PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                              size_t size) override {
    Count();
    return ForwardingKeystore::PushConfigItemIfAbsent(name, data, size);
  }
  nivora::Array2D<unsigned char> LoadConfigItem(const std::string& name) override {
    Count();
    return ForwardingKeystore::LoadConfigItem(name);
  }
  bool ConfigItemExists(const std::string& name) override {
    Count();
    return ForwardingKeystore::ConfigItemExists(name);
  }
  void DeleteConfigItem(const std::string& name) override {
    Count();
    ForwardingKeystore::DeleteConfigItem(name);
  }
  bool DeleteConfigItemIf(const std::string& name, const uint8_t* data, size_t size) override {
    Count();
    return ForwardingKeystore::DeleteConfigItemIf(name, data, size);
  }

 private:
  void Count() {
    if (calls++ == die_at) throw Died{};
  }
};

class DeletionBesideTrainingTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { layout::SetDeletionTakeoverSeconds(0); }
  void TearDown() override { layout::SetDeletionTakeoverSeconds(60); }

  // Rows of the index of key `key` with lists up to generation g.
  size_t RowsOfIndex(const std::array<uint8_t, 32>& key, uint64_t g) {
    std::vector<uint64_t> ids = StorageIds(key);
    for (uint64_t k = 1; k <= g; ++k) ids.push_back(ReferenceListId(Derivation(key), name_, k));
    return RowsUnder(ids);
  }
  // Whether the index stands: its name opens under its key and its record
  // is not marked deleted.
  bool Stands() {
    try {
      return !Open()->ReadChangeStamp().deleted;
    } catch (const std::exception&) {
      return false;
    }
  }

  // What a deletion that returned, or died, left: the index whole (which a
  // deletion through a handle then removes), or a name free under another
  // key, and nothing of the index once that creation is done.
  void ExpectTheIndexOrAFreeName(bool returned, uint64_t g) {
    if (returned) {
      EXPECT_FALSE(ConfigItem(".nei")) << "a deletion that returned left the name";
    }
    if (Stands()) {
      EXPECT_FALSE(returned);
      Open()->DeleteIndex(true);
    }
    EXPECT_FALSE(Stands());
    const std::array<uint8_t, 32> old_key = key_;
    key_ = TestIndexKey(9);
    try {
      Create(1, kWidth);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "neither the index nor a free name is left: " << e.what();
      return;
    }
    EXPECT_EQ(RowsOfIndex(old_key, g), 0u) << "rows of the deleted index are left";
    EXPECT_FALSE(ConfigItem(layout::kDeletionMarkerSuffix));
    EXPECT_TRUE(Open()->RetrieveAllEmbeddings().ids.empty());
  }

  // One run: the deleting client dies at its config call `die_at` (or
  // returns, when die_at is past its last); returns its config calls.
  size_t Run(size_t die_at) {
    const bool claim_meanwhile = GetParam();
    name_ = UniqueIndexName();
    key_ = TestIndexKey(5);
    Create(1, kWidth);
    ItemBatch items = MakeBatch(4, kWidth);
    Open()->AddItems(items, {0, 0, 0, 0});
    auto trainer = Open();
    DyingConfigStore config(Store(BackingStoreType::CONFIG));
    const Stores stores = StoresWith(BackingStoreType::CONFIG, &config);
    ExistingIndexConfig open = OpenConfig(stores, name_, key_);
    auto deleter = std::make_unique<Client>(open, logger_);

    uint64_t g = 0;
    nivora_encrypted_index::ChangeStamp seen;
    const auto claim = [&] {
      g = trainer->ClaimGeneration();
      seen = trainer->ReadChangeStamp();
      trainer->BuildGeneration(g, kWidth, 2);
      trainer->AddListEntries(items, {0, 1, 0, 1});
    };
    const auto commit = [&] {
      if (g == 0) claim();
      try {
        trainer->CommitGeneration(g, seen);
      } catch (const std::runtime_error&) {
        // the index is gone: the training fails
      }
    };
    if (!claim_meanwhile) claim();
    // The commit and its store of the name come after the deletion read
    // the record and the name, before it marks the record.
    config.before_push = commit;
    config.die_at = die_at;
    config.calls = 0;
    bool returned = false;
    try {
      deleter->DeleteIndex(true);
      returned = true;
    } catch (const Died&) {
    }
    if (config.before_push) commit();  // it died before: the training goes on

    ExpectTheIndexOrAFreeName(returned, g);
    return config.calls;
  }
};

TEST_P(DeletionBesideTrainingTest, LeavesTheIndexOrAFreeNameAtEveryDeath) {
  const size_t calls = Run(SIZE_MAX);
  for (size_t die_at = 0; die_at < calls; ++die_at) {
    SCOPED_TRACE("died at config call " + std::to_string(die_at));
    Run(die_at);
  }
}

// The training commits before the deletion reads the record it marks, and
// stores the name only after the deletion's last read of it, before the
// record is marked (the deletion runs in a thread of its own, held right
// before it marks the record): the training finds the deletion's marker
// and brings it to the name. The deletion then returns, or dies at its
// first config call once it has marked the record.
using LateNameTest = DeletionBesideTrainingTest;

TEST_P(LateNameTest, TheTrainingBringsTheMarkerToTheName) {
  const bool dies_once_marked = GetParam();
  Create(1, kWidth);
  ItemBatch items = MakeBatch(4, kWidth);
  Open()->AddItems(items, {0, 0, 0, 0});

  Stores deleter_stores(nivora::Location::THREADSAFEMEMORY);
  HookedRecordStore deleter_index(Store(BackingStoreType::INDEX),
                                  nivora::Location::THREADSAFEMEMORY);
  DyingConfigStore deleter_config(Store(BackingStoreType::CONFIG));
  for (int t = 0; t < 6; ++t) {
    const auto kind = static_cast<BackingStoreType>(t);
    deleter_stores.Replace(kind, &Store(kind));
  }
  deleter_stores.Replace(BackingStoreType::INDEX, &deleter_index);
  deleter_stores.Replace(BackingStoreType::CONFIG, &deleter_config);
  ExistingIndexConfig deleter_open = OpenConfig(deleter_stores, name_, key_);
  auto deleter = std::make_unique<Client>(deleter_open, logger_);

  DyingConfigStore trainer_config(Store(BackingStoreType::CONFIG));
  trainer_config.pushed = ".nei";
  ExistingIndexConfig trainer_open =
      OpenConfig(StoresWith(BackingStoreType::CONFIG, &trainer_config), name_, key_);
  auto trainer = std::make_unique<Client>(trainer_open, logger_);
  const uint64_t g = trainer->ClaimGeneration();
  const auto seen = trainer->ReadChangeStamp();
  trainer->BuildGeneration(g, kWidth, 2);
  trainer->AddListEntries(items, {0, 1, 0, 1});

  std::mutex mutex;
  std::condition_variable changed;
  bool at_mark = false;
  bool go_on = false;
  bool returned = false;
  deleter_index.before_next_record_push = [&] {
    std::unique_lock lock(mutex);
    at_mark = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; }));
    if (dies_once_marked) deleter_config.die_at = deleter_config.calls;
  };
  std::thread deletion;
  trainer_config.before_push = [&] {
    deletion = std::thread([&] {
      try {
        deleter->DeleteIndex(true);
        returned = true;
      } catch (const Died&) {
      }
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return at_mark; }));
  };
  EXPECT_TRUE(trainer->CommitGeneration(g, seen));
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  ASSERT_TRUE(deletion.joinable());
  deletion.join();
  EXPECT_EQ(returned, !dies_once_marked);
  ExpectTheIndexOrAFreeName(returned, g);
}

INSTANTIATE_TEST_SUITE_P(Ends, LateNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("DiesOnceMarked")
                                             : std::string("Returns");
                         });

INSTANTIATE_TEST_SUITE_P(Claims, DeletionBesideTrainingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ClaimedMeanwhile")
                                             : std::string("ClaimedBefore");
                         });

}  // namespace
}  // namespace nivora_test
