/*
 * Contract tests that every keystore backend, given as the test parameter, must pass. SetUp draws
 * two random indexes and a random config-name prefix. Each test makes keystores through the
 * backend's factory with Make, writes to those indexes or to names from ConfigName, and checks
 * reads, compare-and-sets, deletes and races. Make and ConfigName record what was made and named,
 * so TearDown can delete both indexes and every recorded config name from every keystore made.
 * Race tests start their threads together through WinnersOf and skip backends marked as used by
 * one thread at a time. Config tests skip, or check the other outcome, when the backend keeps no
 * config items.
 */
#include "backing_store/keystore_contract_test.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <span>
#include <random>
#include <thread>

#include "backing_store/byte_rows.h"
#include "backing_store/item_bytes.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

// One engine, seeded once from std::random_device, is shared by every caller. The mutex serializes
// draws, because a std::mt19937_64 must not be advanced by two threads at once.
uint64_t RandomId() {
  static std::mt19937_64 engine{std::random_device{}()};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return engine();
}

// `length` bytes that differ with `seed`.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  // The byte at i is (seed * 31 + i * 7 + 1) mod 256. For seed 1 that gives 32, 39, 46 and so on;
  // for seed 2 it gives 63, 70 and so on. Because 31 is odd, seeds 0 to 255 all start with
  // different first bytes, so patterns of the same length never coincide.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return bytes;
}

// Takes its argument by value and sorts the copy. Tests use it to compare key sets where
// GetAllKeys promises no order.
std::vector<uint64_t> Sorted(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// `n` ascending keys far apart, so that their stored bytes and their decimal
// texts sort otherwise than their numbers.
std::vector<uint64_t> FarApartKeys(uint64_t n) {
  std::vector<uint64_t> keys(n);
  // Key k is k * 0x0101010101010101 + 3, which does not overflow for k below 256. So k = 0, 1, 2
  // give 3, 72340172838076676 and 144680345676153349. As decimal text the third sorts first and 3
  // sorts second.
  for (uint64_t k = 0; k < n; ++k) keys[k] = k * 0x0101010101010101ull + 3;
  return keys;
}

// `keys` for each of `n` threads: as given, reversed or shuffled, in turn.
std::vector<std::vector<uint64_t>> KeyOrders(int n, const std::vector<uint64_t>& keys) {
  // The shuffle is seeded from RandomId, so shuffled orders differ from run to run.
  std::mt19937_64 shuffle(RandomId());
  std::vector<std::vector<uint64_t>> orders(n, keys);
  // With n = 8, threads 0, 3 and 6 keep the given order, threads 1, 4 and 7 get it reversed, and
  // threads 2 and 5 get it shuffled.
  for (int t = 0; t < n; ++t) {
    if (t % 3 == 1) std::reverse(orders[t].begin(), orders[t].end());
    if (t % 3 == 2) std::shuffle(orders[t].begin(), orders[t].end(), shuffle);
  }
  return orders;
}

// Runs attempt(t) on threads t = 0 .. n - 1, released together; returns
// those whose attempt returned true.
std::vector<int> WinnersOf(int n, const std::function<bool(int)>& attempt) {
  std::mutex mutex;
  std::vector<int> winners;
  // Every thread waits on the latch until all n have arrived. Without it, early threads could
  // finish before later ones start, and the calls would not overlap.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    // The lambda captures attempt, mutex and winners by reference. The joins below keep all three
    // alive until every thread is done.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      if (!attempt(t)) return;
      std::lock_guard lock(mutex);
      // Winners are appended in the order they finish, not in thread order, and the mutex guards
      // the shared vector.
      winners.push_back(t);
    });
  }
  for (auto& thread : threads) thread.join();
  return winners;
}

// All six store kinds, for tests that must hold for each kind.
const std::vector<BackingStoreType> kAllTypes = {
    BackingStoreType::INDEX,    BackingStoreType::CONFIG,   BackingStoreType::CONTENTS,
    BackingStoreType::VECTORS,  BackingStoreType::METADATA, BackingStoreType::ID};

}  // namespace

// Names each instantiated test after the backend's name field.
std::string KeystoreBackendName(const ::testing::TestParamInfo<KeystoreBackend>& info) {
  return info.param.name;
}

void KeystoreContractTest::SetUp() {
  index_ = RandomId();
  do {
    other_index_ = RandomId();
  } while (other_index_ - index_ < 16 || index_ - other_index_ < 16);
  // The random prefix gives each test its own config names, even in a store that keeps items
  // across tests.
  config_prefix_ = "contract_" + std::to_string(RandomId()) + "_";
}

void KeystoreContractTest::TearDown() {
  // Both indexes are deleted through every keystore made, because each may be a different store
  // kind holding its own data for them.
  for (auto& keystore : keystores_) {
    keystore->DeleteIndexImpl(index_);
    keystore->DeleteIndexImpl(other_index_);
    if (GetParam().keeps_config_items) {
      // Only names that went through ConfigName are cleaned up, so a test must take every config
      // name from ConfigName.
      for (const std::string& name : config_names_) keystore->DeleteConfigItem(name);
    }
  }
  keystores_.clear();
}

Keystore& KeystoreContractTest::Make(BackingStoreType type) {
  keystores_.push_back(GetParam().make(type));
  // Returns a reference to the pointed-to keystore. That keystore does not move when the vector
  // grows, so references from earlier Make calls stay usable.
  return *keystores_.back();
}

std::string KeystoreContractTest::ConfigName(const std::string& suffix) {
  // Records the full prefixed name for TearDown before handing it back.
  config_names_.push_back(config_prefix_ + suffix);
  return config_names_.back();
}

TEST_P(KeystoreContractTest, ReportsItsLocationAndStoreKind) {
  for (BackingStoreType type : kAllTypes) {
    Keystore& keystore = Make(type);
    EXPECT_EQ(keystore.GetBackingStoreType(), type);
    EXPECT_EQ(keystore.GetLocation(), GetParam().location);
  }
}

