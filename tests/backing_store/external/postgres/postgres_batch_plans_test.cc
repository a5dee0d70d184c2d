// The plans of the PostgreSQL keystore's batch statements when the table's
// statistics say it is empty (emptied, vacuumed, filled again, not analysed
// since): each must read the batch's rows only, never a nested loop that
// tests every row of the store against every key. The server reports each
// plan to the keystore's session (auto_explain at NOTICE level), as run.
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
    const std::string index_cond = node.value("Index Cond", "");
    const std::string filter = node.value("Filter", "");
    if (index_cond.find("(key)") == std::string::npos &&
        filter.find("(key)::text = ANY") == std::string::npos) {
      faults.push_back(type + " of " + table + " by (" + index_cond + ") filter (" + filter +
                       ")");
    }
  }
  for (const json& child : node.value("Plans", json::array())) FindFaults(child, table, faults);
}

TEST(PostgresBatchPlansTest, BatchStatementsReadTheirKeysOnlyWhenStatisticsSayTheTableIsEmpty) {
  const std::string table = UniqueTableName("plans");
  nivora::DBConfig config = PostgresConfig(table);
  *config.db_connection_string +=
      " options='-c session_preload_libraries=auto_explain -c auto_explain.log_min_duration=0 "
      "-c auto_explain.log_level=notice -c auto_explain.log_format=json'";
  PostgresKeystore keystore(config, BackingStoreType::VECTORS);
  RawConnection raw;
  raw.Query("ALTER TABLE " + table + " SET (autovacuum_enabled = off)");
  constexpr uint64_t kIndex = 77;
  constexpr uint64_t kOther = 78;
  std::vector<uint64_t> keys(3000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 1000003 * (i + 1);
  const std::vector<Bytes> values(keys.size(), Bytes(8, 1));
  const auto fill = [&] {
    for (uint64_t index : {kIndex, kOther}) keystore.BatchPushVariableImpl(index, keys, values);
  };
  // The statistics of an empty table that keeps its pages: zero rows.
  fill();
  raw.Query("DELETE FROM " + table);
  raw.Query("VACUUM (ANALYZE, TRUNCATE false) " + table);
  fill();
  ASSERT_EQ(raw.Scalar("SELECT reltuples FROM pg_class WHERE relname = '" + table + "'"), "0");

  LogCapture log;
  const std::vector<uint64_t> half(keys.begin(), keys.begin() + keys.size() / 2);
  const std::vector<uint64_t> few(keys.begin(), keys.begin() + 20);
  keystore.SetValueSizeImpl(kIndex, 8);
  keystore.BatchGetItemsImpl(kIndex, half);
  const std::vector<Bytes> current(few.size(), Bytes(8, 1));
  const std::vector<Bytes> next(few.size(), Bytes(8, 2));
  EXPECT_THAT(keystore.CompareAndSetItemsImpl(kIndex, few, current, next), ::testing::Each(true));
  const std::vector<uint64_t> rest(half.begin() + few.size(), half.end());
  const std::vector<Bytes> same(rest.size(), Bytes(8, 1));
  EXPECT_THAT(keystore.CompareAndSetItemsImpl(kIndex, rest, same, same), ::testing::Each(true));
  keystore.BatchDeleteItemsImpl(kIndex, few);
  keystore.BatchDeleteItemsImpl(kIndex, half);
  EXPECT_EQ(keystore.GetTotalSize(kIndex), keys.size() - half.size());

  int gets = 0, compare_and_sets = 0, deletes = 0;
  for (const json& plan : PlansIn(log.Lines())) {
    const std::string text = plan.value("Query Text", "");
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
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(compare_and_sets, 3);
  EXPECT_EQ(deletes, 2);
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
