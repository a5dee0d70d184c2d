// Readers meet another client's write of the item they read, at every store
// call of theirs in turn: get and list_ids return the item wholly one
// version (the one before the write or the one after; absent only after a
// delete), and a cached reader's catch-up, patch or refill, leaves its
// caches holding one whole version of it; so does a cached writer's own
// failed write, taken back where a killed write of the item stood.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/test_points.h"
#include "hooked_record_store.h"
#include "item_versions.h"
#include "planned_call_store.h"
#include "thread_gates.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;
const std::string kId = "x";

// The versions of item x: the one stored first, and two later writes.
Version Written(const std::string& by) {
  const size_t seed = by == "old" ? 1 : by == "A" ? 2 : 3;
  return {ExpectedPayload(seed, kWidth), "{\"by\":\"" + by + "\"}", Bytes(by + " contents"), 0};
}

const NamedVersions& Versions() {
  static const NamedVersions versions = {
      {"old", Written("old")}, {"A", Written("A")}, {"B", Written("B")}};
  return versions;
}

void Upsert(Client& client, const std::string& by, const std::string& id = kId) {
  const std::vector<Version> version = {Written(by)};
  ItemBatch batch = BatchOf({id}, version, /*with_contents=*/true);
  client.AddItems(batch, CentroidsOf(version));
}

// A reader's stores: every kind forwarded to the test's data through a
// PlannedCallStore sharing `plan`; with `cached`, they report an external
// location, so that the process's RAM caches attach to them.
class ReaderStores {
 public:
  ReaderStores(Stores& data, CallPlan& plan, bool cached) {
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      planned_.push_back(std::make_unique<PlannedCallStore>(data[type], plan));
      outer_.push_back(std::make_unique<ForwardingKeystore>(
          *planned_.back(),
          cached ? nivora::Location::REDIS : nivora::Location::THREADSAFEMEMORY));
      stores_.Replace(type, outer_.back().get());
    }
  }
  const Stores& stores() const { return stores_; }
  Keystore& operator[](BackingStoreType type) { return *outer_[static_cast<int>(type)]; }

 private:
  Stores stores_{nivora::Location::THREADSAFEMEMORY};
  std::vector<std::unique_ptr<PlannedCallStore>> planned_;
  std::vector<std::unique_ptr<ForwardingKeystore>> outer_;
};

class WholeReadsTest : public CachedEngineTest {
 protected:
  std::unique_ptr<Client> OpenReader(ReaderStores& stores) {
    ExistingIndexConfig config = OpenConfig(stores.stores(), name_, key_);
    return std::make_unique<Client>(config, logger_);
  }
  // What get and list_ids show of item x.
  std::string Got(Client& reader) {
    const auto items = reader.RetrieveItems({kId}, {});
    if (items.empty()) return "absent";
    return Which(Versions(), items[0].vector, &items[0].metadata, &items[0].contents);
  }
  std::string Listed(Client& reader) {
    ItemBatch& all = reader.RetrieveAllEmbeddings();
    const auto it = std::find(all.ids.begin(), all.ids.end(), kId);
    if (it == all.ids.end()) return "absent";
    const size_t row = it - all.ids.begin();
    return Which(Versions(), Row(std::get<nivora::Array2D<uint8_t>>(all.payload), row),
                 &all.metadata[row], nullptr);
  }
  // The version of item x that the RAM caches hold, looked up there alone:
  // its location record, then the VECTORS row, ID and METADATA records of
  // the version that names; "torn" when one of them is missing.
  std::string Cached() {
    const auto read = [&](BackingStoreType kind, uint64_t key) {
      const auto record = Store(kind).GetCache()->GetItem(index_id(), key);
      return std::vector<uint8_t>(record.data, record.data + record.size());
    };
    const layout::Location place = layout::OpenLocations(
        {read(BackingStoreType::INDEX, StoreKey(kId, ".location"))}, {Hash(kId)},
        SubKey(".location"))[0];
    if (!place.live()) return "absent";
    const std::vector<std::vector<uint8_t>> records = {
        read(BackingStoreType::VECTORS, place.version),
        read(BackingStoreType::ID, VersionKey(place.version, ".id")),
        read(BackingStoreType::METADATA, VersionKey(place.version, ".metadata"))};
    for (const auto& record : records) {
      if (record.empty()) return "torn";
    }
    const auto payload = crypto::DecryptItemsVariable({records[0]}, SubKey(".vectors"))[0];
    const auto id = crypto::DecryptItemsVariable({records[1]}, SubKey(".id"))[0];
    const auto metadata = crypto::DecryptItemsVariable({records[2]}, SubKey(".metadata"))[0];
    if (std::string(id.begin(), id.end()) != kId) return "torn";
    const std::string text(metadata.begin(), metadata.end());
    return Which(Versions(), payload, &text, nullptr);
  }
};