TEST_P(KeystoreContractTest, FixedItemsReadBackInKeyOrderWithZeroRowsForAbsentKeys) {
  Keystore& keystore = Make();
  // An index whose value size was never set reports kDefaultValueSize.
  EXPECT_EQ(keystore.GetValueSizeImpl(index_), kDefaultValueSize);
  const std::vector<uint64_t> keys = {5, 0xFFFFFFFFFFFFFFFFull, 77};
  keystore.BatchPushItemsImpl(index_, keys, Matrix({Pattern(8, 1), Pattern(8, 2), Pattern(8, 3)}));

  // Rows come back in the order asked, not the order stored. For {77, 1234, 5, max}, the rows are
  // seed 3, a zero row for the absent 1234, seed 1 and seed 2. The all-ones key shows that the
  // largest key round-trips.
  const auto rows = keystore.BatchGetItemsImpl(index_, {77, 1234, 5, 0xFFFFFFFFFFFFFFFFull});
  ASSERT_EQ(rows.rows, 4u);
  ASSERT_EQ(rows.cols, 8u);
  EXPECT_EQ(RowOf(rows, 0), Pattern(8, 3));
  EXPECT_EQ(RowOf(rows, 1), Bytes(8, 0));
  EXPECT_EQ(RowOf(rows, 2), Pattern(8, 1));
  EXPECT_EQ(RowOf(rows, 3), Pattern(8, 2));

  // Replacing, and reading through GetItem.
  keystore.BatchPushItemsImpl(index_, {5}, Matrix({Pattern(8, 9)}));
  EXPECT_EQ(OnlyRow(keystore.GetItem(index_, 5)), Pattern(8, 9));
  // GetItem gives an empty matrix, not a zero row, for an absent key or for a key stored only
  // under another index.
  EXPECT_TRUE(keystore.GetItem(index_, 1234).empty());
  EXPECT_TRUE(keystore.GetItem(other_index_, 5).empty());

  // The total size counts keys, not bytes. Replacing key 5 left the count at 3.
  EXPECT_EQ(keystore.GetTotalSize(index_), 3u);
  EXPECT_EQ(Sorted(keystore.GetAllKeys(index_)), Sorted(keys));
  EXPECT_EQ(keystore.GetTotalSize(other_index_), 0u);
  EXPECT_TRUE(keystore.GetAllKeys(other_index_).empty());

  EXPECT_TRUE(keystore.BatchGetItemsImpl(index_, {}).empty());
  // An index with nothing stored still yields one zero row per key asked.
  const auto absent = keystore.BatchGetItemsImpl(other_index_, {1, 2});
  ASSERT_EQ(absent.rows, 2u);
  EXPECT_EQ(RowOf(absent, 1), Bytes(8, 0));
}

TEST_P(KeystoreContractTest, BatchPushArgumentErrorsStoreNothing) {
  Keystore& keystore = Make();
  // Both batch pushes must reject an empty key list with this exact message.
  const std::function<void()> pushes_without_keys[] = {
      [&] { keystore.BatchPushItemsImpl(index_, {}, {}); },
      [&] { keystore.BatchPushVariableImpl(index_, {}, {}); }};
  for (const auto& push : pushes_without_keys) {
    try {
      push();
      ADD_FAILURE() << "no keys were accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No keys provided for batch insertion");
    }
  }
  // Too many rows for the keys, and too few, must both be refused. The size check that follows
  // shows that no row of either call was stored.
  EXPECT_THROW(keystore.BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(8, 1), Pattern(8, 2),
                                                                  Pattern(8, 3)})),
               std::invalid_argument);
  EXPECT_THROW(keystore.BatchPushItemsImpl(index_, {1, 2, 3}, Matrix({Pattern(8, 1)})),
               std::invalid_argument);
  // The variable push may report the mismatch as either kind of failure.
  EXPECT_THROW(keystore.BatchPushVariableImpl(index_, {1, 2}, {Pattern(3, 1)}), std::exception);
  EXPECT_EQ(keystore.GetTotalSize(index_), 0u);
}

TEST_P(KeystoreContractTest, VariableItemsKeepTheirLengths) {
  Keystore& keystore = Make();
  keystore.BatchPushVariable(index_, {1, 2, 3}, {Pattern(1, 1), Pattern(5, 2), Pattern(300, 3)});
  // Results follow the order asked. The never-stored key 99 reads as an empty vector, while each
  // stored value keeps its own length: 300, 1 and 5 bytes.
  auto values = keystore.BatchGetVariableImpl(index_, {3, 99, 1, 2});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], Pattern(300, 3));
  EXPECT_TRUE(values[1].empty());
  EXPECT_EQ(values[2], Pattern(1, 1));
  EXPECT_EQ(values[3], Pattern(5, 2));

  // A replacement may change the value's length, here from 5 to 40 bytes.
  keystore.BatchPushVariableImpl(index_, {2}, {Pattern(40, 7)});
  EXPECT_EQ(OnlyRow(keystore.GetItem(index_, 2)), Pattern(40, 7));

  // An empty value under a new key reads as nothing stored (whether the
  // keystore stores it or skips it).
  keystore.BatchPushVariableImpl(index_, {4}, {Bytes{}});
  EXPECT_TRUE(keystore.BatchGetVariableImpl(index_, {4})[0].empty());

  // An empty request gives an empty result, and an unused index gives one empty value per key.
  EXPECT_TRUE(keystore.BatchGetVariableImpl(index_, {}).empty());
  auto absent = keystore.BatchGetVariableImpl(other_index_, {1, 2});
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_TRUE(absent[0].empty() && absent[1].empty());
}

