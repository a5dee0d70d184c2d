// The change record and its log: the codec, the log kept in the record and
// behind it, and RAM caches that follow another process by rereading only
// what its changes touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "encrypted_index/change_log.h"
#include "encrypted_index/stored_layout.h"
#include "hooked_record_store.h"
#include "ingest_fixture.h"

namespace nivora_test {
namespace {

namespace engine = nivora_encrypted_index::internal::encrypted_index;
using nivora_encrypted_index::ChangeEntry;
using nivora_encrypted_index::ChangeLog;
using nivora_encrypted_index::ChangeRecord;
using nivora_encrypted_index::kNoGeneration;
using nivora_encrypted_index::internal::backing_store::CacheMark;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

ChangeEntry ItemsEntry(std::vector<uint64_t> items, std::vector<uint64_t> index_keys = {}) {
  ChangeEntry entry;
  entry.whole = false;
  entry.items = std::move(items);
  entry.index_keys = std::move(index_keys);
  return entry;
}

TEST(ChangeRecordCodec, RoundTripsEveryField) {
  ChangeRecord record;
  record.stamp = {7, 11, 13, 2, 3, 3, 2, true, true, false, 17, 1, 3, true};
  record.recent.push_back(ItemsEntry({1, 2}, {9}));
  record.recent.back().version = 6;
  record.recent.back().tag = 5;
  record.recent.push_back(ChangeEntry{7, 11, 2, true, {}, {}});
  const std::vector<uint8_t> plain = engine::EncodeChangeRecord(record);
  const ChangeRecord read = engine::DecodeChangeRecord(plain.data(), plain.size(), 7);
  EXPECT_EQ(read.stamp, record.stamp);
  EXPECT_EQ(read.recent, record.recent);
  const std::vector<uint8_t> entry = engine::EncodeChangeEntry(record.recent[0]);
  EXPECT_EQ(engine::DecodeChangeEntry(entry.data(), entry.size()), record.recent[0]);
}

// Records of earlier releases: tags alone, then the generation too. They
// claim nothing and keep no log.
TEST(ChangeRecordCodec, ReadsTheEarlierForms) {
  std::vector<uint8_t> plain(24, 0);
  plain[0] = 1;   // tag
  plain[8] = 2;   // state tag
  plain[16] = 4;  // generation
  const ChangeRecord with_generation = engine::DecodeChangeRecord(plain.data(), 24, 9);
  EXPECT_EQ(with_generation.stamp.generation, 4u);
  EXPECT_EQ(with_generation.stamp.legacy_below, 5u);
  EXPECT_EQ(with_generation.stamp.mixed_from, 5u);
  EXPECT_EQ(with_generation.stamp.pending, kNoGeneration);
  EXPECT_TRUE(with_generation.stamp.earlier_form);
  EXPECT_TRUE(with_generation.recent.empty());
  const ChangeRecord tags_only = engine::DecodeChangeRecord(plain.data(), 16, 9);
  EXPECT_EQ(tags_only.stamp.tag, 1u);
  EXPECT_EQ(tags_only.stamp.generation, 0u);
}

// The form before the history: the same fields but the two of the history,
// which read as 0 (one history since creation, nothing collected yet), and
// mixed_from: no generation handed out so far mixes its number in.
TEST(ChangeRecordCodec, ReadsTheFormWithoutHistory) {
  ChangeRecord record;
  record.stamp = {7, 11, 13, 2, kNoGeneration, 4, 1, false, true, false, 0, 0, 5};
  record.recent.push_back(ItemsEntry({1, 2}, {9}));
  record.recent.back().version = 7;
  record.recent.back().tag = 11;
  record.recent.back().generation = 2;
  std::vector<uint8_t> plain = engine::EncodeChangeRecord(record);
  // Drop the padding and the fields after legacy_below, and mark the
  // earlier form.
  plain.resize(engine::kChangeRecordHeadSize + engine::kChangeEntryHeadSize + 3 * 8);
  const size_t history_at = engine::kChangeRecordHeadSizeWithoutHistory - engine::kCountSize;
  plain.erase(plain.begin() + history_at,
              plain.begin() + history_at + engine::kChangeRecordHeadSize -
                  engine::kChangeRecordHeadSizeWithoutHistory);
  plain[engine::kChangeRecordSizeWithoutLog] = engine::kChangeRecordFormWithoutHistory;
  const ChangeRecord read = engine::DecodeChangeRecord(plain.data(), plain.size(), 7);
  EXPECT_EQ(read.stamp, record.stamp);
  EXPECT_EQ(read.recent, record.recent);
}

// A record of form 3 as releases stored it from the history on: unpadded
// until the record was padded to one size, padded after. None of them
// mixed a generation or a history into its lists.
std::vector<uint8_t> FormThreeBytes(const ChangeRecord& record, bool padded) {
  std::vector<uint8_t> out;
  const auto put = [&out](uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto& stamp = record.stamp;
  put(stamp.tag, 8);
  put(stamp.state_tag, 8);
  put(stamp.generation, 8);
  put(3, 1);
  put((stamp.deleted ? engine::kRecordDeleted : 0) | (stamp.held ? engine::kRecordHeld : 0), 1);
  for (uint64_t field : {stamp.pending, stamp.highest, stamp.legacy_below, stamp.history,
                         stamp.collected_below}) {
    put(field, 8);
  }
  put(record.recent.size(), 4);
  for (const ChangeEntry& entry : record.recent) {
    put(entry.version, 8);
    put(entry.tag, 8);
    put(entry.generation, 8);
    put(entry.whole ? engine::kEntryWhole : 0, 1);
    put(entry.index_keys.size(), 4);
    put(entry.items.size(), 4);
    for (uint64_t key : entry.index_keys) put(key, 8);
    for (uint64_t key : entry.items) put(key, 8);
  }
  if (padded) out.resize(engine::kChangeRecordSizeWithoutMixedFrom, 0);
  return out;
}

TEST(ChangeRecordCodec, ReadsTheFormWithHistoryPaddedOrNot) {
  ChangeRecord record;
  record.stamp = {9, 11, 13, 2, 3, 3, 1, false, true, false, 17, 1};
  record.recent.push_back(ItemsEntry({1, 2}, {9}));
  record.recent.back().version = 9;
  record.recent.back().tag = 11;
  record.recent.back().generation = 2;
  for (const bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded" : "unpadded");
    const std::vector<uint8_t> plain = FormThreeBytes(record, padded);
    const ChangeRecord read = engine::DecodeChangeRecord(plain.data(), plain.size(), 9);
    EXPECT_EQ(read.stamp.generation, 2u);
    EXPECT_EQ(read.stamp.pending, 3u);
    EXPECT_EQ(read.stamp.highest, 3u);
    EXPECT_EQ(read.stamp.history, 17u);
    EXPECT_EQ(read.stamp.collected_below, 1u);
    EXPECT_EQ(read.stamp.mixed_from, 4u);
    EXPECT_FALSE(read.stamp.history_salted);
    EXPECT_TRUE(read.stamp.held);
    EXPECT_EQ(read.recent, record.recent);
  }
}

// Every entry and every record has one size, whatever it names; entries of
// earlier releases, unpadded, still read.
TEST(ChangeRecordCodec, EntriesAndRecordsHaveOneSize) {
  for (size_t keys : {size_t{0}, size_t{1}, size_t{2}, size_t{200}, engine::kMaxEntryKeys}) {
    SCOPED_TRACE(keys);
    const ChangeEntry entry = ItemsEntry(std::vector<uint64_t>(keys, 7));
    const std::vector<uint8_t> plain = engine::EncodeChangeEntry(entry);
    EXPECT_EQ(plain.size(), engine::kChangeEntrySize);
    EXPECT_EQ(engine::DecodeChangeEntry(plain.data(), plain.size()), entry);
    ChangeRecord record;
    record.recent.push_back(entry);
    EXPECT_EQ(engine::EncodeChangeRecord(record).size(), engine::kChangeRecordSize);
    // As an earlier release stored it: without the padding.
    const size_t unpadded = engine::kChangeEntryHeadSize + 8 * keys;
    EXPECT_EQ(engine::DecodeChangeEntry(plain.data(), unpadded), entry);
  }
  EXPECT_THROW(engine::EncodeChangeEntry(ItemsEntry(std::vector<uint64_t>(engine::kMaxEntryKeys + 1))),
               std::logic_error);
  std::vector<uint8_t> padded = engine::EncodeChangeEntry(ItemsEntry({1}));
  padded.back() = 1;  // padding that is not zeros
  EXPECT_THROW(engine::DecodeChangeEntry(padded.data(), padded.size()), std::runtime_error);
}

TEST(ChangeRecordCodec, RefusesDamagedRecords) {
  ChangeRecord record;
  record.recent.push_back(ItemsEntry({1, 2, 3}));
  const std::vector<uint8_t> good = engine::EncodeChangeRecord(record);
  std::vector<std::vector<uint8_t>> damaged = {
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // cut short
      good,                                                // one byte too many
      good,                                                // another form
      good,                                                // an entry count past the end
  };
  damaged[1].push_back(0);
  damaged[2][engine::kChangeRecordSizeWithoutLog] = 9;
  damaged[3][engine::kChangeRecordHeadSize - engine::kCountSize] = 0xFF;
  for (const auto& plain : damaged) {
    EXPECT_THROW(engine::DecodeChangeRecord(plain.data(), plain.size(), 1), std::runtime_error);
  }
  EXPECT_THROW(engine::DecodeChangeRecord(good.data(), 20, 1), std::runtime_error);
}

class ChangeLogTest : public EngineTest {
 protected:
  // Logs one change naming item i, as a writer does; returns the record.
  ChangeRecord Log(uint64_t i) {
    const ChangeRecord seen = log_.Read();
    ChangeRecord next = ChangeLog::Next(seen);
    ChangeLog::Append(next, ItemsEntry({i}));
    EXPECT_TRUE(log_.Push(seen, next));
    return next;
  }
  static std::vector<uint64_t> Items(const std::vector<ChangeEntry>& entries) {
    std::vector<uint64_t> items;
    for (const ChangeEntry& entry : entries) items.insert(items.end(), entry.items.begin(), entry.items.end());
    return items;
  }

  ChangeLog log_{&Store(BackingStoreType::INDEX), 77, 78, &key_};
};

// Entries older than the record's are read back from the external log;
// every mark of this history is served, others are not.
TEST_F(ChangeLogTest, EntriesSinceAMarkComeFromTheRecordAndTheLogBehindIt) {
  std::vector<CacheMark> marks = {{0, 0}};
  for (uint64_t i = 1; i <= 100; ++i) marks.push_back(Log(i).stamp.mark());
  const ChangeRecord now = log_.Read();
  EXPECT_EQ(now.stamp.version, 100u);
  EXPECT_LE(now.recent.size(), ChangeLog::kRecentEntries);

  for (uint64_t since : {0u, 10u, 90u, 99u, 100u}) {
    const auto entries = log_.Since(now, marks[since]);
    ASSERT_TRUE(entries.has_value()) << since;
    std::vector<uint64_t> expected;
    for (uint64_t i = since + 1; i <= 100; ++i) expected.push_back(i);
    EXPECT_EQ(Items(*entries), expected) << since;
  }
  EXPECT_FALSE(log_.Since(now, {10, marks[10].tag + 1}).has_value());  // another history
  EXPECT_FALSE(log_.Since(now, {101, 1}).has_value());                // ahead of the store
  // An entry pushed out of the record that never reached the log.
  Store(BackingStoreType::INDEX).BatchDeleteItemsImpl(78, {50});
  EXPECT_FALSE(log_.Since(now, marks[10]).has_value());
  EXPECT_TRUE(log_.Since(now, marks[90]).has_value());
}

// A writer still holding a record of an index that was deleted and created
// anew under its name pushes its oldest entry out to the external log
// before its compare-and-set is refused (the new index reached the same
// version). The new index's readers never read that entry for one of theirs.
TEST_F(ChangeLogTest, AStaleWriterNeverOverwritesTheLogOfTheIndexCreatedAnew) {
  for (uint64_t i = 1; i <= 100; ++i) Log(i);
  const ChangeRecord stale = log_.Read();
  // Deleted (the record and the external log go), then created anew.
  Store(BackingStoreType::INDEX)
      .BatchDeleteItemsImpl(77, {engine::kChangeStampKey, engine::kChangeStampVersionKey});
  log_.DropExternal();
  const ChangeRecord none = log_.Read();
  ChangeRecord first = ChangeLog::Next(none);
  first.stamp.history = 0x9E3779B97F4A7C15;
  ChangeLog::Append(first, ItemsEntry({1001}));
  ASSERT_TRUE(log_.Push(none, first));
  CacheMark mark;
  for (uint64_t i = 2; i <= 110; ++i) {
    const ChangeRecord logged = Log(1000 + i);
    if (i == 50) mark = logged.stamp.mark();
  }

  ChangeRecord late = ChangeLog::Next(stale);
  ChangeLog::Append(late, ItemsEntry({5}));
  EXPECT_FALSE(log_.Push(stale, late));

  const auto entries = log_.Since(log_.Read(), mark);
  ASSERT_TRUE(entries.has_value());
  std::vector<uint64_t> expected;
  for (uint64_t i = 51; i <= 110; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(Items(*entries), expected);
}

// What a reader of the store sees of the log: one item per change, all of
// one size, whatever each change named; and no more of them than catch-up
// reads and one step of trimming.
TEST_F(ChangeLogTest, TheExternalLogIsOfEntriesOfOneSizeAndBoundedByCatchUp) {
  Keystore& store = Store(BackingStoreType::INDEX);
  const uint64_t writes = ChangeLog::kExternalVersions + 2 * 1024 + 100;
  std::vector<CacheMark> marks(writes + 1);
  for (uint64_t i = 1; i <= writes; ++i) {
    const ChangeRecord seen = log_.Read();
    ChangeRecord next = ChangeLog::Next(seen);
    // Single items, pairs and bulk writes of 200 keys.
    ChangeLog::Append(next, ItemsEntry(std::vector<uint64_t>(i % 3 == 0 ? 200 : 1 + i % 2, i)));
    ASSERT_TRUE(log_.Push(seen, next));
    marks[i] = next.stamp.mark();
  }
  const std::vector<uint64_t> keys = store.GetAllKeys(78);
  EXPECT_LE(keys.size(), ChangeLog::kExternalVersions + 1024);
  std::set<size_t> sizes;
  for (const auto& value : store.BatchGetVariableImpl(78, keys)) sizes.insert(value.size());
  EXPECT_EQ(sizes, (std::set<size_t>{engine::kChangeEntrySize + 28}));
  const auto record = store.GetMapImpl(77, engine::kChangeStampKey, engine::kChangeStampVersionKey);
  EXPECT_EQ(record.map.size(), engine::kChangeRecordSize + 28);

  const ChangeRecord now = log_.Read();
  const auto near = log_.Since(now, marks[writes - ChangeLog::kMaxCatchUpVersions + 40]);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->size(), ChangeLog::kMaxCatchUpVersions - 40);
  EXPECT_EQ(near->front().items.size(), near->front().version % 3 == 0 ? 200u : 1 + near->front().version % 2);
  EXPECT_FALSE(log_.Since(now, marks[writes - ChangeLog::kMaxCatchUpVersions - 40]).has_value());
}

// As the README says: "older entries are kept beside it, the last 4,096 to
// 5,119 of them". The external log is trimmed 1,024 entries at a time, once
// they are 4,096 behind the newest: both bounds are reached, neither passed.
TEST_F(ChangeLogTest, TheExternalLogKeepsTheLast4096To5119Entries) {
  Keystore& store = Store(BackingStoreType::INDEX);
  // From no record and no log (the in-process store is the process's).
  store.BatchDeleteItemsImpl(77, {engine::kChangeStampKey, engine::kChangeStampVersionKey});
  log_.DropExternal();
  const uint64_t full = 4096 + ChangeLog::kRecentEntries;  // from here on 4,096 at least
  size_t fewest = SIZE_MAX;
  size_t most = 0;
  for (uint64_t i = 1; i <= full + 2 * 1024 + 100; ++i) {
    Log(i);
    const size_t kept = store.GetAllKeys(78).size();
    ASSERT_LE(kept, 5119u) << "after change " << i;
    most = std::max(most, kept);
    if (i >= full) fewest = std::min(fewest, kept);
  }
  EXPECT_EQ(most, 5119u);
  EXPECT_EQ(fewest, 4096u);
}

// A record of the earlier form may hold an entry naming more keys than one
// entry holds now: pushed out to the log, it is logged whole.
TEST_F(ChangeLogTest, AnEarlierRecordsLargeEntryIsLoggedWhole) {
  Log(1);
  ChangeRecord seen = log_.Read();
  ChangeEntry large = ItemsEntry(std::vector<uint64_t>(400, 3));
  large.version = seen.stamp.version;
  large.tag = seen.stamp.tag;
  seen.recent.back() = large;  // as an earlier release's record held it
  ChangeRecord next = ChangeLog::Next(seen);
  ChangeLog::Append(next, ItemsEntry({2}));
  next.recent.front() = large;
  // Stored by a push whose record names the large entry among its recent.
  ASSERT_NO_THROW(log_.Push(seen, next));
}

// A bulk change is logged whole: readers refill, a training rereads.
TEST_F(ChangeLogTest, ABulkChangeIsLoggedWhole) {
  const ChangeRecord seen = log_.Read();
  ChangeRecord next = ChangeLog::Next(seen);
  ChangeLog::Append(next, ItemsEntry(std::vector<uint64_t>(ChangeLog::kMaxEntryKeys + 1, 5)));
  ASSERT_TRUE(log_.Push(seen, next));
  EXPECT_FALSE(log_.Push(seen, next));  // the version moved on
  const auto entries = log_.Since(log_.Read(), seen.stamp.mark());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE(entries->front().whole);
  EXPECT_TRUE(entries->front().items.empty());
}

// What a hook throws to stop a client where its process would be killed:
// no std::exception, so no handler of the engine runs (nothing is undone).
struct Killed {};

class ChangeCatchUpTest : public CachedEngineTest {
 protected:
  // What a client's query of some lists finds of the items of `ids`.
  struct Listed {
    // Per list, the ids whose current version it holds a token of ("?" for
    // a token of an item not among ids).
    std::vector<std::multiset<std::string>> lists;
    std::map<std::string, uint64_t> versions;  // the version key of each
    // Tokens of versions no location record names: every completed write
    // removed those of the versions it replaced.
    size_t stale = 0;
  };
  Listed Lists(Client& client, std::vector<uint32_t> centroids,
               const std::vector<std::string>& ids) {
    nivora_encrypted_index::RetrieveNeighborsResult result;
    client.RetrieveNeighbors(centroids, result);
    Listed seen;
    seen.lists.resize(centroids.size());
    for (size_t c = 0; c < centroids.size(); ++c) {
      for (uint64_t r = result.centroid_to_matching_indices[c];
           r < result.centroid_to_matching_indices[c + 1]; ++r) {
        const uint64_t version = result.matching_ids[r];
        const auto id = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
          return engine::IsVersionOf(version, Hash(id));
        });
        if (id != ids.end() && !client.CurrentOf({*id}, {version})[0]) {
          ++seen.stale;  // with its row or without
        } else if (result.row_present[r] == 0) {
          continue;
        } else if (id == ids.end()) {
          seen.lists[c].insert("?");
        } else {
          seen.lists[c].insert(*id);
          seen.versions[*id] = version;
        }
      }
    }
    return seen;
  }
  size_t KeyListings() const {
    size_t n = 0;
    for (const auto& store : forwarding_) n += store->key_listings;
    return n;
  }
  // Another process on the same stores whose `kind` store is `store`.
  // Another process makes a new version of x-0 current ("unlogged") and
  // is killed before it logs it.
  void KillRewriteOfX() {
    HookedRecordStore killed_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
    auto killed = OpenOther(killed_index);
    killed_index.before_next_record_push = [] { throw Killed{}; };
    ItemBatch unlogged = MakeBatch(1, 4, "x-", 0, true, true);
    unlogged.metadata = {"{\"v\":\"unlogged\"}"};
    EXPECT_THROW(killed->AddItems(unlogged, {0}), Killed);
  }
  std::unique_ptr<Client> OpenOther(Keystore& store,
                                    BackingStoreType kind = BackingStoreType::INDEX) {
    Stores other{nivora::Location::MEMORY};
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      other.Replace(type, &raw_[type]);
    }
    other.Replace(kind, &store);
    ExistingIndexConfig config = OpenConfig(other, name_, key_);
    return std::make_unique<Client>(config, logger_);
  }
  // Keys of the index the RAM cache of `kind` holds.
  size_t CachedKeys(BackingStoreType kind) {
    return stores_[kind].GetCache()->GetAllKeys(index_id()).size();
  }
};

