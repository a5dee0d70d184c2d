// The plans of the PostgreSQL keystore's statements at the server's own
// settings (JIT on, default costs), with fresh statistics and with those of
// a table emptied, vacuumed and filled again before it was analysed (zero
// rows). A batch statement must read the batch's rows only, never a nested
// loop that tests every row of the store against every key; and no
// statement may be planned at a cost that sets off the server's JIT, whose
// compiling takes far longer than the statement runs. The server reports
// each plan to the keystore's session (auto_explain at NOTICE level), as
// run, with a "JIT" section when it compiled the statement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "backing_store/byte_rows.h"
#include "backing_store/external/postgres/postgres_keystore.h"
#include "backing_store/log_capture.h"
#include "postgres_test_support.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

using nlohmann::json;

constexpr char kPlanNotice[] = "[INFO] Postgres notice: NOTICE: duration: ";

// The plans auto_explain sent among `lines`, each as its JSON document.
std::vector<json> PlansIn(const std::vector<std::string>& lines) {
  std::vector<json> plans;
  for (const std::string& line : lines) {
    if (!line.starts_with(kPlanNotice)) continue;
    plans.push_back(json::parse(line.substr(line.find('{'))));
  }
  return plans;
}

// Appends to `faults` every node of `node`'s tree that scans `table` for
// anything but the batch's keys, and every nested loop that compares the
// rows of its two sides by a join filter.
void FindFaults(const json& node, const std::string& table, std::vector<std::string>& faults) {
  const std::string type = node.value("Node Type", "");
  if (type == "Nested Loop" && node.contains("Join Filter")) {
    faults.push_back("nested loop with join filter " + node["Join Filter"].get<std::string>());
  }
  if (node.value("Relation Name", "") == table && type != "ModifyTable") {
    // A bitmap heap scan reads the pages its index scan found, by that
    // scan's condition.
    const std::string index_cond = node.value("Index Cond", node.value("Recheck Cond", ""));
    const std::string filter = node.value("Filter", "");
    if (index_cond.find("(key)") == std::string::npos &&
        filter.find("(key)::text = ANY") == std::string::npos) {
      faults.push_back(type + " of " + table + " by (" + index_cond + ") filter (" + filter +
                       ")");
    }
  }
  for (const json& child : node.value("Plans", json::array())) FindFaults(child, table, faults);
}

TEST(PostgresBatchPlansTest, StatementsReadTheirKeysOnlyAndSetOffNoJitWhateverTheStatistics) {
  RawConnection raw;
  // The server's own settings, which the keystore's sessions keep.
  ASSERT_EQ(raw.Scalar("SHOW jit"), "on");
  const double jit_above_cost = std::stod(raw.Scalar("SHOW jit_above_cost"));
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "statistics of an emptied table" : "fresh statistics");
    const std::string table = UniqueTableName("plans");
    nivora::DBConfig config = PostgresConfig(table);
    *config.db_connection_string +=
        " options='-c session_preload_libraries=auto_explain -c auto_explain.log_min_duration=0 "
        "-c auto_explain.log_level=notice -c auto_explain.log_format=json'";
    PostgresKeystore keystore(config, BackingStoreType::VECTORS);
    raw.Query("ALTER TABLE " + table + " SET (autovacuum_enabled = off)");
    constexpr uint64_t kIndex = 77;
    constexpr uint64_t kOther = 78;
    std::vector<uint64_t> keys(3000);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = 1000003 * (i + 1);
    const std::vector<Bytes> values(keys.size(), Bytes(8, 1));
    const auto fill = [&] {
      for (uint64_t index : {kIndex, kOther}) keystore.BatchPushVariableImpl(index, keys, values);
    };
    const std::string tuples = "SELECT reltuples FROM pg_class WHERE relname = '" + table + "'";
    fill();
    if (stale) {
      // The statistics of an empty table that keeps its pages: zero rows.
      raw.Query("DELETE FROM " + table);
      raw.Query("VACUUM (ANALYZE, TRUNCATE false) " + table);
      fill();
      ASSERT_EQ(raw.Scalar(tuples), "0");
    } else {
      raw.Query("ANALYZE " + table);
      ASSERT_EQ(raw.Scalar(tuples), std::to_string(2 * keys.size()));
    }

    LogCapture log;
    const std::vector<uint64_t> half(keys.begin(), keys.begin() + keys.size() / 2);
    const std::vector<uint64_t> few(keys.begin(), keys.begin() + 20);
    keystore.BatchPushVariableImpl(kIndex, half, std::vector<Bytes>(half.size(), Bytes(8, 1)));
    keystore.SetValueSizeImpl(kIndex, 8);
    keystore.BatchGetItemsImpl(kIndex, half);
    const std::vector<Bytes> current(few.size(), Bytes(8, 1));
    const std::vector<Bytes> next(few.size(), Bytes(8, 2));
    EXPECT_THAT(keystore.CompareAndSetItemsImpl(kIndex, few, current, next),
                ::testing::Each(true));
    const std::vector<uint64_t> rest(half.begin() + few.size(), half.end());
    const std::vector<Bytes> same(rest.size(), Bytes(8, 1));
    EXPECT_THAT(keystore.CompareAndSetItemsImpl(kIndex, rest, same, same), ::testing::Each(true));
    const Bytes map(16, 3);
    EXPECT_TRUE(keystore.CompareAndSetMapImpl(kIndex, 1, map.data(), map.size(), 2, 0, {}));
    keystore.BatchDeleteItemsImpl(kIndex, few);
    keystore.BatchDeleteItemsImpl(kIndex, half);
    EXPECT_EQ(keystore.GetTotalSize(kIndex), keys.size() - half.size() + 2);
    keystore.DeleteIndexImpl(kOther);

    int pushes = 0, gets = 0, compare_and_sets = 0, deletes = 0, plans = 0;
    for (const json& plan : PlansIn(log.Lines())) {
      const std::string text = plan.value("Query Text", "");
      ++plans;
      EXPECT_FALSE(plan.contains("JIT")) << text.substr(0, 300);
      EXPECT_LT(plan["Plan"]["Total Cost"].get<double>(), jit_above_cost) << text.substr(0, 300);
      pushes += text.starts_with("INSERT INTO " + table + " (key, value, index_name) VALUES");
      const bool get = text.starts_with("SELECT key, value FROM " + table);
      const bool compare_and_set = text.find("UPDATE " + table) != std::string::npos;
      const bool batch_delete = text.starts_with("WITH locked") &&
                                text.find("DELETE FROM " + table) != std::string::npos;
      if (!get && !compare_and_set && !batch_delete) continue;
      gets += get;
      compare_and_sets += compare_and_set;
      deletes += batch_delete;
      std::vector<std::string> faults;
      FindFaults(plan["Plan"], table, faults);
      EXPECT_THAT(faults, ::testing::IsEmpty()) << text.substr(0, 300);
    }
    // Every statement was seen (a group of a thousand is one statement).
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(gets, 1);
    EXPECT_EQ(compare_and_sets, 3);
    EXPECT_EQ(deletes, 2);
    // Besides: stripe locks, the map compare-and-set, its lock, the count,
    // the index's locks and its delete.
    EXPECT_GE(plans, 12);
  }
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