TEST_P(KeystoreContractTest, LargeBatchesKeepKeyOrder) {
  Keystore& keystore = Make();
  constexpr size_t kCount = 1500;
  std::vector<uint64_t> keys(kCount);
  std::vector<Bytes> fixed(kCount);
  std::vector<Bytes> variable(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    // The multiplier is odd, so its multiples by 1 to 1500 are distinct modulo 2^64. The keys are
    // therefore unique and spread across the whole 64-bit range.
    keys[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    fixed[i] = Pattern(8, static_cast<uint8_t>(i));
    variable[i] = Pattern(1 + i % 50, static_cast<uint8_t>(i + 3));
  }
  keystore.BatchPushItemsImpl(index_, keys, Matrix(fixed));
  keystore.BatchPushVariableImpl(other_index_, keys, variable);

  std::vector<size_t> order(kCount);
  // The number 7919 shares no factor with 1500 (2^2 * 3 * 5^3), so i * 7919 mod 1500 is a
  // permutation. For example, i = 1 maps to 419 and i = 2 maps to 838.
  for (size_t i = 0; i < kCount; ++i) order[i] = (i * 7919) % kCount;
  std::vector<uint64_t> shuffled(kCount);
  for (size_t i = 0; i < kCount; ++i) shuffled[i] = keys[order[i]];

  const auto rows = keystore.BatchGetItemsImpl(index_, shuffled);
  const auto values = keystore.BatchGetVariableImpl(other_index_, shuffled);
  ASSERT_EQ(rows.rows, kCount);
  ASSERT_EQ(values.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    // ASSERT stops at the first misplaced row instead of reporting up to 1500 failures.
    ASSERT_EQ(RowOf(rows, i), fixed[order[i]]) << "position " << i;
    ASSERT_EQ(values[i], variable[order[i]]) << "position " << i;
  }
  EXPECT_EQ(keystore.GetTotalSize(index_), kCount);
}

TEST_P(KeystoreContractTest, ValueSizeIsKeptPerIndex) {
  Keystore& keystore = Make();
  keystore.SetValueSizeImpl(index_, 16);
  keystore.SetValueSizeImpl(other_index_, 4);
  EXPECT_EQ(keystore.GetValueSizeImpl(index_), 16u);
  EXPECT_EQ(keystore.GetValueSizeImpl(other_index_), 4u);
  // An index with no size set still reports the default, however other indexes are set.
  EXPECT_EQ(keystore.GetValueSizeImpl(index_ + 1000), kDefaultValueSize);

  keystore.BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(16, 1), Pattern(16, 2)}));
  keystore.BatchPushItemsImpl(other_index_, {1, 2}, Matrix({Pattern(4, 3), Pattern(4, 4)}));
  // Values of another width in the same index: a short and a long one.
  keystore.BatchPushVariableImpl(index_, {3, 4}, {Pattern(12, 5), Pattern(20, 6)});

  const auto wide = keystore.BatchGetItemsImpl(index_, {2, 1, 3, 4});
  ASSERT_EQ(wide.cols, 16u);
  EXPECT_EQ(RowOf(wide, 0), Pattern(16, 2));
  EXPECT_EQ(RowOf(wide, 1), Pattern(16, 1));
  // Stored values of another width, here 12 and 20 bytes in a 16-byte index, read as zero rows of
  // the index's width.
  EXPECT_EQ(RowOf(wide, 2), Bytes(16, 0));
  EXPECT_EQ(RowOf(wide, 3), Bytes(16, 0));

  // The other index keeps its 4-byte width for the same keys.
  const auto narrow = keystore.BatchGetItemsImpl(other_index_, {1, 2});
  ASSERT_EQ(narrow.cols, 4u);
  EXPECT_EQ(RowOf(narrow, 0), Pattern(4, 3));
  EXPECT_EQ(RowOf(narrow, 1), Pattern(4, 4));
}

// A store that hands records over in place hands exactly what BatchGetItems
// reads (null for a missing key or a value of another size), once per key,
// on the calling thread; any other store visits nothing.
TEST_P(KeystoreContractTest, VisitedRecordsAreTheRowsBatchGetItemsReads) {
  Keystore& keystore = Make();
  keystore.SetValueSizeImpl(index_, 16);
  constexpr size_t kCount = 3000;  // past the in-process store's team threshold
  std::vector<uint64_t> keys(kCount);
  std::vector<Bytes> rows(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    keys[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    rows[i] = Pattern(16, static_cast<uint8_t>(i));
  }
  keystore.BatchPushItemsImpl(index_, keys, Matrix(rows));
  // Key 1 now holds 12 bytes in a 16-byte index, so it must be visited as null.
  keystore.BatchPushVariableImpl(index_, {keys[1]}, {Pattern(12, 5)});  // another size
  std::vector<uint64_t> asked = keys;
  asked.push_back(12345);  // never stored
  asked.push_back(keys[0]);  // asked twice
  // Results are kept by position in `asked`, so the key asked twice gets two separate slots, each
  // of which must be visited once.
  std::vector<Bytes> seen(asked.size());
  std::vector<int> visits(asked.size(), 0);
  const std::thread::id caller = std::this_thread::get_id();
  // The counter is atomic because the callback could run on other threads when a store breaks the
  // rule. A plain counter would race in exactly the case being checked.
  std::atomic<size_t> elsewhere{0};
  const bool visited =
      keystore.VisitItemsImpl(index_, asked, [&](size_t i, const uint8_t* record) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        ++visits[i];
        // A null record is turned into a zero row of the 16-byte width, so it can be compared with
        // the zero rows BatchGetItemsImpl returns.
        seen[i] = record != nullptr ? Bytes(record, record + 16) : Bytes(16, 0);
      });
  // A store that does not hand records over in place returns false and must not have called the
  // callback for any position.
  if (!visited) {
    EXPECT_EQ(std::count(visits.begin(), visits.end(), 0), static_cast<long>(asked.size()));
    return;
  }
  EXPECT_EQ(elsewhere.load(), 0u);
  const auto read = keystore.BatchGetItemsImpl(index_, asked);
  for (size_t i = 0; i < asked.size(); ++i) {
    ASSERT_EQ(visits[i], 1) << "position " << i;
    ASSERT_EQ(seen[i], RowOf(read, i)) << "position " << i;
  }
  // Position 1 is the 12-byte value and position kCount is 12345, the key never stored. Both must
  // have reached the callback as null.
  EXPECT_EQ(seen[1], Bytes(16, 0));
  EXPECT_EQ(seen[kCount], Bytes(16, 0));
}