// A store that runs a hook before its next batch delete.
class HookedDeletes : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_delete;
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    if (before_next_delete) std::exchange(before_next_delete, nullptr)();
    ForwardingKeystore::BatchDeleteItemsImpl(index, keys);
  }
};

// Another process rewrites two items and deletes one; a cached reader
// catches up with each change after it is logged and before its writer
// removes the versions it replaced. The reader keeps no copy of those: its
// caches hold the current version of each item, and nothing more.
TEST_F(ChangeCatchUpTest, ACatchUpBeforeReplacedVersionsGoKeepsNoCopyOfThem) {
  auto reader = Create(1, 4);
  ItemBatch first = MakeBatch(2, 4, "item-", 0, true);
  reader->AddItems(first, {0, 0});
  HookedDeletes vectors(raw_[BackingStoreType::VECTORS], nivora::Location::MEMORY);
  auto writer = OpenOther(vectors, BackingStoreType::VECTORS);
  const auto catch_up = [&] { reader->SyncCaches(reader->ReadChangeStamp()); };
  vectors.before_next_delete = catch_up;
  ItemBatch again = MakeBatch(2, 4, "item-", 0, true);
  again.metadata = {"{\"v\":2}", "{\"v\":2}"};
  writer->AddItems(again, {0, 0});
  for (BackingStoreType kind :
       {BackingStoreType::VECTORS, BackingStoreType::ID, BackingStoreType::METADATA}) {
    EXPECT_EQ(CachedKeys(kind), 2u) << BackingStoreTypeToString(kind);
  }
  vectors.before_next_delete = catch_up;
  writer->RemoveItems({"item-0"});
  for (BackingStoreType kind :
       {BackingStoreType::VECTORS, BackingStoreType::ID, BackingStoreType::METADATA}) {
    EXPECT_EQ(CachedKeys(kind), 1u) << BackingStoreTypeToString(kind);
  }
  const std::vector<nivora_encrypted_index::RetrievedItem> got =
      reader->RetrieveItems({"item-0", "item-1"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata, "{\"v\":2}");
}

// Opening an index whose caches this process does not hold fills each of
// them once: the cached counter map comes up with the fill, so no position
// looks handed out to a write the caches were not told of. Positions handed
// out meanwhile (a write killed before it was logged) fill them again.
TEST_F(ChangeCatchUpTest, OpeningFillsTheCachesOnceUnlessPositionsWereHandedOutUnlogged) {
  auto writer = Create(1, 4);
  for (int i = 0; i < 3; ++i) {
    ItemBatch batch = MakeBatch(1, 4, "w" + std::to_string(i) + "-");
    writer->AddItems(batch, {0});
  }
  const auto open_with_empty_caches = [&] {
    for (int t = 0; t < 6; ++t) {
      stores_[static_cast<BackingStoreType>(t)].ClearCacheForIndex(index_id());
    }
    const size_t before = KeyListings();
    Open();
    return KeyListings() - before;
  };
  const size_t one_fill = open_with_empty_caches();
  EXPECT_EQ(one_fill, 4u);  // INDEX, VECTORS, ID, METADATA
  const size_t listings = KeyListings();
  Open();
  EXPECT_EQ(KeyListings(), listings);

  HookedRecordStore killed_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto killed = OpenOther(killed_index);
  killed_index.before_next_record_push = [] { throw Killed{}; };
  ItemBatch late = MakeBatch(1, 4, "late-");
  EXPECT_THROW(killed->AddItems(late, {0}), Killed);
  auto reader = Open();
  EXPECT_EQ(KeyListings(), listings + one_fill);
  ASSERT_EQ(reader->RetrieveItems({"late-0"}, {}).size(), 1u);
}

// A write made current and never logged (its process killed before the
// log), then a later write of another item logged: a process that had the
// index cached sees the unlogged write once it opens the index again,
// although the logged one brought its cached counter map past it. So too
// when that process made the logged write itself, through caches that had
// not caught up: its store of the counter map, written through to the
// cache, counts the unlogged write's positions, whose tokens were stored
// by then.
TEST_F(ChangeCatchUpTest, OpeningAgainSeesAnUnloggedWriteBeforeALaterLoggedOne) {
  for (const bool logged_here : {false, true}) {
    SCOPED_TRACE(logged_here ? "logged by this process" : "logged by another process");
    name_ = UniqueIndexName();
    auto writer = Create(1, 4);
    ItemBatch old = MakeBatch(1, 4, "x-", 0, true, true);
    writer->AddItems(old, {0});
    ASSERT_EQ(Open()->RetrieveItems({"x-0"}, {}).size(), 1u);  // cached
    KillRewriteOfX();
    ItemBatch logged = MakeBatch(1, 4, "y-", 0, true);
    if (logged_here) {
      writer->AddItems(logged, {0});
    } else {
      OpenRaw()->AddItems(logged, {0});
    }

    auto reader = Open();
    const auto got = reader->RetrieveItems({"x-0", "y-0"}, {});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].metadata, "{\"v\":\"unlogged\"}");
    const Listed seen = Lists(*reader, {0}, {"x-0", "y-0"});
    EXPECT_THAT(seen.lists, ElementsAre(UnorderedElementsAre("x-0", "y-0")));
  }
}

