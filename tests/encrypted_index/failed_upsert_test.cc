// An upsert that a store fails part-way: whichever store call fails, and
// whether it fails before reaching the store or after storing (a lost
// reply), every item of the batch is afterwards wholly its earlier version
// when the call raised, and wholly the new one when it returned, alike to
// get, list_ids and queries, also when the batch is written in several
// slices; a retry then stores the new version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/test_points.h"
#include "item_versions.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;

// Items a and b are stored in list 0 (a with contents, b without); the
// upsert moves them to list 1 with new payloads and metadata, with or
// without contents, and adds c; in one slice, or in two ({a, b}, {c}).
struct Scenario {
  bool new_contents;
  bool after_storing;
  size_t slice_size = 0;  // 0: the standard size
};

// Lowers the items a write stores per slice while in scope.
class SliceSizeScope {
 public:
  explicit SliceSizeScope(size_t items) { nivora::internal::SetTestSliceSize(items); }
  ~SliceSizeScope() { nivora::internal::SetTestSliceSize(0); }
  SliceSizeScope(const SliceSizeScope&) = delete;
  SliceSizeScope& operator=(const SliceSizeScope&) = delete;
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
  const SliceSizeScope slices(scenario.slice_size);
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
      // A failure the engine retried (the counter map's) completes it; one
      // it raised takes back every slice, those written whole before too.
      const std::string earlier = id == "c" ? "absent" : "old";
      EXPECT_EQ(seen.got, failed ? earlier : "new");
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

// Fails the second VECTORS write it forwards: the second slice of an upsert.
class SecondRowWriteFails : public ForwardingKeystore {
 public:
  explicit SecondRowWriteFails(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    if (++row_writes_ == 2) throw std::runtime_error("injected store failure");
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
  }