enum class Read { kGet, kList };
enum class Other { kUpsert, kDelete };

struct ReadCase {
  Read read;
  bool cached;
  Other other;
};

class ReadMeetsWriteTest : public WholeReadsTest,
                           public ::testing::WithParamInterface<ReadCase> {};

// Item x is stored ("old"); the other client rewrites it ("B") or deletes
// it before or after each store call of the reader's get or list_ids. A
// cached reader shares its caches with the other client (a client of the
// same process), except its payload rows and metadata, which it reads from
// the store: the other client's write then comes in between its reads of
// the shared location and ID records.
TEST_P(ReadMeetsWriteTest, TheItemIsWhollyOneVersionWhereverTheWriteComesIn) {
  const ReadCase c = GetParam();
  const std::string written = c.other == Other::kUpsert ? "B" : "absent";
  std::set<std::string> outcomes;
  for (const bool after : {false, true}) {
    for (size_t at = 0;; ++at) {
      SCOPED_TRACE(std::string("the write comes ") + (after ? "after" : "before") +
                   " call " + std::to_string(at) + " of the reader");
      name_ = UniqueIndexName();
      Upsert(*Create(1, kWidth), "old");
      auto writer = c.cached ? Open() : OpenRaw();
      CallPlan plan;
      ReaderStores stores(raw_, plan, c.cached);
      auto reader = OpenReader(stores);
      if (c.cached) {
        stores[BackingStoreType::VECTORS].DisableCache();
        stores[BackingStoreType::METADATA].DisableCache();
      }
      plan.calls = 0;
      plan.at = at;
      plan.after = after;
      plan.action = [&] {
        if (c.other == Other::kUpsert) {
          Upsert(*writer, "B");
        } else {
          writer->RemoveItems({kId});
        }
      };
      const std::string seen = c.read == Read::kGet ? Got(*reader) : Listed(*reader);
      if (!plan.fired) break;  // the write has come in at every call
      outcomes.insert(seen);
      EXPECT_TRUE(seen == "old" || seen == written) << seen;
    }
  }
  // A cached reader's last read, the check of the location record, is
  // served by the cache: a write after its last store call comes before it.
  const std::set<std::string> expected =
      c.cached ? std::set<std::string>{written} : std::set<std::string>{"old", written};
  EXPECT_EQ(outcomes, expected);
  Client::ReleaseAllEmbeddings();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadMeetsWriteTest,
    ::testing::Values(ReadCase{Read::kGet, false, Other::kUpsert},
                      ReadCase{Read::kGet, false, Other::kDelete},
                      ReadCase{Read::kGet, true, Other::kUpsert},
                      ReadCase{Read::kGet, true, Other::kDelete},
                      ReadCase{Read::kList, false, Other::kUpsert},
                      ReadCase{Read::kList, false, Other::kDelete},
                      ReadCase{Read::kList, true, Other::kUpsert},
                      ReadCase{Read::kList, true, Other::kDelete}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      return std::string(info.param.read == Read::kGet ? "Get" : "ListIds") +
             (info.param.cached ? "_Cached" : "_InProcess") +
             (info.param.other == Other::kUpsert ? "_MeetsUpsert" : "_MeetsDelete");
    });