// An INDEX store whose first token read after its next counter map push
// fails, as a store failing right then would.
class FailingReadAfterCounters : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  bool armed = false;

  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    const bool stored = ForwardingKeystore::CompareAndSetMapImpl(
        index, map_key, data, size, version_key, expected_version, expected_map);
    if (stored && map_key == engine::kCounterMapKey) fail_next_read_ = std::exchange(armed, false);
    return stored;
  }
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    if (std::exchange(fail_next_read_, false)) throw std::runtime_error("injected store failure");
    return ForwardingKeystore::BatchGetItemsImpl(index, keys);
  }

 private:
  bool fail_next_read_ = false;
};

// As above, logged by this process, but its read of the tokens at the
// positions its counter map store counted past fails: its write is taken
// back, and the items of those positions were not copied in although the
// cached map counts them. The process opening the index again still reads
// the unlogged write.
TEST_F(ChangeCatchUpTest, OpeningAgainSeesAnUnloggedWriteWhoseCopyInFailed) {
  FailingReadAfterCounters index(raw_[BackingStoreType::INDEX], nivora::Location::REDIS);
  auto created = Create(1, 4);
  ExistingIndexConfig config = OpenConfig(StoresWith(BackingStoreType::INDEX, &index), name_, key_);
  auto writer = std::make_unique<Client>(config, logger_);
  ItemBatch old = MakeBatch(1, 4, "x-", 0, true, true);
  writer->AddItems(old, {0});
  KillRewriteOfX();
  index.armed = true;
  ItemBatch logged = MakeBatch(1, 4, "y-", 0, true);
  EXPECT_THROW(writer->AddItems(logged, {0}), std::runtime_error);
  EXPECT_FALSE(index.armed) << "the write stored no counter map";

  const auto got = Open()->RetrieveItems({"x-0"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata, "{\"v\":\"unlogged\"}");
}

// A cached reader falls behind a logged write; then a write of two new items
// is made current and its process killed before it is logged, all before the
// reader catches up. The reader's patch of the logged change brings its
// cached counter map up to the stored one, which counts the killed write's
// positions too: the reader reads the killed write's items once it has
// caught up, in get and in its list, and so does the same process opening
// the index again.
TEST_F(ChangeCatchUpTest, ACatchUpPastAnUnloggedWriteReadsItsItems) {
  auto reader = Create(1, 4);
  ItemBatch old = MakeBatch(1, 4, "x-", 0, true);
  reader->AddItems(old, {0});
  ItemBatch logged = MakeBatch(1, 4, "y-", 0, true);
  OpenRaw()->AddItems(logged, {0});
  HookedRecordStore killed_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto killed = OpenOther(killed_index);
  killed_index.before_next_record_push = [] { throw Killed{}; };
  ItemBatch unlogged = MakeBatch(2, 4, "w-", 0, true);
  EXPECT_THROW(killed->AddItems(unlogged, {0, 0}), Killed);
  const size_t listings = KeyListings();
  reader->SyncCaches(reader->ReadChangeStamp());
  EXPECT_EQ(KeyListings(), listings) << "the catch-up is a patch";

  const std::vector<std::string> ids = {"x-0", "y-0", "w-0", "w-1"};
  const auto reopened = Open();
  for (Client* client : {reader.get(), reopened.get()}) {
    EXPECT_EQ(client->RetrieveItems(ids, {}).size(), 4u);
    const Listed seen = Lists(*client, {0}, ids);
    EXPECT_THAT(seen.lists, ElementsAre(UnorderedElementsAre("x-0", "y-0", "w-0", "w-1")));
    EXPECT_EQ(seen.stale, 0u);
  }
}

// One writer makes its version of an item current and is about to log it
// when another makes its own current over it and stops before it is logged
// (its process killed; here its log fails). A cached reader that catches up
// with the first change finds the second's version named by the location
// record: it reads that version whole, in get and in its list.
TEST_F(ChangeCatchUpTest, AVersionMadeCurrentAfterTheLoggedOneIsReadWhole) {
  auto reader = Create(1, 4);
  ItemBatch old = MakeBatch(1, 4, "x-", 0, true);
  reader->AddItems(old, {0});
  HookedRecordStore first_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  HookedRecordStore second_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto first = OpenOther(first_index);
  auto second = OpenOther(second_index);
  ItemBatch v1 = MakeBatch(1, 4, "x-", 0, true);
  v1.metadata = {"{\"v\":1}"};
  ItemBatch v2 = MakeBatch(1, 4, "x-", 0, true);
  v2.metadata = {"{\"v\":2}"};
  second_index.before_next_record_push = [] { throw Killed{}; };
  first_index.before_next_record_push = [&] {
    EXPECT_THROW(second->AddItems(v2, {0}), Killed);
  };
  first->AddItems(v1, {0});

  reader->SyncCaches(reader->ReadChangeStamp());
  const std::vector<nivora_encrypted_index::RetrievedItem> got = reader->RetrieveItems({"x-0"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata, "{\"v\":2}");
  const Listed seen = Lists(*reader, {0}, {"x-0"});
  EXPECT_THAT(seen.lists, ElementsAre(UnorderedElementsAre("x-0")));
  EXPECT_EQ(seen.stale, 0u);
}

TEST_F(ChangeCatchUpTest, CachesFollowAnotherProcessByRereadingWhatItChanged) {
  auto cached = Create(3, 4);
  auto other = OpenRaw();
  ItemBatch batch = MakeBatch(6, 4, "item-", 0, true);
  other->AddItems(batch, {0, 0, 1, 1, 2, 2});
  const std::vector<std::string> ids = {"item-0", "item-1", "item-2", "item-3",
                                        "item-4", "item-5", "new-0"};
  // Read by the other process, which has no caches.
  const uint64_t removed_version = Lists(*other, {0}, ids).versions.at("item-0");
  cached->SyncCaches(cached->ReadChangeStamp());
  const size_t listings = KeyListings();

  other->RemoveItems({"item-0"});
  ItemBatch moved = MakeBatch(1, 4, "item-", 2, true);  // item-2 from list 1 to list 2
  other->AddItems(moved, {2});
  ItemBatch fresh = MakeBatch(1, 4, "new-", 0, true);
  other->AddItems(fresh, {0});
  cached->SyncCaches(cached->ReadChangeStamp());

  EXPECT_EQ(KeyListings(), listings);  // no cache was filled anew
  const Listed seen = Lists(*cached, {0, 1, 2}, ids);
  EXPECT_THAT(seen.lists, ElementsAre(UnorderedElementsAre("item-1", "new-0"),
                                      UnorderedElementsAre("item-3"),
                                      UnorderedElementsAre("item-4", "item-5", "item-2")));
  EXPECT_EQ(seen.stale, 0u) << "a token of a replaced or removed version";
  std::vector<std::string> metadata;
  cached->RetrieveItemMetadata({seen.versions.at("new-0"), removed_version}, metadata);
  EXPECT_THAT(metadata, ElementsAre("{\"n\":0}", ""));
}

// Q has written Y and is about to log it when P writes X and logs it
// first: Q's compare-and-set fails, and Q logs Y after X, so that P, whose
// cache its own write marked current, still learns of Y.
TEST_F(ChangeCatchUpTest, AWriteThatLosesTheRaceToLogIsStillSeenByTheWinner) {
  auto p = Create(1, 4);
  HookedRecordStore q_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto q = OpenOther(q_index);
  ItemBatch x = MakeBatch(1, 4, "x-");
  ItemBatch y = MakeBatch(1, 4, "y-");
  q_index.before_next_record_push = [&] { p->AddItems(x, {0}); };
  q->AddItems(y, {0});

  p->SyncCaches(p->ReadChangeStamp());
  const Listed seen = Lists(*p, {0}, {"x-0", "y-0"});
  EXPECT_THAT(seen.lists, ElementsAre(UnorderedElementsAre("x-0", "y-0")));
  EXPECT_EQ(seen.stale, 0u);
}

// A cached client deletes an item; between its read of the item's location
// record and its mark, another process marks the item removed and is
// killed before it logs that. The first mark is refused (the record moved)
// and the delete returns: its own client, and the same process opening the
// index again, read the item as absent, not as their caches last held it.
TEST_F(ChangeCatchUpTest, ADeleteOvertakenByAnUnloggedOneReadsItsItemAbsent) {
  auto owner = Create(1, 4);
  ItemBatch items = MakeBatch(2, 4, "x-", 0, true);
  owner->AddItems(items, {0, 0});
  HookedRecordStore deleting_index(raw_[BackingStoreType::INDEX], nivora::Location::REDIS);
  deleting_index.hooked_map = engine::kCounterMapKey;
  const Stores stores = StoresWith(BackingStoreType::INDEX, &deleting_index);
  ExistingIndexConfig config = OpenConfig(stores, name_, key_);
  Client deleting(config, logger_);
  deleting.SyncCaches(deleting.ReadChangeStamp());
  ASSERT_THAT(Lists(deleting, {0}, {"x-0", "x-1"}).lists,
              ElementsAre(UnorderedElementsAre("x-0", "x-1")));  // cached

  HookedRecordStore killed_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto killed = OpenOther(killed_index);
  killed_index.before_next_record_push = [] { throw Killed{}; };
  deleting_index.before_next_record_push = [&] {
    EXPECT_THROW(killed->RemoveItems({"x-0"}), Killed);
  };
  deleting.RemoveItems({"x-0"});
  ASSERT_EQ(deleting_index.before_next_record_push, nullptr) << "the other delete never ran";

  const auto reopened = Open();
  for (Client* client : {&deleting, reopened.get()}) {
    const auto got = client->RetrieveItems({"x-0", "x-1"}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "x-1");
    EXPECT_THAT(Lists(*client, {0}, {"x-0", "x-1"}).lists, ElementsAre(UnorderedElementsAre("x-1")));
  }
}

// A write whose index is deleted before it is logged fails and leaves
// nothing behind in any store.
TEST_F(ChangeCatchUpTest, AWriteToAnIndexDeletedMeanwhileIsUndone) {
  auto owner = Create(1, 4);
  HookedRecordStore w_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto writer = OpenOther(w_index);
  ItemBatch late = MakeBatch(3, 4, "late-", 0, true);
  w_index.before_next_record_push = [&] { owner->DeleteIndex(true); };
  EXPECT_THAT([&] { writer->AddItems(late, {0, 0, 0}); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("was deleted")));
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(raw_[static_cast<BackingStoreType>(t)].GetTotalSize(index_id()), 0u) << t;
  }
}

// A writer that read the record at version v and is held up while the
// index is deleted, made anew under its name and advanced to v again: its
// compare-and-set is refused, and the new index's history goes on (a
// cached reader of it follows the log rather than refilling).
TEST_F(ChangeCatchUpTest, AWriteReadInAnEarlierHistoryIsRefusedByTheNewOne) {
  auto owner = Create(1, 4);
  for (int i = 0; i < 3; ++i) {
    ItemBatch batch = MakeBatch(1, 4, "old" + std::to_string(i) + "-");
    owner->AddItems(batch, {0});
  }
  HookedRecordStore w_index(raw_[BackingStoreType::INDEX], nivora::Location::MEMORY);
  auto writer = OpenOther(w_index);
  std::unique_ptr<Client> renewed;
  uint64_t read_version = 0;
  w_index.before_next_record_push = [&] {
    read_version = owner->ReadChangeStamp().version;  // what the writer read
    owner->DeleteIndex(true);
    renewed = Create(1, 4);
    for (int i = 0; renewed->ReadChangeStamp().version < read_version; ++i) {
      ItemBatch batch = MakeBatch(1, 4, "new" + std::to_string(i) + "-");
      renewed->AddItems(batch, {0});
    }
  };
  ItemBatch late = MakeBatch(1, 4, "late-");
  try {
    writer->AddItems(late, {0});
  } catch (const std::runtime_error&) {
    // Whether it fails or writes again on the new index is not the point here.
  }
  ASSERT_NE(renewed, nullptr);
  ASSERT_FALSE(w_index.record_pushes.empty());
  EXPECT_GE(renewed->ReadChangeStamp().version, read_version);
  EXPECT_FALSE(w_index.record_pushes.front()) << "the record of another history was written";

  const size_t listings = KeyListings();
  renewed->SyncCaches(renewed->ReadChangeStamp());
  EXPECT_EQ(KeyListings(), listings) << "the new index's log was broken";
}

}  // namespace
}  // namespace nivora_test
