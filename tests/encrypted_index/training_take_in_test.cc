// A training's take-in rounds (its step 3) beside writes that did not end
// logged, each with its own test: whatever the training read, once it has
// taken in what the log names since, it holds each item as the stores do.
// - A write taken back after it made its items current, whichever store
//   call of the upsert fails (before reaching the store, or after storing:
//   a lost reply, its log entry's too): a training that kept the taken-back
//   version would commit lists leading to records the undo removed.
// - A write killed after making its version current over a logged one: a
//   round that read only the logged version would take the item as gone.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/test_points.h"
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

// What a dying writer throws at "change-written": no std::exception, so no
// handler of the engine runs, as none would in a killed process.
struct Died {};

void DieAtChangeWritten(const char* point) {
  if (std::string(point) == "change-written") throw Died{};
}

// A write of n0 is logged while a training runs, and the training reads
// it; another process's write of n0 then makes its own version current and
// dies before logging it. The training's next round reads what the log
// names (the logged write's version, replaced since): n0 is live, as the
// killed write's version, and must not be taken as removed.
TEST_F(EngineTest, ATrainingRoundKeepsAnItemAKilledWriteMadeCurrent) {
  Create(2, kWidth);
  auto trainer = Open();
  ItemBatch stored = BatchOf({"a", "b"}, {Stored(1), Stored(2)}, false);
  trainer->AddItems(stored, {0, 1});
  const ChangeStamp seen = trainer->ReadChangeStamp();
  ItemBatch logged = BatchOf({"n0"}, {Stored(11)}, false);
  Open()->AddItems(logged, {0});
  Digests digests;
  std::vector<uint64_t> removed;
  trainer->RetrieveChangedItems(digests, removed);
  ASSERT_EQ(digests.count(Hash("n0")), 1u);

  ItemBatch killed = BatchOf({"n0"}, {Stored(12)}, false);
  nivora::internal::SetTestPointHandler(DieAtChangeWritten);
  EXPECT_THROW(Open()->AddItems(killed, {1}), Died);
  nivora::internal::SetTestPointHandler(nullptr);

  ASSERT_FALSE(trainer->ReadChangeStamp() == seen);
  const auto named = trainer->ItemsChangedSince(seen);
  ASSERT_TRUE(named.has_value());
  const ItemBatch& round = trainer->RetrieveChangedItems(digests, removed, &*named);
  EXPECT_TRUE(removed.empty());
  ASSERT_EQ(round.ids, std::vector<std::string>{"n0"});
  const std::vector<uint8_t> payload(round.payload_view().row(0),
                                     round.payload_view().row(0) + kWidth);
  EXPECT_EQ(payload, Stored(12).payload);
  Client::ReleaseAllEmbeddings();
}

}  // namespace
}  // namespace nivora_test
