// A write that straddles the deletion of its index and the creation of
// another under the same name and key, by other clients: the call fails
// with the deletion's message and takes back only what it stored itself.
// The index created anew keeps every write acknowledged to its clients
// whole (an item of the same id too), and the positions it handed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hooked_record_store.h"
#include "ingest_fixture.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

using ::testing::UnorderedElementsAre;

constexpr size_t kWidth = 4;
constexpr int32_t kLists = 2;

// Where, in the stale client's upsert, the others delete and create.
struct Moment {
  const char* name;
  uint64_t hooked_map;  // the map push the others act before
};

class DeletedMeanwhileTest : public EngineTest, public ::testing::WithParamInterface<Moment> {
 protected:
  // The ids a query of every list finds, one per token found.
  std::vector<std::string> FoundIds(Client& reader) {
    std::vector<uint32_t> lists = {0, 1};
    RetrieveNeighborsResult result;
    reader.RetrieveNeighbors(lists, result);
    std::vector<uint64_t> hashes;
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      if (result.row_present[r]) hashes.push_back(result.matching_ids[r]);
    }
    std::vector<std::string> ids;
    reader.RetrieveItemIDs(hashes, ids);
    return ids;
  }
};

TEST_P(DeletedMeanwhileTest, TheStaleWriteFailsAndTakesBackOnlyItsOwn) {
  Create(kLists, kWidth);
  HookedRecordStore hooked(Store(BackingStoreType::INDEX), nivora::Location::THREADSAFEMEMORY);
  const Stores stale_stores = StoresWith(BackingStoreType::INDEX, &hooked);
  ExistingIndexConfig config = OpenConfig(stale_stores, name_, key_);
  Client stale(config, logger_);
  stale.ReadChangeStamp();  // as every operation of the Index API begins

  // The others: delete, create anew, and write "shared" and "new-0".
  ItemBatch acknowledged = MakeBatch(1, kWidth, "new-", 0, true);
  acknowledged.ids.push_back("shared");
  acknowledged.metadata.push_back("{\"by\":\"new\"}");
  {
    nivora::Array2D<uint8_t> payload(2, kWidth);
    for (size_t j = 0; j < kWidth; ++j) {
      payload.row(0)[j] = PayloadByte(0, j);
      payload.row(1)[j] = PayloadByte(50, j);
    }
    acknowledged.payload = payload;
  }
  hooked.hooked_map = GetParam().hooked_map;
  hooked.before_next_record_push = [&] {
    Open()->DeleteIndex(true);
    Create(kLists, kWidth);
    Open()->AddItems(acknowledged, {0, 1});
  };

  ItemBatch batch = MakeBatch(2, kWidth, "stale-", 10, true, true);
  batch.ids[1] = "shared";
  try {
    stale.AddItems(batch, {0, 1});
    ADD_FAILURE() << "the stale write returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index " + name_ +
                                         " was deleted while this change was being written; the "
                                         "change was undone.");
  }
  EXPECT_FALSE(hooked.before_next_record_push) << "the others never acted";

  // The new index holds its own two items, whole, alike to get, list_ids
  // and queries.
  auto reader = Open();
  EXPECT_THAT(reader->RetrieveAllEmbeddings().ids, UnorderedElementsAre("new-0", "shared"));
  EXPECT_THAT(FoundIds(*reader), UnorderedElementsAre("new-0", "shared"));
  const auto items = reader->RetrieveItems({"shared", "stale-10"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, ExpectedPayload(50, kWidth));
  EXPECT_EQ(items[0].metadata, "{\"by\":\"new\"}");
  // Its positions stand: the next item takes a position of its own.
  ItemBatch next = MakeBatch(2, kWidth, "next-");
  reader->AddItems(next, {0, 1});
  EXPECT_THAT(FoundIds(*Open()), UnorderedElementsAre("new-0", "shared", "next-0", "next-1"));
}

// Fails every delete it forwards once `failing` is set.
class DeletesFail : public ForwardingKeystore {
 public:
  explicit DeletesFail(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    if (failing) throw std::runtime_error("injected store failure");
    ForwardingKeystore::BatchDeleteItemsImpl(index, keys);
  }
  bool failing = false;
};

// A write that meets a deleted index and cannot take back what it wrote
// says so: "undone" would tell the caller that nothing of it is left.
TEST_F(EngineTest, AnUndoThatFailsIsNeverReportedAsDone) {
  Create(kLists, kWidth);
  HookedRecordStore hooked(Store(BackingStoreType::INDEX), nivora::Location::THREADSAFEMEMORY);
  DeletesFail vectors(Store(BackingStoreType::VECTORS));
  Stores stale_stores = StoresWith(BackingStoreType::INDEX, &hooked);
  stale_stores.Replace(BackingStoreType::VECTORS, &vectors);
  ExistingIndexConfig config = OpenConfig(stale_stores, name_, key_);
  Client stale(config, logger_);
  hooked.before_next_record_push = [&] {
    Open()->DeleteIndex(true);
    vectors.failing = true;
  };
  ItemBatch batch = MakeBatch(2, kWidth, "stale-", 0, true);
  try {
    stale.AddItems(batch, {0, 1});
    ADD_FAILURE() << "the stale write returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(
                              "Index " + name_ +
                              " was deleted while this change was being written; the change "
                              "could not be undone"));
  }
}

// A write that another client's deletion overtakes at any store call fails
// with the deletion's message, whichever of its steps meets the deleted
// index first (a read of rows the deletion removed fails on terms of its
// own, which would hide what happened); a write logged before the deletion
// returns.
TEST_F(EngineTest, AWriteOvertakenByADeletionAtAnyStoreCallSaysSo) {
  struct Write {
    const char* name;
    std::function<void(Client&)> run;
  };
  const Write writes[] = {
      {"upsert", [](Client& client) {
         ItemBatch batch = MakeBatch(2, kWidth, "item-", 1, true);  // item-1 again, item-2 new
         client.AddItems(batch, {1, 0});
       }},
      {"delete", [](Client& client) { client.RemoveItems({"item-0"}); }},
  };
  for (const Write& write : writes) {
    for (size_t at = 0;; ++at) {
      SCOPED_TRACE(std::string(write.name) + ", deleted before call " + std::to_string(at));
      name_ = UniqueIndexName();
      Create(kLists, kWidth);
      ItemBatch stored = MakeBatch(2, kWidth, "item-", 0, true);
      Open()->AddItems(stored, {0, 1});
      CallPlan plan;
      PlannedStores planned(stores_, plan);
      ExistingIndexConfig config = OpenConfig(planned.stores(), name_, key_);
      Client writer(config, logger_);
      const uint64_t version = writer.ReadChangeStamp().version;
      bool logged_first = false;
      plan.action = [&] {
        logged_first = Open()->ReadChangeStamp().version != version;
        Open()->DeleteIndex(true);
      };
      plan.calls = 0;
      plan.at = at;
      std::string error = "returned";
      try {
        write.run(writer);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!plan.fired) break;
      EXPECT_EQ(error, logged_first ? "returned"
                                    : "Index " + name_ +
                                          " was deleted while this change was being written; "
                                          "the change was undone.");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, DeletedMeanwhileTest,
    ::testing::Values(Moment{"BeforeItsPositions", layout::kCounterMapKey},
                      Moment{"BeforeItIsLogged", layout::kChangeStampKey}),
    [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivora_test
