// An upsert that read the change record before another client deleted the
// index stores its rows after the deletion has finished, looked for such
// rows for the last time and gone; then its process is killed (every later
// store call fails) before it learns of the deletion. Those rows must not
// stay for good: the next creation of the name, under any key, removes
// them, once the writer can no longer be storing; before that it says the
// name is being deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/encrypted_index.h"
#include "core/test_points.h"
#include "encrypted_index/engine_fixture.h"
#include "encrypted_index/planned_call_store.h"
#include "encrypted_index/writer_lease.h"
#include "telemetry/telemetry_aggregator.h"

namespace nivora_test {
namespace {

using nivora::Array2D;
using nivora::EncryptedIndex;

constexpr size_t kDim = 4;

// The test's action at a test point of the writer's thread (the one
// handler of the process).
std::function<void(const char*)>& Action() {
  static std::function<void(const char*)> action;
  return action;
}

void AtPoint(const char* point) {
  if (Action()) Action()(point);
}

// A METADATA store that runs a hook once, right before its next
// compare-and-set of items (a write's claim of its versions).
class ClaimHookStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_claim;

  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    if (before_next_claim) std::exchange(before_next_claim, nullptr)();
    return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
  }
};

// The takeover time for one scope.
class ScopedTakeover {
 public:
  explicit ScopedTakeover(uint64_t seconds) : before_(layout::DeletionTakeoverSeconds()) {
    layout::SetDeletionTakeoverSeconds(seconds);
  }
  ~ScopedTakeover() { layout::SetDeletionTakeoverSeconds(before_); }
  ScopedTakeover(const ScopedTakeover&) = delete;
  ScopedTakeover& operator=(const ScopedTakeover&) = delete;

 private:
  uint64_t before_;
};

class OvertakenUpsertTest : public ::testing::Test {
 protected:
  void SetUp() override { nivora::internal::SetTestPointHandler(AtPoint); }
  void TearDown() override {
    nivora::internal::SetTestPointHandler(nullptr);
    Action() = nullptr;
  }

  std::unique_ptr<EncryptedIndex> Create(const std::array<uint8_t, 32>& key) {
    NewIndexConfig engine = NewConfig(stores_, name_, key, 1, 4 * kDim);
    return std::make_unique<EncryptedIndex>(name_, key, nivora::IndexIVFFlat(kDim), engine,
                                            &TestLogger(), telemetry_);
  }
  std::unique_ptr<EncryptedIndex> Open(const Stores& stores) {
    ExistingIndexConfig engine = OpenConfig(stores, name_, key_);
    return std::make_unique<EncryptedIndex>(name_, key_, engine, &TestLogger(), telemetry_);
  }
  // What a creation under `key` says; empty when it created the index.
  std::string CreationError(const std::array<uint8_t, 32>& key) {
    try {
      Create(key);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static void Upsert(EncryptedIndex& index, const std::string& stem, size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(stem + std::to_string(i));
    Array2D<float> vectors(count, kDim);
    for (size_t i = 0; i < count * kDim; ++i) vectors.data[i] = 0.5f * static_cast<float>(i);
    index.Upsert(ids, vectors, std::vector<std::vector<uint8_t>>(count), {});
  }
  // The id the index of name_ stored under `key` now keeps its items under.
  uint64_t IndexId(const std::array<uint8_t, 32>& key) {
    return ReferenceIndexId(derivations_.Of(stores_[BackingStoreType::CONFIG], name_, key), name_);
  }
  // Item rows under `index_id` (a new index holds none until it is written
  // to).
  size_t ItemRows(uint64_t index_id) {
    size_t rows = 0;
    for (BackingStoreType t : {BackingStoreType::VECTORS, BackingStoreType::METADATA,
                               BackingStoreType::ID, BackingStoreType::CONTENTS}) {
      rows += stores_[t].GetAllKeys(index_id).size();
    }
    return rows;
  }
  size_t LeaseRows() {
    return stores_[BackingStoreType::INDEX].GetAllKeys(layout::WriterLeaseId(name_)).size();
  }
  bool Marker() {
    return stores_[BackingStoreType::CONFIG].ConfigItemExists(name_ + layout::kDeletionMarkerSuffix);
  }

  Stores stores_{nivora::Location::THREADSAFEMEMORY};
  std::shared_ptr<nivora::internal::TelemetryAggregator> telemetry_ =
      std::make_shared<nivora::internal::TelemetryAggregator>("",
                                                               nivora::internal::TelemetryOptions{});
  std::string name_;
  std::array<uint8_t, 32> key_ = TestIndexKey(7);
  SeenDerivations derivations_;
};

TEST_F(OvertakenUpsertTest, WhatAKilledWriterStoredAfterTheDeletionGoesWithTheNextCreation) {
  struct Case {
    const char* creation;
    std::array<uint8_t, 32> key;
  };
  const Case cases[] = {{"under another key", TestIndexKey(8)}, {"under the same key", key_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creation);
    name_ = UniqueIndexName();
    Upsert(*Create(key_), "old-", 3);
    const uint64_t old_index = IndexId(key_);
    Stores hooked(nivora::Location::THREADSAFEMEMORY);
    ClaimHookStore claims(stores_[BackingStoreType::METADATA], nivora::Location::THREADSAFEMEMORY);
    hooked.Replace(BackingStoreType::METADATA, &claims);
    CallPlan plan;
    PlannedStores planned(hooked, plan);
    std::unique_ptr<EncryptedIndex> writer = Open(planned.stores());

    // The writer has read the record and counted its items in: the
    // deletion runs to its end before the writer stores their rows. Once
    // written, the writer dies: every store call of its own fails.
    bool deleted = false;
    claims.before_next_claim = [&] {
      deleted = true;
      Open(stores_)->DeleteIndex();
      EXPECT_EQ(ItemRows(old_index), 0u) << "the deletion left rows";
    };
    Action() = [&](const char* point) {
      if (std::string(point) == "change-written" && deleted) {
        Action() = nullptr;
        plan.action = [&] {
          plan.at = plan.calls;
          throw std::runtime_error("killed");
        };
        plan.at = plan.calls;
      }
    };
    EXPECT_THROW(Upsert(*writer, "late-", 20), std::exception);
    Action() = nullptr;
    ASSERT_TRUE(deleted);
    ASSERT_GT(ItemRows(old_index), 0u) << "the write stored nothing after the deletion";

    // While the writer might still be storing, the name is being deleted.
    std::string said = CreationError(c.key);
    EXPECT_THAT(said, ::testing::HasSubstr("is being deleted"));
    EXPECT_GT(ItemRows(old_index), 0u);

    // Once it cannot be (its lease has expired), a creation removes it all.
    const ScopedTakeover takeover(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!said.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      said = CreationError(c.key);
    }
    ASSERT_EQ(said, "");
    EXPECT_EQ(ItemRows(old_index), 0u) << "the killed write's rows are left";
    EXPECT_EQ(LeaseRows(), 0u);
    EXPECT_FALSE(Marker());
    if (c.key == key_) {
      EXPECT_EQ(Open(stores_)->get_num_vectors(), 0u);
    }
  }
}

}  // namespace
}  // namespace nivora_test