class CatchUpMeetsWriteTest : public WholeReadsTest,
                              public ::testing::WithParamInterface<bool> {};

// Another process rewrote item x ("A", logged); a cached reader catches up
// with it by a patch (or, its caches dropped, by a refill) while the other
// process rewrites x again ("B") at each store call of the catch-up in
// turn, removing "A" once that is logged. Afterwards the caches hold x
// wholly "A" or "B", and get and list_ids read it so.
TEST_P(CatchUpMeetsWriteTest, TheCachesHoldOneWholeVersionWhereverTheWriteComesIn) {
  const bool refill = GetParam();
  std::set<std::string> outcomes;
  for (const bool after : {false, true}) {
    for (size_t at = 0;; ++at) {
      SCOPED_TRACE(std::string("the write comes ") + (after ? "after" : "before") + " call " +
                   std::to_string(at) + " of the catch-up");
      name_ = UniqueIndexName();
      Upsert(*Create(1, kWidth), "old");
      auto writer = OpenRaw();  // another process: no caches
      CallPlan plan;
      ReaderStores stores(raw_, plan, /*cached=*/true);
      auto reader = OpenReader(stores);
      Upsert(*writer, "A");
      if (refill) {
        for (BackingStoreType kind : {BackingStoreType::INDEX, BackingStoreType::VECTORS,
                                      BackingStoreType::ID, BackingStoreType::METADATA}) {
          stores[kind].ClearCacheForIndex(index_id());
        }
      }
      const auto stamp = reader->ReadChangeStamp();
      plan.calls = 0;
      plan.at = at;
      plan.after = after;
      plan.action = [&] { Upsert(*writer, "B"); };
      reader->SyncCaches(stamp);
      if (!plan.fired) break;  // the write has come in at every call
      const std::string cached = Cached();
      outcomes.insert(cached);
      EXPECT_TRUE(cached == "A" || cached == "B") << cached;
      // That version, or the later one where a read goes to the stores
      // (get reads CONTENTS there, and "A" has none by now).
      for (const std::string& seen : {Got(*reader), Listed(*reader)}) {
        EXPECT_TRUE(seen == cached || seen == "B") << seen;
      }
    }
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"A", "B"}));
  Client::ReleaseAllEmbeddings();
}

INSTANTIATE_TEST_SUITE_P(CatchUps, CatchUpMeetsWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Refill") : "Patch";
                         });

// What a dying writer throws at "change-written": no std::exception, so no
// handler of the engine runs, as none would in a killed process.
struct Died {};

// The test point handler is one function for the process: it runs the
// action set (once) at the first write that reaches "change-written".
std::function<void()>& AtChangeWritten() {
  static std::function<void()> action;
  return action;
}

void RunAtChangeWritten(const char* point) {
  if (std::string(point) != "change-written") return;
  if (const std::function<void()> action = std::exchange(AtChangeWritten(), nullptr)) action();
}

// `by`'s upsert of x, whose process dies once x is that version, before the
// change is logged.
void UpsertAndDie(Client& writer, const std::string& by) {
  AtChangeWritten() = [] { throw Died{}; };
  nivora::internal::SetTestPointHandler(RunAtChangeWritten);
  EXPECT_THROW(Upsert(writer, by), Died);
  nivora::internal::SetTestPointHandler(nullptr);
  AtChangeWritten() = nullptr;
}