TEST_P(KeystoreContractTest, SingleItemsAndDeletion) {
  Keystore& keystore = Make();
  keystore.PushItem(index_, 10, Pattern(5, 1).data(), 5);
  keystore.PushItem(index_, 11, Pattern(7, 2).data(), 7);
  keystore.PushItem(index_, 12, Pattern(9, 3).data(), 9);
  // Pushing key 10 again replaces its 5 bytes with 3, so the count stays at 3.
  keystore.PushItem(index_, 10, Pattern(3, 4).data(), 3);
  EXPECT_EQ(OnlyRow(keystore.GetItem(index_, 10)), Pattern(3, 4));
  EXPECT_EQ(keystore.GetTotalSize(index_), 3u);

  keystore.DeleteItem(index_, 11);
  // Deleting an absent key, or a key held only under another index, is a quiet no-op.
  keystore.DeleteItem(index_, 404);
  keystore.DeleteItem(other_index_, 10);
  EXPECT_TRUE(keystore.GetItem(index_, 11).empty());
  EXPECT_EQ(keystore.GetTotalSize(index_), 2u);

  // Key 405 is absent, the empty batch does nothing, and the batch under the other index must
  // leave key 10 of index_ alone. Only key 12 survives.
  keystore.BatchDeleteItems(index_, {10, 405});
  keystore.BatchDeleteItemsImpl(index_, {});
  keystore.BatchDeleteItemsImpl(other_index_, {10});
  EXPECT_EQ(keystore.GetAllKeys(index_), std::vector<uint64_t>{12});
  EXPECT_EQ(OnlyRow(keystore.GetItem(index_, 12)), Pattern(9, 3));
}

TEST_P(KeystoreContractTest, VersionedMapIsCompareAndSet) {
  Keystore& keystore = Make(BackingStoreType::INDEX);
  constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
  constexpr uint64_t kVersionKey = 42;
  // A map never pushed reads as an empty matrix at version 0.
  VersionedMap absent = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
  EXPECT_TRUE(absent.map.empty());
  EXPECT_EQ(absent.version, 0u);

  const Bytes a = Pattern(100, 1), b = Pattern(60, 2), c = Pattern(130, 3);
  // The push succeeds only when the expected version equals the stored one. The first push from 0
  // makes version 1. Repeating it with 0 is stale, and 5 is ahead, so both fail.
  EXPECT_TRUE(keystore.PushMapImpl(index_, kMapKey, a.data(), a.size(), kVersionKey, 0));
  EXPECT_FALSE(keystore.PushMapImpl(index_, kMapKey, b.data(), b.size(), kVersionKey, 0));
  EXPECT_FALSE(keystore.PushMapImpl(index_, kMapKey, b.data(), b.size(), kVersionKey, 5));
  VersionedMap first = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
  EXPECT_EQ(OnlyRow(first.map), a);
  EXPECT_EQ(first.version, 1u);

  // Expecting 1 succeeds, and the version moves to 2.
  EXPECT_TRUE(keystore.PushMapImpl(index_, kMapKey, c.data(), c.size(), kVersionKey, 1));
  VersionedMap second = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
  EXPECT_EQ(OnlyRow(second.map), c);
  EXPECT_EQ(second.version, 2u);

  // Another index keeps its own map and version.
  VersionedMap other = keystore.GetMapImpl(other_index_, kMapKey, kVersionKey);
  EXPECT_TRUE(other.map.empty());
  EXPECT_EQ(other.version, 0u);
  // Through the PushMap and GetMap wrappers, the other index goes from 0 to 1, while index_ stays
  // at 2.
  EXPECT_TRUE(keystore.PushMap(other_index_, kMapKey, b.data(), b.size(), kVersionKey, 0));
  EXPECT_EQ(keystore.GetMap(other_index_, kMapKey, kVersionKey).version, 1u);
  EXPECT_EQ(keystore.GetMapImpl(index_, kMapKey, kVersionKey).version, 2u);
}

TEST_P(KeystoreContractTest, MapCompareAndSetComparesTheStoredBytesToo) {
  constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
  constexpr uint64_t kVersionKey = 42;
  const Bytes a = Pattern(100, 1), b = Pattern(100, 2), next = Pattern(70, 3);
  Bytes a_but_last = a;
  // Flipping the lowest bit of the last byte gives a map of the same length that differs in one
  // byte only.
  a_but_last.back() ^= 1;
  const Bytes a_prefix(a.begin(), a.end() - 1);
  struct Case {
    const char* name;
    std::vector<const Bytes*> history;  // pushed in turn from version 0 (b after a delete)
    uint64_t expected_version;
    std::optional<Bytes> expected_map;  // empty: no map stored
    bool accepted;
  };
  const Bytes none;
  // A std::nullopt expected_map compares the version alone. The empty `none` means that no map may
  // be stored. The last case pushes a at 0 (making 1), deletes, then pushes b at 0 (again 1). A
  // caller still holding (1, a) matches the version but must fail on the bytes.
  const std::vector<Case> cases = {
      {"the bytes read", {&a}, 1, a, true},
      {"the version alone", {&a}, 1, std::nullopt, true},
      {"nothing stored, none expected", {}, 0, none, true},
      {"one byte differs", {&a}, 1, a_but_last, false},
      {"a prefix of them", {&a}, 1, a_prefix, false},
      {"none expected, one stored", {&a}, 1, none, false},
      {"bytes expected, none stored", {}, 0, a, false},
      {"the bytes at another version", {&a, &b}, 1, a, false},
      // Deleted and begun anew: the same version, another map.
      {"the version of an earlier history", {&a, nullptr, &b}, 1, a, false},
  };
  Keystore& keystore = Make(BackingStoreType::INDEX);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a deleted index, so earlier cases leave no map behind.
    keystore.DeleteIndexImpl(index_);
    uint64_t version = 0;
    for (const Bytes* pushed : c.history) {
      if (pushed == nullptr) {
        keystore.DeleteIndexImpl(index_);
        version = 0;
        continue;
      }
      // Versions are pushed as 0, 1 and so on, each expecting the one before. A nullptr in the
      // history resets this to 0 along with the delete.
      ASSERT_TRUE(keystore.PushMapImpl(index_, kMapKey, pushed->data(), pushed->size(),
                                       kVersionKey, version++));
    }
    const VersionedMap before = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
    ExpectedMap expected;
    // The ExpectedMap stays default when the case names no bytes. Otherwise it spans the case's
    // bytes, an empty span for `none`.
    if (c.expected_map) expected = std::span<const uint8_t>(*c.expected_map);
    EXPECT_EQ(keystore.CompareAndSetMapImpl(index_, kMapKey, next.data(), next.size(), kVersionKey,
                                            c.expected_version, expected),
              c.accepted);
    const VersionedMap after = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
    if (c.accepted) {
      EXPECT_EQ(OnlyRow(after.map), next);
      EXPECT_EQ(after.version, c.expected_version + 1);
    } else {
      // OnlyRow is called only on a non-empty map, so an absent map compares as empty bytes. A
      // refused push must leave both the bytes and the version as they were.
      EXPECT_EQ(after.map.empty() ? Bytes() : OnlyRow(after.map),
                before.map.empty() ? Bytes() : OnlyRow(before.map));
      EXPECT_EQ(after.version, before.version);
    }
  }
}