 private:
  size_t row_writes_ = 0;
};

// A slice written whole before a later one fails is taken back with it: the
// stores hold one version of each item after the failed call, also once the
// batch is written again.
TEST_F(EngineTest, AFailedLaterSliceLeavesOneVersionPerItem) {
  const size_t n = 10001;  // two slices
  Create(2, kWidth);
  ItemBatch batch = MakeBatch(n, kWidth, "item-", 0, /*with_metadata=*/true);
  Open()->AddItems(batch, std::vector<uint32_t>(n, 0));

  SecondRowWriteFails failing(Store(BackingStoreType::VECTORS));
  const Stores stores = StoresWith(BackingStoreType::VECTORS, &failing);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client writer(config, logger_);
  EXPECT_THROW(writer.AddItems(batch, std::vector<uint32_t>(n, 1)), std::runtime_error);
  const auto versions_stored = [&] {
    return std::make_pair(Store(BackingStoreType::METADATA).GetAllKeys(index_id()).size(),
                          Store(BackingStoreType::VECTORS).GetAllKeys(index_id()).size());
  };
  EXPECT_EQ(versions_stored(), std::make_pair(n, n)) << "after the failed call";
  Open()->AddItems(batch, std::vector<uint32_t>(n, 1));
  EXPECT_EQ(versions_stored(), std::make_pair(n, n)) << "once written again";
}

// Stores the rows it is given, then fails as a lost reply would; and
// fails every delete, so that the rows cannot be taken back.
class RowsStuck : public ForwardingKeystore {
 public:
  explicit RowsStuck(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
    throw std::runtime_error("injected store failure");
  }
  void BatchDeleteItemsImpl(const uint64_t&, const std::vector<uint64_t>&) override {
    throw std::runtime_error("injected delete failure");
  }
};

// A slice that fails and cannot be put back says so: the store's error
// alone would tell the caller that nothing of the call is left.
TEST_F(EngineTest, AFailedWriteThatCannotBePutBackSaysSo) {
  Create(2, kWidth);
  RowsStuck vectors(Store(BackingStoreType::VECTORS));
  const Stores stores = StoresWith(BackingStoreType::VECTORS, &vectors);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client writer(config, logger_);
  ItemBatch batch = BatchOf({"a"}, {NewVersion("a", false)}, false);
  EXPECT_THAT([&] { writer.AddItems(batch, {1}); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StartsWith("injected store failure; the change could not be undone")));
}

// Refuses every compare-and-set of the change record: no change is logged.
class RecordPushesRefused : public ForwardingKeystore {
 public:
  explicit RecordPushesRefused(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    if (map_key == layout::kChangeStampKey) return false;
    return ForwardingKeystore::CompareAndSetMapImpl(index, map_key, data, size, version_key,
                                                    expected_version, expected_map);
  }
};

// A write that cannot be logged would stay unseen by every client whose
// caches are current: the call raises, and leaves every item as before.
TEST_F(EngineTest, AWriteThatCannotBeLoggedRaisesAndLeavesTheIndexAsBefore) {
  Create(2, kWidth);
  ItemBatch old = BatchOf({"a", "b"}, {OldVersion("a"), OldVersion("b")}, true);
  Open()->AddItems(old, {0, 0});
  const size_t records_before = Store(BackingStoreType::METADATA).GetAllKeys(index_id()).size();

  RecordPushesRefused refusing(Store(BackingStoreType::INDEX));
  const Stores stores = StoresWith(BackingStoreType::INDEX, &refusing);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client writer(config, logger_);
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<Version> upsert;
  for (const std::string& id : ids) upsert.push_back(NewVersion(id, true));
  ItemBatch batch = BatchOf(ids, upsert, true);
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"upsert", [&] { writer.AddItems(batch, {1, 1, 1}); }},
      {"delete", [&] { writer.RemoveItems({"a", "c"}); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    EXPECT_THAT(write, ::testing::ThrowsMessage<std::runtime_error>(
                           "Failed to advance the change stamp in 100 retries."));
    for (const std::string& id : ids) {
      SCOPED_TRACE("item " + id);
      const NamedVersions versions = {{"old", OldVersion(id)}, {"new", NewVersion(id, true)}};
      ExpectWhole(Look(*Open(), id, Hash(id), versions), id == "c" ? "absent" : "old", versions);
    }
    EXPECT_EQ(Store(BackingStoreType::METADATA).GetAllKeys(index_id()).size(), records_before);
  }
}

// Fails every METADATA delete: the last step of a write's removal of its
// own versions of items another write overtook.
class ClaimRemovalsFail : public ForwardingKeystore {
 public:
  explicit ClaimRemovalsFail(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  void BatchDeleteItemsImpl(const uint64_t&, const std::vector<uint64_t>&) override {
    throw std::runtime_error("injected store failure");
  }
};

// The test point handler is one function for the process.
std::function<void()>& AtTokensWritten() {
  static std::function<void()> action;
  return action;
}

void RunAtTokensWritten(const char* point) {
  if (std::string(point) != "item-tokens-written") return;
  // Once: the other client's own write reaches the point too.
  if (const std::function<void()> action = std::exchange(AtTokensWritten(), nullptr)) action();
}

// An id given twice: the write drops its own version of b's earlier place,
// and that removal fails. The call raises, so a, which it had made current,
// is as before too.
TEST_F(EngineTest, AFailedRemovalOfADroppedVersionTakesTheWholeWriteBack) {
  Create(2, kWidth);
  ItemBatch old = BatchOf({"a", "b"}, {OldVersion("a"), OldVersion("b")}, true);
  Open()->AddItems(old, {0, 0});
  ClaimRemovalsFail metadata(Store(BackingStoreType::METADATA));
  const Stores stores = StoresWith(BackingStoreType::METADATA, &metadata);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client writer(config, logger_);
  const Version first_b = {ExpectedPayload(21, kWidth), "{\"v\":\"first b\"}", {}, 1};
  ItemBatch batch = BatchOf({"a", "b", "b"},
                            {NewVersion("a", false), first_b, NewVersion("b", false)}, false);
  EXPECT_THROW(writer.AddItems(batch, {1, 1, 1}), std::runtime_error);
  const NamedVersions a = {{"old", OldVersion("a")}, {"new", NewVersion("a", false)}};
  ExpectWhole(Look(*Open(), "a", Hash("a"), a), "old", a);
  const NamedVersions b = {
      {"old", OldVersion("b")}, {"first", first_b}, {"new", NewVersion("b", false)}};
  ExpectWhole(Look(*Open(), "b", Hash("b"), b), "old", b);
}

// Another client's write of b is made current after this write read b's
// location record: this write replaces it (it is the later one), whole,
// and once it is logged no record of the versions it replaced is left.
TEST_F(EngineTest, AWriteThatFindsAnotherWriteOfAnItemCurrentReplacesIt) {
  Create(2, kWidth);
  ItemBatch old = BatchOf({"a", "b"}, {OldVersion("a"), OldVersion("b")}, true);
  Open()->AddItems(old, {0, 0});
  const Version other = {ExpectedPayload(21, kWidth), "{\"v\":\"other b\"}", {}, 0};
  ItemBatch overtaking = BatchOf({"b"}, {other}, false);
  AtTokensWritten() = [&] { Open()->AddItems(overtaking, {0}); };
  nivora::internal::SetTestPointHandler(RunAtTokensWritten);
  auto writer = Open();
  ItemBatch batch =
      BatchOf({"a", "b"}, {NewVersion("a", false), NewVersion("b", false)}, false);
  writer->AddItems(batch, {1, 1});
  nivora::internal::SetTestPointHandler(nullptr);
  EXPECT_EQ(AtTokensWritten(), nullptr) << "the other write never ran";
  AtTokensWritten() = nullptr;
  const NamedVersions a = {{"old", OldVersion("a")}, {"new", NewVersion("a", false)}};
  ExpectWhole(Look(*Open(), "a", Hash("a"), a), "new", a);
  const NamedVersions b = {
      {"old", OldVersion("b")}, {"other", other}, {"new", NewVersion("b", false)}};
  ExpectWhole(Look(*Open(), "b", Hash("b"), b), "new", b);
  EXPECT_EQ(Store(BackingStoreType::METADATA).GetAllKeys(index_id()).size(), 2u)
      << "records of a replaced version";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedUpsertTest,
    ::testing::Values(Scenario{true, false}, Scenario{true, true}, Scenario{false, false},
                      Scenario{false, true}, Scenario{true, false, 2}, Scenario{false, true, 2}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
      return std::string(info.param.new_contents ? "NewContents" : "NoNewContents") +
             (info.param.after_storing ? "_FailsAfterStoring" : "_FailsBeforeStoring") +
             (info.param.slice_size != 0 ? "_TwoSlices" : "");
    });

}  // namespace
}  // namespace nivora_test
