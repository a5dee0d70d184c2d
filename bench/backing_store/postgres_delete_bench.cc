// PostgresKeystore batch delete of 100,000 rows (one call, as a training
// removes a list generation) when the table's statistics say it is empty
// (filled, emptied, vacuumed without giving its pages back, filled again and
// not analysed since: autovacuum off on the table), beside the same delete
// with statistics analysed after the fill. Prints both times and their ratio.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/external/postgres/postgres_keystore.h"
#include "postgres_server.h"

namespace {

namespace bs = nivora_encrypted_index::internal::backing_store;
using nivora_encrypted_index::BackingStoreType;

constexpr size_t kRows = 100000;
constexpr size_t kOtherRows = 20000;  // another index's rows in the same table
constexpr size_t kValueSize = 64;
constexpr int kRounds = 3;
constexpr uint64_t kIndex = 1000;
constexpr uint64_t kOther = 2000;
constexpr char kTable[] = "bench_deletes";

void Run(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn));
  }
}

std::vector<uint64_t> Keys(size_t n, uint64_t step) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = step * (i + 1);
  return keys;
}

void Fill(bs::PostgresKeystore& keystore, const std::vector<uint64_t>& keys,
          const std::vector<uint64_t>& other_keys) {
  nivora::Array2D<unsigned char> values(keys.size(), kValueSize);
  std::fill(values.data, values.data + keys.size() * kValueSize, 7);
  keystore.BatchPushItemsImpl(kIndex, keys, values);
  nivora::Array2D<unsigned char> other(other_keys.size(), kValueSize);
  std::fill(other.data, other.data + other_keys.size() * kValueSize, 9);
  keystore.BatchPushItemsImpl(kOther, other_keys, other);
}

double SecondsToDelete(bs::PostgresKeystore& keystore, const std::vector<uint64_t>& keys) {
  const auto start = std::chrono::steady_clock::now();
  keystore.BatchDeleteItemsImpl(kIndex, keys);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  nivora::testing::PostgresServer server;
  server.Start();
  const std::string connection = server.ConnectionString();
  bs::PostgresKeystore keystore(nivora::DBConfig(nivora::Location::POSTGRES, kTable, connection),
                                BackingStoreType::VECTORS);
  keystore.SetValueSizeImpl(kIndex, kValueSize);
  keystore.SetValueSizeImpl(kOther, kValueSize);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(connection.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("cannot connect");
  Run(conn.get(), std::string("ALTER TABLE ") + kTable + " SET (autovacuum_enabled = off)");

  const std::vector<uint64_t> keys = Keys(kRows, 1000003);
  const std::vector<uint64_t> other_keys = Keys(kOtherRows, 999983);
  double empty_stats = 1e30;
  double fresh_stats = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    // Statistics of an empty table that kept its pages: zero rows.
    Fill(keystore, keys, other_keys);
    Run(conn.get(), std::string("DELETE FROM ") + kTable);
    Run(conn.get(), std::string("VACUUM (ANALYZE, TRUNCATE false) ") + kTable);
    Fill(keystore, keys, other_keys);
    empty_stats = std::min(empty_stats, SecondsToDelete(keystore, keys));
    Run(conn.get(), std::string("TRUNCATE ") + kTable);

    // The reference: statistics analysed after the fill.
    Fill(keystore, keys, other_keys);
    Run(conn.get(), std::string("VACUUM ANALYZE ") + kTable);
    fresh_stats = std::min(fresh_stats, SecondsToDelete(keystore, keys));
    Run(conn.get(), std::string("TRUNCATE ") + kTable);
  }
  std::printf("PostgreSQL batch delete of %zu rows (beside %zu of another index), best of %d\n",
              kRows, kOtherRows, kRounds);
  std::printf("statistics of an empty table %8.3f s   fresh statistics %8.3f s   ratio %.2f\n",
              empty_stats, fresh_stats, empty_stats / fresh_stats);
  return 0;
}