TEST_P(KeystoreContractTest, ItemCompareAndSetStoresOnlyOverTheBytesExpected) {
  Keystore& keystore = Make(BackingStoreType::INDEX);
  const Bytes a = Pattern(40, 1), b = Pattern(40, 2), c = Pattern(12, 3);
  Bytes a_but_first = a;
  a_but_first.front() ^= 1;
  const Bytes a_prefix(a.begin(), a.end() - 1);
  const Bytes none;
  struct Case {
    const char* name;
    uint64_t key;
    const Bytes* stored;  // null: no item
    const Bytes* expected;
    bool accepted;
  };
  // Each case uses its own key, so all of them go in one batch, and each key must be decided on
  // its own bytes, whatever the others do.
  const std::vector<Case> cases = {
      {"the bytes stored", 1, &a, &a, true},
      {"absent, none expected", 2, nullptr, &none, true},
      {"another value", 3, &b, &a, false},
      {"one byte differs", 4, &a, &a_but_first, false},
      {"a prefix of them", 5, &a, &a_prefix, false},
      {"bytes expected, none stored", 6, nullptr, &a, false},
      {"none expected, one stored", 7, &c, &none, false},
  };
  std::vector<uint64_t> keys;
  std::vector<Bytes> expected, values;
  for (const Case& c : cases) {
    // Stored through the variable push, so the 12-byte c can sit beside 40-byte values.
    if (c.stored != nullptr) keystore.BatchPushVariableImpl(index_, {c.key}, {*c.stored});
    keys.push_back(c.key);
    expected.push_back(*c.expected);
    // Each new value is 20 + key bytes long, so every key gets a distinct value.
    values.push_back(Pattern(20 + c.key, static_cast<uint8_t>(10 + c.key)));
  }
  const std::vector<bool> stored = keystore.CompareAndSetItemsImpl(index_, keys, expected, values);
  ASSERT_EQ(stored.size(), cases.size());
  const std::vector<Bytes> now = keystore.BatchGetVariableImpl(index_, keys);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stored[i], cases[i].accepted);
    const Bytes before = cases[i].stored ? *cases[i].stored : Bytes();
    // An accepted key holds its new value; a refused key holds what it held before, or nothing.
    EXPECT_EQ(now[i], cases[i].accepted ? values[i] : before);
  }
  // Another index holds none of them.
  for (const Bytes& value : keystore.BatchGetVariableImpl(other_index_, keys)) {
    EXPECT_TRUE(value.empty());
  }

  // Bad arguments write nothing.
  const std::vector<uint64_t> fresh = {100, 101};
  // An empty batch, and expected or value lists whose length differs from the keys, are rejected.
  // The read below shows that neither fresh key was written.
  EXPECT_THROW(keystore.CompareAndSetItemsImpl(index_, {}, {}, {}), std::invalid_argument);
  EXPECT_THROW(keystore.CompareAndSetItemsImpl(index_, fresh, {none}, {a, b}),
               std::invalid_argument);
  EXPECT_THROW(keystore.CompareAndSetItemsImpl(index_, fresh, {none, none}, {a}),
               std::invalid_argument);
  for (const Bytes& value : keystore.BatchGetVariableImpl(index_, fresh)) {
    EXPECT_TRUE(value.empty());
  }
}

TEST_P(KeystoreContractTest, ConcurrentItemCompareAndSetsHaveOneWinner) {
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 8;
  std::vector<Keystore*> keystores;
  // One keystore per thread, so every thread acts as a separate client of the store.
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::INDEX));
  const Bytes seed = Pattern(16, 0);
  keystores[0]->BatchPushVariableImpl(index_, {7}, {seed});
  // Over a stored item, and over an absent one.
  for (const auto& [key, read] : std::vector<std::pair<uint64_t, Bytes>>{{7, seed}, {8, {}}}) {
    SCOPED_TRACE(key);
    const std::vector<int> winners = WinnersOf(kThreads, [&](int t) -> bool {
      // Seeds t + 1 avoid seed 0, which is the seed value, so the stored bytes name the winning
      // thread.
      const Bytes mine = Pattern(16, static_cast<uint8_t>(t + 1));
      return keystores[t]->CompareAndSetItemsImpl(index_, {key}, {read}, {mine}).at(0);
    });
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(keystores[0]->BatchGetVariableImpl(index_, {key}).at(0),
              Pattern(16, static_cast<uint8_t>(winners[0] + 1)));
  }
}

