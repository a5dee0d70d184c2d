// An upsert that a store fails part-way: whichever store call fails, and
// whether it fails before reaching the store or after storing (a lost
// reply), every item of the batch is afterwards wholly its earlier version
// or wholly the new one, alike to get, list_ids and queries; a retry then
// stores the new version.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "backing_store/forwarding_keystore.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

// Which store call fails, counted from 0 over the six stores of a client.
struct FaultPlan {
  std::atomic<size_t> calls{0};
  size_t fail_at = SIZE_MAX;
  bool after_storing = false;  // the call reaches the store, then fails
  std::atomic<bool> fired{false};
};

class FailingKeystore : public ForwardingKeystore {
 public:
  FailingKeystore(Keystore& target, FaultPlan& plan)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), plan_(plan) {}

 private:
  // Runs op, failing before or after it when this call is the planned one.
  template <typename Op>
  auto Call(const Op& op) {
    const bool fail = plan_.calls++ == plan_.fail_at;
    if (fail && !plan_.after_storing) Fail();
    if constexpr (std::is_void_v<decltype(op())>) {
      op();
      if (fail) Fail();
    } else {
      auto result = op();
      if (fail) Fail();
      return result;
    }
  }
  void Fail() {
    plan_.fired = true;
    throw std::runtime_error("injected store failure");
  }
  FaultPlan& plan_;

 public:
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Call([&] { ForwardingKeystore::BatchPushItemsImpl(index, keys, values); });
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Call([&] { ForwardingKeystore::BatchPushVariableImpl(index, keys, values); });
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    return Call(
        [&] { return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values); });
  }
  void PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                size_t size) override {
    Call([&] { ForwardingKeystore::PushItem(index, key, data, size); });
  }
  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    return Call([&] {
      return ForwardingKeystore::CompareAndSetMapImpl(index, map_key, data, size, version_key,
                                                      expected_version, expected_map);
    });
  }
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Call([&] { ForwardingKeystore::BatchDeleteItemsImpl(index, keys); });
  }
  void DeleteItem(const uint64_t& index, const uint64_t& key) override {
    Call([&] { ForwardingKeystore::DeleteItem(index, key); });
  }
  nivora::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override {
    return Call([&] { return ForwardingKeystore::GetItem(index, key); });
  }
  VersionedMap GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override {
    return Call([&] { return ForwardingKeystore::GetMapImpl(index, map_key, version_key); });
  }
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    return Call([&] { return ForwardingKeystore::BatchGetItemsImpl(index, keys); });
  }
  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    return Call([&] { return ForwardingKeystore::BatchGetVariableImpl(index, keys); });
  }

};

constexpr size_t kWidth = 4;

// What one version of an item shows: payload, metadata, contents, list.
struct Version {
  std::vector<uint8_t> payload;
  std::string metadata;
  std::vector<uint8_t> contents;
  uint32_t centroid = 0;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Items a and b are stored in list 0 (a with contents, b without); the
// upsert moves them to list 1 with new payloads and metadata, with or
// without contents, and adds c.
struct Scenario {
  bool new_contents;
  bool after_storing;
};

Version OldVersion(const std::string& id) {
  return {ExpectedPayload(id == "a" ? 1 : 2, kWidth), "{\"v\":\"old " + id + "\"}",
          id == "a" ? Bytes("old contents") : std::vector<uint8_t>{}, 0};
}

Version NewVersion(const std::string& id, bool with_contents) {
  const size_t seed = id == "a" ? 11 : id == "b" ? 12 : 13;
  return {ExpectedPayload(seed, kWidth), "{\"v\":\"new " + id + "\"}",
          with_contents ? Bytes("new contents of " + id) : std::vector<uint8_t>{}, 1};
}

ItemBatch BatchOf(const std::vector<std::string>& ids, const std::vector<Version>& versions,
                  bool with_contents) {
  ItemBatch batch;
  nivora::Array2D<uint8_t> payload(ids.size(), kWidth);
  for (size_t i = 0; i < ids.size(); ++i) {
    batch.ids.push_back(ids[i]);
    std::copy(versions[i].payload.begin(), versions[i].payload.end(), payload.row(i));
    batch.metadata.push_back(versions[i].metadata);
    if (with_contents) batch.contents.push_back(versions[i].contents);
  }
  batch.payload = payload;
  return batch;
}

class FailedUpsertTest : public EngineTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // "absent", "old", "new" or "mixed": which version of `id` the payload,
  // metadata and contents seen are. Metadata or contents not seen (null)
  // are not compared.
  static std::string Which(const std::string& id, bool new_contents, bool seen,
                           const std::vector<uint8_t>& payload, const std::string* metadata,
                           const std::vector<uint8_t>* contents) {
    if (!seen) return "absent";
    for (const auto& [name, v] : {std::pair{"old", OldVersion(id)},
                                  std::pair{"new", NewVersion(id, new_contents)}}) {
      if (payload == v.payload && (!metadata || *metadata == v.metadata) &&
          (!contents || *contents == v.contents)) {
        return name;
      }
    }
    return "mixed";
  }

