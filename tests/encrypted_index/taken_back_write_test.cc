// A write taken back after it made its items current, seen by a training
// that read the items (and took in what was logged) in between: whichever
// store call of the upsert fails (before reaching the store, or after
// storing: a lost reply, its log entry's too), once the training has taken
// in what the log names since, it holds each item as the stores do. A
// training that kept the taken-back version would commit lists leading to
// records the undo removed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "item_versions.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

using nivora_encrypted_index::ChangeStamp;
using Digests = Client::ItemDigests;

Version Stored(size_t seed) { return {ExpectedPayload(seed, kWidth), "{}", {}, 0}; }

class TakenBackWriteTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A training's take-in rounds (its step 3) as far as the record moved
  // since `seen`: each round reads again what the log names since. Returns
  // the stamp taken in up to.
  static ChangeStamp TakeIn(Client& trainer, ChangeStamp seen, Digests& digests) {
    std::vector<uint64_t> removed;
    for (ChangeStamp now = trainer.ReadChangeStamp(); !(now == seen);
         now = trainer.ReadChangeStamp()) {
      const auto logged = trainer.ItemsChangedSince(seen);
      trainer.RetrieveChangedItems(digests, removed, logged ? &*logged : nullptr);
      seen = now;
    }
    Client::ReleaseAllEmbeddings();
    return seen;
  }
};

TEST_P(TakenBackWriteTest, ATrainingThatReadAWriteLaterTakenBackReadsItsItemsAgain) {
  const std::vector<std::string> ids = {"n0", "n1"};
  for (size_t fail_at = 0;; ++fail_at) {
    SCOPED_TRACE("failing call " + std::to_string(fail_at));
    name_ = UniqueIndexName();
    Create(2, kWidth);
    {
      auto first = Open();
      ItemBatch stored = BatchOf({"a", "b"}, {Stored(1), Stored(2)}, false);
      first->AddItems(stored, {0, 1});
    }
    auto trainer = Open();
    ChangeStamp seen = trainer->ReadChangeStamp();  // the training's first read of the record

    CallPlan plan;
    PlannedStores failing(stores_, plan);
    ExistingIndexConfig config = OpenConfig(failing.stores(), name_, key_);
    Client writer(config, logger_);
    ItemBatch batch = BatchOf(ids, {Stored(11), Stored(12)}, false);
    Digests digests;
    plan.calls = 0;
    plan.at = fail_at;
    plan.after = GetParam();
    plan.action = [&] {
      // The training reads every item here and takes in what is logged by
      // then (the write's own entry, when this call stored it), then the
      // call fails.
      std::vector<uint64_t> removed;
      trainer->RetrieveChangedItems(digests, removed);
      seen = TakeIn(*trainer, seen, digests);
      throw std::runtime_error("injected store failure");
    };
    bool failed = false;
    try {
      writer.AddItems(batch, {0, 1});
    } catch (const std::runtime_error&) {
      failed = true;
    }
    if (!plan.fired) break;  // every call of the upsert has been failed once

    TakeIn(*trainer, seen, digests);
    for (const std::string& id : ids) {
      SCOPED_TRACE("item " + id);
      const bool current = StoredVersion(id) != 0;
      EXPECT_EQ(current, !failed);
      EXPECT_EQ(digests.count(Hash(id)) != 0, current)
          << "the training holds the item as it read it, not as the stores do";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BeforeOrAfterStoring, TakenBackWriteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LostReply" : "NotStored"; });

}  // namespace
}  // namespace nivora_test