// Another process's write of x ("B") is made current and the process dies
// before logging it. A cached writer, whose caches never saw "B", then
// rewrites x ("A"), reading B's location record before it writes; a store
// call of its write fails, at each in turn, and the write is taken back
// (B's record and token put back where it had replaced them) and logged
// all the same. Its caches, caught up, hold x as one whole version, and
// get, list_ids and a query read x that way.
TEST_F(WholeReadsTest, AFailedWriteTakenBackOverAKilledWriteLeavesTheWriterWholeVersions) {
  std::set<std::string> outcomes;
  for (size_t at = 0;; ++at) {
    SCOPED_TRACE("the writer's call " + std::to_string(at) + " fails");
    name_ = UniqueIndexName();
    Upsert(*Create(1, kWidth), "old");
    CallPlan plan;
    ReaderStores stores(raw_, plan, /*cached=*/true);
    auto writer = OpenReader(stores);  // its caches are loaded, with "old"
    UpsertAndDie(*OpenRaw(), "B");  // another process: no caches
    plan.calls = 0;
    plan.at = at;
    plan.action = [] { throw std::runtime_error("injected store failure"); };
    bool failed = false;
    try {
      Upsert(*writer, "A");
    } catch (const std::runtime_error&) {
      failed = true;
    }
    if (!plan.fired) break;  // every call of the write has failed once
    plan.at = SIZE_MAX;
    writer->SyncCaches(writer->ReadChangeStamp());
    const std::string cached = Cached();
    outcomes.insert(cached);
    EXPECT_NE(cached, "torn") << "the writer's caches name a version they do not hold";
    if (failed) {
      EXPECT_TRUE(cached == "old" || cached == "B") << cached;
    }
    const Sighting seen = Look(*writer, kId, Hash(kId), Versions());
    EXPECT_EQ(seen.got, seen.listed) << "get and list_ids";
    EXPECT_EQ(seen.got, seen.queried) << "get and the query";
    Client::ReleaseAllEmbeddings();
  }
  EXPECT_TRUE(outcomes.count("B")) << "no failure came after the write replaced B's record";
}

// Fails every claim of a version key: a write of it fails at its first
// record, and is taken back and logged all the same, naming its items.
class ClaimsFail : public ForwardingKeystore {
 public:
  explicit ClaimsFail(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  std::vector<bool> CompareAndSetItemsImpl(const uint64_t&, const std::vector<uint64_t>&,
                                           const std::vector<std::vector<uint8_t>>&,
                                           const std::vector<std::vector<uint8_t>>&) override {
    throw std::runtime_error("injected store failure");
  }
};

// Another process's write of x ("B") is killed once x is B, before it is
// logged. A cached reader opens the index (its caches empty: it fills them
// whole) before each store call of that write in turn; where it opens after
// B's records are stored and before its token is, its caches count B's
// position without B's token, and keep x "old". A later logged change names
// x (a write of it that fails and is taken back): the reader's catch-up
// rereads x's location record, now naming B, whose records it holds. The
// caches then hold x wholly "B", token too, and get, list_ids and a query
// read it alike.
TEST_F(WholeReadsTest, ACatchUpNamingAKilledWritesItemCopiesItsTokenToo) {
  std::set<std::string> outcomes;
  for (size_t at = 0;; ++at) {
    SCOPED_TRACE("the reader opens before call " + std::to_string(at) + " of the killed write");
    name_ = UniqueIndexName();
    Upsert(*Create(1, kWidth), "old");
    for (BackingStoreType kind : {BackingStoreType::INDEX, BackingStoreType::VECTORS,
                                  BackingStoreType::ID, BackingStoreType::METADATA}) {
      Store(kind).ClearCacheForIndex(index_id());
    }
    CallPlan reader_plan;
    ReaderStores reader_stores(raw_, reader_plan, /*cached=*/true);
    std::unique_ptr<Client> reader;
    CallPlan plan;
    PlannedStores killed_stores(raw_, plan);
    ExistingIndexConfig killed_config = OpenConfig(killed_stores.stores(), name_, key_);
    Client killed(killed_config, logger_);  // another process: no caches
    plan.calls = 0;
    plan.at = at;
    plan.action = [&] { reader = OpenReader(reader_stores); };
    UpsertAndDie(killed, "B");
    if (!plan.fired) break;  // the reader has opened before every call

    ClaimsFail claims(raw_[BackingStoreType::METADATA]);
    Stores failing(nivora::Location::THREADSAFEMEMORY);
    for (int t = 0; t < 6; ++t) {
      const auto kind = static_cast<BackingStoreType>(t);
      failing.Replace(kind, kind == BackingStoreType::METADATA ? &claims : &raw_[kind]);
    }
    ExistingIndexConfig failing_config = OpenConfig(failing, name_, key_);
    Client taken_back(failing_config, logger_);
    EXPECT_THROW(Upsert(taken_back, "A"), std::runtime_error);

    reader->SyncCaches(reader->ReadChangeStamp());
    const std::string cached = Cached();
    outcomes.insert(cached);
    EXPECT_EQ(cached, "B");
    const Sighting seen = Look(*reader, kId, Hash(kId), Versions());
    EXPECT_EQ(seen.got, "B") << "get";
    EXPECT_EQ(seen.listed, "B") << "list_ids";
    EXPECT_EQ(seen.queried, "B") << "query";
    Client::ReleaseAllEmbeddings();
  }
  EXPECT_EQ(outcomes, std::set<std::string>{"B"});
}

// Two clients taking turns, each pausing at one store call of its own: the
// first pauses there until the second reaches its call (or ends), and the
// second then waits until the first has ended. Every wait is bounded.
class Turns {
 public:
  // In the first client's thread, at its chosen call.
  void FirstPauses() {
    SetAndWait(first_paused_, [&] { return second_reached_; }, "the second client never came");
  }
  // In the first client's thread, once it has ended.
  void FirstEnded() {
    const std::lock_guard<std::mutex> lock(mutex_);
    first_ended_ = true;
    changed_.notify_all();
  }
  // Before the second client starts: false when the first ended without
  // reaching its call.
  bool WaitForFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return first_paused_ || first_ended_; })) {
      ADD_FAILURE() << "the first client neither paused nor ended";
    }
    return first_paused_;
  }
  // In the second client, at its chosen call (or after its end): the
  // first goes on to its end.
  void SecondReached() {
    SetAndWait(second_reached_, [&] { return first_ended_; }, "the first client did not end");
  }

 private:
  void SetAndWait(bool& flag, const std::function<bool()>& until, const char* failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    flag = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kWait, until)) ADD_FAILURE() << failure;
  }

  static constexpr std::chrono::seconds kWait{30};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_paused_ = false;
  bool first_ended_ = false;
  bool second_reached_ = false;
};