// Batches naming the same keys in opposite and shuffled orders: a store that
// locks the keys of a batch in the caller's order makes them wait on each
// other until a lock wait gives up, and the batch fails.
TEST_P(KeystoreContractTest, ItemCompareAndSetBatchesInAnyKeyOrderAllSettle) {
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  constexpr uint64_t kKeys = 24;
  std::vector<Keystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::INDEX));
  const std::vector<uint64_t> ascending = FarApartKeys(kKeys);
  const std::vector<std::vector<uint64_t>> orders = KeyOrders(kThreads, ascending);
  // Every key holds the winner's thread number of the last round (none yet).
  std::vector<Bytes> held(kKeys);
  // The seeds round * 16 + t (up to 55 here) give every round and thread its own value.
  auto value_of = [](int round, int t) { return Pattern(12, static_cast<uint8_t>(round * 16 + t)); };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<bool>> results(kThreads);
    std::atomic<int> failures{0};
    WinnersOf(kThreads, [&](int t) {
      const std::vector<uint64_t>& keys = orders[t];
      std::vector<Bytes> expected, values;
      for (uint64_t key : keys) {
        // Finds the key's position in `ascending`, which is also its slot in `held`.
        expected.push_back(held[std::find(ascending.begin(), ascending.end(), key) -
                                ascending.begin()]);
        values.push_back(value_of(round, t));
      }
      try {
        results[t] = keystores[t]->CompareAndSetItemsImpl(index_, keys, expected, values);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        failures.fetch_add(1);
      }
      // The return value is ignored; the per-key outcomes are kept in results[t] instead.
      return true;
    });
    ASSERT_EQ(failures.load(), 0);
    const std::vector<Bytes> now = keystores[0]->BatchGetVariableImpl(index_, ascending);
    for (uint64_t k = 0; k < kKeys; ++k) {
      // The stored value names the one thread told it stored that key.
      std::vector<int> winners;
      for (int t = 0; t < kThreads; ++t) {
        // Each thread's results follow its own key order, so the key's position is looked up in
        // that order.
        const size_t at = std::find(orders[t].begin(), orders[t].end(), ascending[k]) -
                          orders[t].begin();
        // Results are filled only when the call did not throw, and failures were asserted to be
        // zero above.
        ASSERT_EQ(results[t].size(), kKeys);
        if (results[t][at]) winners.push_back(t);
      }
      // For each key, exactly one thread may be told it stored, and the stored bytes must be that
      // thread's.
      ASSERT_EQ(winners.size(), 1u) << "key " << k;
      EXPECT_EQ(now[k], value_of(round, winners[0])) << "key " << k;
      held[k] = now[k];
    }
  }
}

// Pushes, deletes and compare-and-sets of one set of keys, each batch in its
// own key order, at once: each kind of batch (and each pair of kinds) that
// takes the locks of its keys in the caller's order can close a circle with
// another and fail.
TEST_P(KeystoreContractTest, ItemBatchWritesOfEveryKindInAnyKeyOrderAllSettle) {
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 9;
  constexpr int kRounds = 6;
  constexpr uint64_t kKeys = 40;
  std::vector<Keystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::INDEX));
  const std::vector<uint64_t> ascending = FarApartKeys(kKeys);
  const std::vector<std::vector<uint64_t>> orders = KeyOrders(kThreads, ascending);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> failures{0};
    WinnersOf(kThreads, [&](int t) {
      const std::vector<uint64_t>& keys = orders[t];
      // Every key in the batch gets the same value for this thread and round.
      const std::vector<Bytes> values(kKeys, Pattern(12, static_cast<uint8_t>(round * 16 + t)));
      try {
        // Thread t's kind of batch turns with t / 3, so that every kind
        // meets every order.
        switch ((t / 3 + round) % 3) {
          case 0: keystores[t]->BatchPushVariableImpl(index_, keys, values); break;
          case 1: keystores[t]->BatchDeleteItemsImpl(index_, keys); break;
          default: {
            // Replaces what it reads, unless another batch came between.
            const std::vector<Bytes> read = keystores[t]->BatchGetVariableImpl(index_, keys);
            // The outcome is ignored; only a thrown failure counts.
            keystores[t]->CompareAndSetItemsImpl(index_, keys, read, values);
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        failures.fetch_add(1);
      }
      return true;
    });
    // Only the absence of failures is checked. The final contents depend on timing.
    ASSERT_EQ(failures.load(), 0);
  }
}

TEST_P(KeystoreContractTest, ConcurrentMapPushesHaveExactlyOneWinnerPerVersion) {
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 8;
  constexpr uint64_t kMapKey = 7, kVersionKey = 42;
  std::vector<Keystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::INDEX));
  const Bytes seed = Pattern(16, 0);
  // The seed makes version 1, and every thread then expects version 1.
  ASSERT_TRUE(keystores[0]->PushMapImpl(index_, kMapKey, seed.data(), seed.size(), kVersionKey, 0));

  const std::vector<int> winners = WinnersOf(kThreads, [&](int t) {
    const Bytes mine = Pattern(16, static_cast<uint8_t>(t + 1));
    // Seeds t + 1 differ from the seed's 0, so any winner changes the bytes.
    return keystores[t]->PushMapImpl(index_, kMapKey, mine.data(), mine.size(), kVersionKey, 1);
  });
  EXPECT_EQ(winners.size(), 1u);
  VersionedMap result = keystores[0]->GetMapImpl(index_, kMapKey, kVersionKey);
  // One push took the version from 1 to 2; a second winner would have failed its version check.
  EXPECT_EQ(result.version, 2u);
  ASSERT_EQ(result.map.cols, 16u);
  EXPECT_NE(OnlyRow(result.map), seed);
}

TEST_P(KeystoreContractTest, ConfigItemsAreNamedAndIndependentOfIndexes) {
  if (!GetParam().keeps_config_items) GTEST_SKIP() << "keeps no config items";
  Keystore& keystore = Make(BackingStoreType::CONFIG);
  const std::string name = ConfigName("idx.nvs");
  EXPECT_FALSE(keystore.ConfigItemExists(name));
  keystore.PushConfigItem(name, Pattern(33, 1).data(), 33);
  EXPECT_TRUE(keystore.ConfigItemExists(name));
  EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(name)), Pattern(33, 1));

  // A second push replaces the item, even with a shorter value.
  keystore.PushConfigItem(name, Pattern(5, 2).data(), 5);
  EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(name)), Pattern(5, 2));

  // Another keystore of the location sees the same namespace.
  Keystore& second = Make(BackingStoreType::CONFIG);
  EXPECT_TRUE(second.ConfigItemExists(name));

  // Deleting an index leaves config items alone.
  keystore.DeleteIndexImpl(index_);
  EXPECT_TRUE(keystore.ConfigItemExists(name));
  keystore.DeleteConfigItem(name);
  EXPECT_FALSE(keystore.ConfigItemExists(name));
  // Deleting a name never stored is a quiet no-op, and ConfigName records it for cleanup like any
  // other.
  keystore.DeleteConfigItem(ConfigName("never_stored"));
}

