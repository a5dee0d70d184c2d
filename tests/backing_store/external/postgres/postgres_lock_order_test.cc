// PostgresKeystore: two keystores whose statements lock the same rows of one
// index never wait for each other in a circle. A third session holds one row
// so that the two statements stop at a chosen point, each holding a row the
// other still needs once it goes on; the server then reports "deadlock
// detected" unless the keystore orders or excludes the two.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/byte_rows.h"
#include "backing_store/external/postgres/postgres_keystore.h"
#include "backing_store/external/postgres/postgres_statements.h"
#include "backing_store/item_bytes.h"
#include "postgres_test_support.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

// Keys whose decimal texts sort as version < held < map, while the map
// compare-and-set names the map row first: the pair of a versioned map whose
// version key sorts first as text.
constexpr uint64_t kVersionKey = 10;
constexpr uint64_t kHeldKey = 5;
constexpr uint64_t kMapKey = 9;
constexpr uint64_t kIndex = 7000;

using Operation = std::function<void(PostgresKeystore&)>;

struct Case {
  const char* name;
  // Rows inserted in this order, which is the order a scan of the table
  // meets them in: a fresh table keeps them where they were appended.
  std::vector<uint64_t> heap_order;
  Operation first;   // stops at kHeldKey, holding a row `second` needs
  Operation second;  // stops at that row, holding one `first` needs next
};

Bytes Value(uint64_t key) { return Bytes(8, static_cast<uint8_t>(key)); }

// The stored value of each key: the version row holds version 1.
Bytes Stored(uint64_t key) {
  if (key != kVersionKey) return Value(key);
  const auto bytes = EncodeVersion(1);
  return Bytes(bytes.begin(), bytes.end());
}

void PushMap(PostgresKeystore& keystore) {
  const Bytes map = {1, 2, 3};
  keystore.PushMapImpl(kIndex, kMapKey, map.data(), map.size(), kVersionKey, 1);
}
void DeleteIndex(PostgresKeystore& keystore) { keystore.DeleteIndexImpl(kIndex); }
Operation BatchDelete(std::vector<uint64_t> keys) {
  return [keys](PostgresKeystore& keystore) { keystore.BatchDeleteItemsImpl(kIndex, keys); };
}
Operation BatchPush(std::vector<uint64_t> keys) {
  return [keys](PostgresKeystore& keystore) {
    keystore.BatchPushItemsImpl(kIndex, keys, Matrix(std::vector<Bytes>(keys.size(), Bytes(8, 0xEE))));
  };
}
// Replaces each item's stored value, naming the keys in this order.
Operation CompareAndSetItems(std::vector<uint64_t> keys) {
  return [keys](PostgresKeystore& keystore) {
    std::vector<Bytes> expected, values;
    for (uint64_t key : keys) {
      expected.push_back(Stored(key));
      values.push_back(Bytes(8, 0xEE));
    }
    keystore.CompareAndSetItemsImpl(kIndex, keys, expected, values);
  };
}

class PostgresLockOrderTest : public ::testing::Test {
 protected:
  // A keystore on a session of its own, known to the server by `name`.
  std::unique_ptr<PostgresKeystore> Make(const std::string& name) {
    nivora::DBConfig config = PostgresConfig(table_);
    // A lock wait that nothing ends fails the operation instead of the run.
    *config.db_connection_string +=
        " application_name=" + name + " options='-c lock_timeout=5000'";
    return std::make_unique<PostgresKeystore>(config, BackingStoreType::INDEX);
  }