class RefillMeetsKilledWriteTest : public WholeReadsTest,
                                  public ::testing::WithParamInterface<bool> {};

// A cached reader refills its caches after another process's write of x
// ("A") that is logged as whole (the log does not say which keys it
// wrote), or fills them anew (they were dropped, as when the index is
// opened), while another process writes x ("B") and dies once x is B,
// before it is logged: the write pauses before each of its store calls in
// turn while the refill runs up to each of its calls in turn, then goes
// on. So the refill may read the counter map before or after B's position
// was handed out, list the keys before B's token was stored, and read x's
// location record after B made it current. Afterwards the reader reads x
// one way, by get, list_ids and a query, and its caches hold that version
// whole. Once it has caught up with a later logged change (a write of
// another item), a refilled reader reads x as B: its caches counted B's
// position, or its catch-up brings them past it. (Filled anew, the caches
// know no positions from before the fill: one that counted B's position
// before B stored its token keeps x as it read it.)
TEST_P(RefillMeetsKilledWriteTest, TheReaderReadsTheItemOneWay) {
  const bool refill = GetParam();
  std::set<std::string> outcomes;
  for (size_t write_at = 0;; ++write_at) {
    bool write_paused = false;
    for (size_t read_at = 0;; ++read_at) {
      SCOPED_TRACE("the write pauses before its call " + std::to_string(write_at) +
                   ", the refill before its call " + std::to_string(read_at));
      name_ = UniqueIndexName();
      Upsert(*Create(1, kWidth), "old");
      CallPlan write_plan;
      PlannedStores write_stores(raw_, write_plan);
      ExistingIndexConfig write_config = OpenConfig(write_stores.stores(), name_, key_);
      Client killed(write_config, logger_);  // another process: no caches
      CallPlan plan;
      ReaderStores stores(raw_, plan, /*cached=*/true);
      auto reader = OpenReader(stores);
      if (refill) {
        nivora::internal::SetTestEntryKeyLimit(1);
        Upsert(*OpenRaw(), "A");
        nivora::internal::SetTestEntryKeyLimit(0);
      } else {
        for (BackingStoreType kind : {BackingStoreType::INDEX, BackingStoreType::VECTORS,
                                      BackingStoreType::ID, BackingStoreType::METADATA}) {
          stores[kind].ClearCacheForIndex(index_id());
        }
      }
      const std::string before = refill ? "A" : "old";
      const auto stamp = reader->ReadChangeStamp();
      Turns turns;
      write_plan.calls = 0;
      write_plan.at = write_at;
      write_plan.action = [&] { turns.FirstPauses(); };
      std::thread writer([&] {
        UpsertAndDie(killed, "B");
        turns.FirstEnded();
      });
      write_paused = turns.WaitForFirst();
      plan.calls = 0;
      plan.at = read_at;
      plan.action = [&] { turns.SecondReached(); };
      reader->SyncCaches(stamp);
      const bool read_paused = plan.fired;
      if (!read_paused) turns.SecondReached();
      writer.join();
      plan.at = SIZE_MAX;
      if (!write_paused) break;  // the write has paused before every call
      const std::string cached = Cached();
      outcomes.insert(cached);
      EXPECT_TRUE(cached == before || cached == "B") << cached;
      const Sighting seen = Look(*reader, kId, Hash(kId), Versions());
      EXPECT_EQ(seen.got, cached) << "get";
      EXPECT_EQ(seen.listed, cached) << "list_ids";
      EXPECT_EQ(seen.queried, cached) << "query";
      Upsert(*OpenRaw(), "A", "y");
      reader->SyncCaches(reader->ReadChangeStamp());
      const std::string later = Cached();
      EXPECT_TRUE(later == "B" || (!refill && later == cached))
          << "after a later logged change: " << later;
      const Sighting seen_later = Look(*reader, kId, Hash(kId), Versions());
      EXPECT_EQ(seen_later.got, later) << "get, after a later logged change";
      EXPECT_EQ(seen_later.listed, later) << "list_ids, after a later logged change";
      EXPECT_EQ(seen_later.queried, later) << "query, after a later logged change";
      Client::ReleaseAllEmbeddings();
      if (!read_paused) break;  // the write has come in at every call
    }
    if (!write_paused) break;
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{refill ? "A" : "old", "B"}));
}

