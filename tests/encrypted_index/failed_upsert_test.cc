// An upsert that a store fails part-way: whichever store call fails, and
// whether it fails before reaching the store or after storing (a lost
// reply), every item of the batch is afterwards wholly its earlier version
// or wholly the new one, alike to get, list_ids and queries; a retry then
// stores the new version.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "item_versions.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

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

class FailedUpsertTest : public EngineTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Item `id` as a client of its own finds it, told apart as "old" or "new".
  Sighting Seen(const std::string& id, bool new_contents) {
    return Look(*Open(), id, Hash(id),
                {{"old", OldVersion(id)}, {"new", NewVersion(id, new_contents)}});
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

    CallPlan plan;
    PlannedStores failing(stores_, plan);
    ExistingIndexConfig config = OpenConfig(failing.stores(), name_, key_);
    Client writer(config, logger_);
    std::vector<Version> upsert;
    for (const std::string& id : ids) upsert.push_back(NewVersion(id, scenario.new_contents));
    ItemBatch batch = BatchOf(ids, upsert, scenario.new_contents);
    plan.calls = 0;
    plan.at = fail_at;
    plan.after = scenario.after_storing;
    plan.action = [] { throw std::runtime_error("injected store failure"); };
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
      const Sighting seen = Seen(id, scenario.new_contents);
      if (id == "a") outcomes.insert(seen.got);
      // A failure the engine retried (the counter map's) completes it.
      const std::string earlier = id == "c" ? "absent" : "old";
      EXPECT_TRUE(seen.got == "new" || (failed && seen.got == earlier)) << seen.got;
      ExpectWhole(seen, seen.got,
                  {{"old", OldVersion(id)}, {"new", NewVersion(id, scenario.new_contents)}});
    }
    plan.at = SIZE_MAX;
    writer.AddItems(batch, {1, 1, 1});
    for (const std::string& id : ids) {
      SCOPED_TRACE("item " + id + " written again");
      ExpectWhole(Seen(id, scenario.new_contents), "new",
                  {{"new", NewVersion(id, scenario.new_contents)}});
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