  // Whether the session named `name` waits for a lock of any kind.
  bool WaitsForALock(const std::string& name) {
    return raw_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                       name + "' AND wait_event_type = 'Lock'") != "0";
  }
  // Polls, for at most 10 s, until `ready` holds; false if it never did.
  static bool Await(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Stores the case's rows, then: holds kHeldKey's row; starts `first` and
  // waits until it waits for a lock; starts `second` and waits until it
  // waits for one too (or is done); lets the row go. Returns what each of
  // the two threw, "" for nothing.
  std::vector<std::string> Interleave(const Case& c) {
    raw_.Query("TRUNCATE " + table_);
    const std::string store = std::to_string(StoreNumber(kIndex, BackingStoreType::INDEX));
    for (uint64_t key : c.heap_order) {
      std::string hex;
      for (uint8_t byte : Stored(key)) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
      }
      raw_.Query("INSERT INTO " + table_ + " VALUES ('" + std::to_string(key) + "', '\\x" + hex +
                 "'::bytea, " + store + ")");
    }
    // Rows of another index after ours, so that the planner reaches single
    // keys through the primary key, as it does on a table in use.
    raw_.Query("INSERT INTO " + table_ + " SELECT g::text, '\\x00'::bytea, 1 FROM "
               "generate_series(1, 20000) AS g");
    raw_.Query("ANALYZE " + table_);
    RawConnection holder;
    holder.Query("BEGIN");
    holder.Query("SELECT 1 FROM " + table_ + " WHERE key = '" + std::to_string(kHeldKey) +
                 "' AND index_name = " + store + " FOR UPDATE");

    std::vector<std::string> failures(2);
    std::vector<std::atomic<bool>> done(2);
    std::vector<std::jthread> threads;  // joined on every way out
    const Operation* operations[] = {&c.first, &c.second};
    for (size_t side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        try {
          (*operations[side])(*keystores_[side]);
        } catch (const std::exception& e) {
          failures[side] = e.what();
        }
        done[side] = true;
      });
      const bool stopped =
          Await([&] { return WaitsForALock(names_[side]) || (side == 1 && done[side]); });
      EXPECT_TRUE(stopped) << c.name << ": side " << side << " never waited";
      EXPECT_FALSE(done[0]) << c.name << ": the first statement did not wait for the held row";
    }
    holder.Query("COMMIT");
    threads.clear();
    return failures;
  }

  RawConnection raw_;
  const std::string table_ = UniqueTableName("lock_order");
  const std::string names_[2] = {"lock_order_first", "lock_order_second"};
  std::unique_ptr<PostgresKeystore> keystores_[2] = {Make(names_[0]), Make(names_[1])};
};

// The delete of a whole index meets the rows in the table's order; each
// writer here locks its two rows in the other order.
TEST_F(PostgresLockOrderTest, DeletingAnIndexNeverDeadlocksWithAWriterOfTwoOfItsRows) {
  const Case cases[] = {
      {"map compare-and-set", {kVersionKey, kHeldKey, kMapKey}, DeleteIndex, PushMap},
      {"batch delete", {kMapKey, kHeldKey, kVersionKey}, DeleteIndex,
       BatchDelete({kMapKey, kVersionKey})},
      {"batch push", {kMapKey, kHeldKey, kVersionKey}, DeleteIndex,
       BatchPush({kMapKey, kVersionKey})},
      {"item compare-and-set", {kMapKey, kHeldKey, kVersionKey}, DeleteIndex,
       CompareAndSetItems({kVersionKey, kMapKey})},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Interleave(c), ::testing::Each(::testing::Eq(""))) << c.name;
    // The delete took every row it found; none of the writers writes this one.
    EXPECT_EQ(raw_.Scalar("SELECT count(*) FROM " + table_ + " WHERE key = '" +
                          std::to_string(kHeldKey) + "' AND index_name = " +
                          std::to_string(StoreNumber(kIndex, BackingStoreType::INDEX))),
              "0")
        << c.name;
  }
}

// A batch over a map pair locks the version row first (its key sorts first
// as text), the map compare-and-set names the map row first; an item
// compare-and-set locks its rows in the order it names them.
TEST_F(PostgresLockOrderTest, MapCompareAndSetNeverDeadlocksWithABatchOverItsPair) {
  const std::vector<uint64_t> pair_and_held = {kVersionKey, kHeldKey, kMapKey};
  const Case cases[] = {
      {"batch delete", pair_and_held, BatchDelete(pair_and_held), PushMap},
      {"batch push", pair_and_held, BatchPush(pair_and_held), PushMap},
      {"item compare-and-set", pair_and_held, CompareAndSetItems(pair_and_held), PushMap},
      // Against this one, key text order alone is not enough: the map
      // compare-and-set must wait for the item compare-and-set's stripes.
      {"item compare-and-set, map row first", pair_and_held,
       CompareAndSetItems({kMapKey, kHeldKey, kVersionKey}), PushMap},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Interleave(c), ::testing::Each(::testing::Eq(""))) << c.name;
  }
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