INSTANTIATE_TEST_SUITE_P(Refills, RefillMeetsKilledWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AfterAWholeEntry") : "OfDroppedCaches";
                         });

// An INDEX store that runs a hook once, right after its next item
// compare-and-set (an upsert's first: its location record) reached the
// store, while the RAM cache is not written yet.
class AfterNextSetStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> after_next_set;

  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    std::vector<bool> stored =
        ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
    if (after_next_set) std::exchange(after_next_set, nullptr)();
    return stored;
  }
};

// Which write reads x's location record first.
enum class FirstRead { kLaterWriter, kEarlierWriter };

class CacheOrderTest : public WholeReadsTest, public ::testing::WithParamInterface<FirstRead> {
 protected:
  void SetUp() override {
    WholeReadsTest::SetUp();
    nivora::internal::SetTestPointHandler(AtPoint);
  }
  void TearDown() override {
    nivora::internal::SetTestPointHandler(nullptr);
    PointAction() = nullptr;
    WholeReadsTest::TearDown();
  }
};

// Two writers of x in one process (one RAM cache): B's compare-and-set of
// x's location record has reached the store, and A comes in before B's
// write-through to the cache. A read x before B's set (its set is refused,
// it reads again and sets over B's), or after it (its set goes through at
// once). A's write is the later in the store, so it must be in the cache
// too: else the cache names B's version, whose rows A removes once logged,
// and a query misses x while get reads A from the store. Where the cache
// keeps the store's order, A's set waits until B's write-through is done.
TEST_P(CacheOrderTest, TwoWritersOfOneProcessLeaveTheCacheAsTheStore) {
  name_ = UniqueIndexName();
  Upsert(*Create(1, kWidth), "old");
  AfterNextSetStore b_index(raw_[BackingStoreType::INDEX], nivora::Location::REDIS);
  Stores b_stores = StoresWith(BackingStoreType::INDEX, &b_index);
  ExistingIndexConfig b_config = OpenConfig(b_stores, name_, key_);
  Client writer_b(b_config, logger_);
  HookedRecordStore a_index(raw_[BackingStoreType::INDEX], nivora::Location::REDIS);
  Stores a_stores = StoresWith(BackingStoreType::INDEX, &a_index);
  ExistingIndexConfig a_config = OpenConfig(a_stores, name_, key_);
  auto writer_a = std::make_unique<Client>(a_config, logger_);
  ASSERT_TRUE(Store(BackingStoreType::INDEX).IsCacheLoaded(index_id()));
  const auto upsert_a = [&] { Upsert(*writer_a, "A"); };
  std::thread a_thread;
  std::atomic<std::thread::id> a_id;
  // A has set x, or waits to: B may write through.
  Gate a_waits_or_set;
  PointAction() = [&](const char* point) {
    if (std::this_thread::get_id() == a_id.load() && std::string(point) == "cache-order-wait") {
      a_waits_or_set.Open();
    }
  };
  if (GetParam() == FirstRead::kLaterWriter) {
    // A reads "old", stores its rows and token, then lets B run up to its
    // store's answer.
    Gate b_set;
    std::thread b_thread;
    a_id = std::this_thread::get_id();
    PointAction() = [&, wait = PointAction()](const char* point) {
      wait(point);
      if (std::this_thread::get_id() != a_id.load() || b_thread.joinable()) return;
      if (std::string(point) != "item-tokens-written") return;
      b_thread = std::thread([&] { Upsert(writer_b, "B"); });
      EXPECT_TRUE(b_set.Wait());
    };
    b_index.after_next_set = [&] {
      b_set.Open();
      EXPECT_TRUE(a_waits_or_set.Wait());
    };
    // A has set x: B writes its record through and logs first.
    a_index.before_next_record_push = [&] {
      a_waits_or_set.Open();
      b_thread.join();
    };
    upsert_a();
    ASSERT_FALSE(b_thread.joinable());
  } else {
    // B's set reached the store; A runs (reads B's record) while B waits.
    b_index.after_next_set = [&] {
      a_thread = std::thread([&] {
        a_id = std::this_thread::get_id();
        upsert_a();
        a_waits_or_set.Open();
      });
      EXPECT_TRUE(a_waits_or_set.Wait());
    };
    Upsert(writer_b, "B");
    ASSERT_TRUE(a_thread.joinable());
    a_thread.join();
  }
  PointAction() = nullptr;
  EXPECT_EQ(Look(*OpenRaw(), kId, Hash(kId), Versions()).got, "A") << "the stores";
  writer_a->SyncCaches(writer_a->ReadChangeStamp());
  EXPECT_EQ(Cached(), "A");
  const Sighting seen = Look(*writer_a, kId, Hash(kId), Versions());
  EXPECT_EQ(seen.got, "A") << "get";
  EXPECT_EQ(seen.listed, "A") << "list_ids";
  EXPECT_EQ(seen.queried, "A") << "query";
  Client::ReleaseAllEmbeddings();
}

INSTANTIATE_TEST_SUITE_P(Writers, CacheOrderTest,
                         ::testing::Values(FirstRead::kLaterWriter, FirstRead::kEarlierWriter),
                         [](const ::testing::TestParamInfo<FirstRead>& info) {
                           return info.param == FirstRead::kLaterWriter ? std::string("ReadFirst")
                                                                        : "ReadSecond";
                         });

}  // namespace
}  // namespace nivora_test