TEST_P(KeystoreContractTest, ConfigItemIfAbsentNeverReplacesAnItem) {
  Keystore& keystore = Make(BackingStoreType::CONFIG);
  const std::string name = ConfigName("claimed.nei");
  if (!GetParam().keeps_config_items) {
    // Nothing is kept, so no name is ever taken.
    EXPECT_TRUE(keystore.PushConfigItemIfAbsent(name, Pattern(9, 1).data(), 9));
    EXPECT_TRUE(keystore.PushConfigItemIfAbsent(name, Pattern(9, 2).data(), 9));
    EXPECT_FALSE(keystore.ConfigItemExists(name));
    return;
  }
  EXPECT_TRUE(keystore.PushConfigItemIfAbsent(name, Pattern(9, 1).data(), 9));
  // A second claim fails, even with other bytes and even from another keystore, and the first 9
  // bytes stay.
  EXPECT_FALSE(keystore.PushConfigItemIfAbsent(name, Pattern(4, 2).data(), 4));
  EXPECT_FALSE(Make(BackingStoreType::CONFIG).PushConfigItemIfAbsent(name, Pattern(4, 3).data(), 4));
  EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(name)), Pattern(9, 1));
  // An item stored by a plain push counts as taken too.
  const std::string pushed = ConfigName("pushed.nei");
  keystore.PushConfigItem(pushed, Pattern(5, 4).data(), 5);
  EXPECT_FALSE(keystore.PushConfigItemIfAbsent(pushed, Pattern(5, 5).data(), 5));
  EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(pushed)), Pattern(5, 4));
  // A deleted name is free again.
  keystore.DeleteConfigItem(name);
  EXPECT_TRUE(keystore.PushConfigItemIfAbsent(name, Pattern(7, 6).data(), 7));
  EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(name)), Pattern(7, 6));
}

TEST_P(KeystoreContractTest, ConcurrentConfigClaimsHaveExactlyOneWinner) {
  if (!GetParam().keeps_config_items) GTEST_SKIP() << "keeps no config items";
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<Keystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::CONFIG));
  for (int round = 0; round < kRounds; ++round) {
    // A fresh name each round, so every round starts unclaimed.
    const std::string name = ConfigName("race" + std::to_string(round) + ".nei");
    const std::vector<int> winners = WinnersOf(kThreads, [&](int t) {
      const Bytes mine = Pattern(12, static_cast<uint8_t>(t + 1));
      return keystores[t]->PushConfigItemIfAbsent(name, mine.data(), mine.size());
    });
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    // The stored bytes name the single winner.
    EXPECT_EQ(OnlyRow(keystores[0]->LoadConfigItem(name)),
              Pattern(12, static_cast<uint8_t>(winners[0] + 1)));
  }
}