  // The version of `id` as get, list_ids and a query of both lists see it,
  // read by a client of its own straight from the stores.
  std::vector<std::string> Seen(const std::string& id, bool new_contents) {
    auto reader = Open();
    std::vector<std::string> seen;
    const auto items = reader->RetrieveItems({id}, {});
    seen.push_back(Which(id, new_contents, !items.empty(),
                         items.empty() ? std::vector<uint8_t>{} : items[0].vector,
                         items.empty() ? nullptr : &items[0].metadata,
                         items.empty() ? nullptr : &items[0].contents));

    ItemBatch& all = reader->RetrieveAllEmbeddings();
    const auto it = std::find(all.ids.begin(), all.ids.end(), id);
    const size_t row = it - all.ids.begin();
    seen.push_back(it == all.ids.end()
                       ? "absent"
                       : Which(id, new_contents, true,
                               Row(std::get<nivora::Array2D<uint8_t>>(all.payload), row),
                               &all.metadata[row], nullptr));

    std::vector<uint32_t> lists = {0, 1};
    RetrieveNeighborsResult result;
    reader->RetrieveNeighbors(lists, result);
    // A row of an earlier list left behind by a re-upsert carries the
    // current payload: only the list of the version seen is compared.
    std::string in_list[2] = {"absent", "absent"};
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      if (result.matching_ids[r] != Hash(id) || !result.row_present[r]) continue;
      const size_t list = r < result.centroid_to_matching_indices[1] ? 0 : 1;
      in_list[list] = Which(id, new_contents, true, Row(result.payloads, r), nullptr, nullptr);
    }
    seen.push_back(in_list[1] == "absent" ? in_list[0] : in_list[1] == "new" ? "new" : "mixed");
    return seen;
  }

  // The lists (0 or 1) that hold a token of `id`, one entry per token: an
  // item stored is in exactly one list, the one of its version.
  std::vector<uint32_t> ListsHolding(const std::string& id) {
    auto reader = Open();
    std::vector<uint32_t> lists = {0, 1};
    RetrieveNeighborsResult result;
    reader->RetrieveNeighbors(lists, result);
    std::vector<uint32_t> holding;
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      if (result.matching_ids[r] != Hash(id) || !result.row_present[r]) continue;
      holding.push_back(r < result.centroid_to_matching_indices[1] ? 0 : 1);
    }
    return holding;
  }
};

TEST_P(FailedUpsertTest, EveryItemIsWhollyOldOrWhollyNewWhicheverCallFails) {
  const Scenario scenario = GetParam();
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::set<std::string> outcomes;  // of item a, over the whole table
  for (size_t fail_at = 0;; ++fail_at) {
    SCOPED_TRACE("failing call " + std::to_string(fail_at));
    name_ = UniqueIndexName();  // a fresh index in the process-wide stores
    Create(2, kWidth);
    {
      auto writer = Open();
      ItemBatch old = BatchOf({"a", "b"}, {OldVersion("a"), OldVersion("b")}, true);
      writer->AddItems(old, {0, 0});
    }

    FaultPlan plan;
    Stores failing(nivora::Location::THREADSAFEMEMORY);
    std::vector<std::unique_ptr<FailingKeystore>> wrappers;
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      wrappers.push_back(std::make_unique<FailingKeystore>(Store(type), plan));
      failing.Replace(type, wrappers.back().get());
    }
    ExistingIndexConfig config = OpenConfig(failing, name_, key_);
    Client writer(config, logger_);
    std::vector<Version> upsert;
    for (const std::string& id : ids) upsert.push_back(NewVersion(id, scenario.new_contents));
    ItemBatch batch = BatchOf(ids, upsert, scenario.new_contents);
    plan.calls = 0;
    plan.fail_at = fail_at;
    plan.after_storing = scenario.after_storing;
    bool failed = false;
    try {
      writer.AddItems(batch, {1, 1, 1});
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "injected store failure");
      failed = true;
    }
    if (!plan.fired) break;  // every call of the upsert has been failed once

    for (const std::string& id : ids) {
      SCOPED_TRACE("item " + id);
      const std::vector<std::string> seen = Seen(id, scenario.new_contents);
      if (id == "a") outcomes.insert(seen[0]);
      EXPECT_EQ(seen[1], seen[0]) << "list_ids against get";
      EXPECT_EQ(seen[2], seen[0]) << "query against get";
      // A failure the engine retried (the counter map's) completes it.
      const std::string earlier = id == "c" ? "absent" : "old";
      EXPECT_TRUE(seen[0] == "new" || (failed && seen[0] == earlier)) << seen[0];
      // One token, in the list of the version the records hold.
      const std::vector<uint32_t> expected_lists =
          seen[0] == "absent" ? std::vector<uint32_t>{}
                              : std::vector<uint32_t>{seen[0] == "new" ? 1u : 0u};
      EXPECT_EQ(ListsHolding(id), expected_lists) << seen[0];
    }
    plan.fail_at = SIZE_MAX;
    writer.AddItems(batch, {1, 1, 1});
    for (const std::string& id : ids) {
      EXPECT_EQ(Seen(id, scenario.new_contents), std::vector<std::string>(3, "new")) << id;
      EXPECT_EQ(ListsHolding(id), std::vector<uint32_t>{1}) << id;
    }
  }
  // Failures came both before and after the writes that replace items.
  EXPECT_EQ(outcomes, (std::set<std::string>{"new", "old"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedUpsertTest,
    ::testing::Values(Scenario{true, false}, Scenario{true, true}, Scenario{false, false},
                      Scenario{false, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
      return std::string(info.param.new_contents ? "NewContents" : "NoNewContents") +
             (info.param.after_storing ? "_FailsAfterStoring" : "_FailsBeforeStoring");
    });

}  // namespace
}  // namespace nivora_test