TEST_P(KeystoreContractTest, ConditionalConfigDeleteRemovesOnlyTheBytesStored) {
  Keystore& keystore = Make(BackingStoreType::CONFIG);
  const Bytes stored = Pattern(9, 1);
  if (!GetParam().keeps_config_items) {
    // Nothing is kept, so no item is ever there to remove.
    const std::string name = ConfigName("kept.nei");
    keystore.PushConfigItem(name, stored.data(), stored.size());
    // A backend that keeps nothing always reports that nothing was removed.
    EXPECT_FALSE(keystore.DeleteConfigItemIf(name, stored.data(), stored.size()));
    return;
  }
  Bytes last_differs = stored;
  last_differs.back() ^= 0x01;
  const Bytes longer = [&] {
    Bytes bytes = stored;
    bytes.push_back(0);
    return bytes;
  }();
  struct Case {
    const char* what;
    bool present;   // whether `stored` is there before the call
    Bytes given;    // the bytes the call names
    bool removes;
  };
  // Removal needs an exact match of length and bytes. A one-bit change, a prefix, an extra byte or
  // no bytes all leave the item. An absent item is never reported as removed.
  const std::vector<Case> cases = {
      {"the bytes stored", true, stored, true},
      {"other bytes of the same size", true, Pattern(9, 2), false},
      {"the last byte differs", true, last_differs, false},
      {"a prefix of the bytes stored", true, Bytes(stored.begin(), stored.end() - 1), false},
      {"the bytes stored and one more", true, longer, false},
      {"no bytes", true, Bytes(), false},
      {"an absent item", false, stored, false},
      {"an absent item, no bytes", false, Bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's position in the table gives it its own name, for example "if_2.nvs" after the
    // prefix, so cases do not interfere.
    const std::string name = ConfigName(std::string("if_") + std::to_string(&c - cases.data()) +
                                        ".nvs");
    if (c.present) keystore.PushConfigItem(name, stored.data(), stored.size());
    EXPECT_EQ(keystore.DeleteConfigItemIf(name, c.given.data(), c.given.size()), c.removes);
    // The item remains exactly when it was stored and not removed, and then with its original
    // bytes.
    EXPECT_EQ(keystore.ConfigItemExists(name), c.present && !c.removes);
    if (c.present && !c.removes) {
      EXPECT_EQ(OnlyRow(keystore.LoadConfigItem(name)), stored);
    }
  }

  // Removed through another keystore of the location; once gone, the same
  // call finds nothing and the name is free again.
  const std::string name = ConfigName("shared.nei");
  keystore.PushConfigItem(name, stored.data(), stored.size());
  Keystore& other = Make(BackingStoreType::CONFIG);
  // Conditional removal through another keystore of the same location must see this keystore's
  // item.
  EXPECT_TRUE(other.DeleteConfigItemIf(name, stored.data(), stored.size()));
  EXPECT_FALSE(keystore.ConfigItemExists(name));
  EXPECT_FALSE(keystore.DeleteConfigItemIf(name, stored.data(), stored.size()));
  EXPECT_TRUE(keystore.PushConfigItemIfAbsent(name, Pattern(4, 3).data(), 4));
}

// A client reads an item, decides it is its own and removes it; another
// client of the store replaced it, or removed it and stored another, in
// between: that client's item stays.
TEST_P(KeystoreContractTest, ConditionalConfigDeleteLeavesAnItemStoredSinceTheRead) {
  if (!GetParam().keeps_config_items) GTEST_SKIP() << "keeps no config items";
  Keystore& reader = Make(BackingStoreType::CONFIG);
  Keystore& writer = Make(BackingStoreType::CONFIG);
  const Bytes old_item = Pattern(16, 1);
  const Bytes new_item = Pattern(16, 2);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> meanwhile;  // the writer's step
  };
  const std::vector<Case> cases = {
      {"replaced", [&](const std::string& name) {
         writer.PushConfigItem(name, new_item.data(), new_item.size());
       }},
      {"removed and stored anew", [&](const std::string& name) {
         writer.DeleteConfigItem(name);
         EXPECT_TRUE(writer.PushConfigItemIfAbsent(name, new_item.data(), new_item.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = ConfigName(std::string("taken_") + std::to_string(&c - cases.data()) +
                                        ".ned");
    writer.PushConfigItem(name, old_item.data(), old_item.size());
    // The reader keeps the bytes it read, as a client that decided the item is its own would.
    const Bytes read = OnlyRow(reader.LoadConfigItem(name));
    ASSERT_EQ(read, old_item);
    c.meanwhile(name);
    // The reader's bytes no longer match the stored ones, so its removal must fail and the
    // writer's item stays.
    EXPECT_FALSE(reader.DeleteConfigItemIf(name, read.data(), read.size()));
    EXPECT_EQ(OnlyRow(writer.LoadConfigItem(name)), new_item);
  }
}

// Rounds of several clients removing one item they all read, released
// together; in half of them another client replaces the item at the same
// moment. At most one removal wins, and a replacement is never removed: it
// came either after the removal or before every compare.
TEST_P(KeystoreContractTest, ConcurrentConditionalConfigDeletesNeverRemoveAReplacement) {
  if (!GetParam().keeps_config_items) GTEST_SKIP() << "keeps no config items";
  if (!GetParam().concurrent_use) GTEST_SKIP() << "used by one thread at a time";
  constexpr int kThreads = 6;  // thread 0 replaces, the others remove
  constexpr int kRounds = 20;
  std::vector<Keystore*> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(&Make(BackingStoreType::CONFIG));
  const Bytes read = Pattern(24, 1);
  const Bytes replacement = Pattern(24, 2);
  for (int round = 0; round < kRounds; ++round) {
    // Odd rounds race a replacement against the removals; even rounds race the removals alone.
    const bool replaced = round % 2 == 1;
    const std::string name = ConfigName("removal" + std::to_string(round) + ".nvs");
    // Each round stores the item once, before the threads start, so every remover compares against
    // the same bytes.
    keystores[0]->PushConfigItem(name, read.data(), read.size());
    const std::vector<int> winners = WinnersOf(kThreads, [&](int t) {
      if (t > 0) return keystores[t]->DeleteConfigItemIf(name, read.data(), read.size());
      if (replaced) keystores[0]->PushConfigItem(name, replacement.data(), replacement.size());
      // Thread 0 never counts as a winner, so the winners are removers only.
      return false;
    });
    if (replaced) {
      // At most one removal may win, and the replacement must survive with its own bytes.
      ASSERT_LE(winners.size(), 1u) << "round " << round;
      ASSERT_TRUE(keystores[0]->ConfigItemExists(name)) << "round " << round;
      EXPECT_EQ(OnlyRow(keystores[0]->LoadConfigItem(name)), replacement) << "round " << round;
    } else {
      // With no replacement, exactly one of the five removals wins and the item is gone.
      ASSERT_EQ(winners.size(), 1u) << "round " << round;
      EXPECT_FALSE(keystores[0]->ConfigItemExists(name)) << "round " << round;
    }
  }
}

TEST_P(KeystoreContractTest, DeleteIndexRemovesOneStoreOfOneIndex) {
  Keystore& vectors = Make(BackingStoreType::VECTORS);
  Keystore& index_store = Make(BackingStoreType::INDEX);
  const Bytes map = Pattern(20, 1);
  for (Keystore* keystore : {&vectors, &index_store}) {
    keystore->BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(8, 1), Pattern(8, 2)}));
    // Both stores write items and a map at version 1 under the same index.
    keystore->PushMapImpl(index_, 100, map.data(), map.size(), 42, 0);
  }
  vectors.BatchPushItemsImpl(other_index_, {1}, Matrix({Pattern(8, 3)}));

  // This removes the items and map of index_ in the VECTORS store only. Its other index and the
  // INDEX store keep theirs.
  vectors.DeleteIndexImpl(index_);
  EXPECT_EQ(vectors.GetTotalSize(index_), 0u);
  EXPECT_TRUE(vectors.GetItem(index_, 1).empty());
  VersionedMap gone = vectors.GetMapImpl(index_, 100, 42);
  EXPECT_TRUE(gone.map.empty());
  EXPECT_EQ(gone.version, 0u);
  EXPECT_EQ(OnlyRow(vectors.GetItem(other_index_, 1)), Pattern(8, 3));
  EXPECT_EQ(OnlyRow(index_store.GetItem(index_, 2)), Pattern(8, 2));
  EXPECT_EQ(index_store.GetMapImpl(index_, 100, 42).version, 1u);

  // The index can be written again at once, its map starting over.
  vectors.BatchPushItemsImpl(index_, {5}, Matrix({Pattern(8, 5)}));
  EXPECT_EQ(vectors.GetTotalSize(index_), 1u);
  // After the delete the map starts over, so a push expecting version 0 succeeds.
  EXPECT_TRUE(vectors.PushMapImpl(index_, 100, map.data(), map.size(), 42, 0));
  // Deleting an index that was never written must not fail.
  vectors.DeleteIndexImpl(other_index_ + 1000);  // never written: no failure
}

TEST_P(KeystoreContractTest, StoreKindsOfOneIndexStayApart) {
  Keystore& index_store = Make(BackingStoreType::INDEX);
  Keystore& id_store = Make(BackingStoreType::ID);
  index_store.PushItem(index_, 1, Pattern(4, 1).data(), 4);
  // The same index and key hold separate values, 4 and 6 bytes long, in the INDEX and ID stores.
  id_store.PushItem(index_, 1, Pattern(6, 2).data(), 6);
  EXPECT_EQ(OnlyRow(index_store.GetItem(index_, 1)), Pattern(4, 1));
  EXPECT_EQ(OnlyRow(id_store.GetItem(index_, 1)), Pattern(6, 2));
  // Each store counts only its own key.
  EXPECT_EQ(index_store.GetTotalSize(index_), 1u);
  EXPECT_EQ(id_store.GetTotalSize(index_), 1u);
}

}  // namespace nivora_encrypted_index::internal::backing_store::testing
