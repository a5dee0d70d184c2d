// PostgresKeystore: construction and tables, and the item operations as the
// tables see them.
#include "backing_store/external/postgres/postgres_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <thread>

#include "backing_store/byte_rows.h"
#include "backing_store/external/postgres/pg_session.h"
#include "backing_store/external/postgres/postgres_statements.h"
#include "backing_store/external/postgres/postgres_tables.h"
#include "backing_store/log_capture.h"
#include "forked_child.h"
#include "postgres_test_support.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 13 + i * 5 + 1);
  return bytes;
}

class PostgresKeystoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<PostgresKeystore> Make(const std::string& table,
                                         BackingStoreType type = BackingStoreType::VECTORS) {
    return std::make_unique<PostgresKeystore>(PostgresConfig(table), type);
  }
  bool TableExists(const std::string& name) {
    return raw_.Scalar("SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema "
                       "= 'public' AND table_name = '" + name + "')") == "t";
  }

  LogCapture log_;
  RawConnection raw_;
  const uint64_t index_ = 0x1234567890ABCDEFull;
};

TEST_F(PostgresKeystoreTest, MissingSettingsAndBadTableNamesAreRefusedBeforeConnecting) {
  // Nothing listens here: an attempt to connect would give another error.
  const std::string nowhere = "host=127.0.0.1 port=1 connect_timeout=2";
  const std::string missing = "Invalid DBConfig: missing db_connection_string or table_name.";
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] {
              PostgresKeystore(nivora::DBConfig(nivora::Location::POSTGRES, "t", std::nullopt),
                               BackingStoreType::INDEX);
            }),
            missing);
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] {
              PostgresKeystore(nivora::DBConfig(nivora::Location::POSTGRES, std::nullopt, nowhere),
                               BackingStoreType::INDEX);
            }),
            missing);

  const std::string refused[] = {"",      "1table", "a-b",  "a b",  "items; DROP TABLE x",
                                 "t\"x",  "t'x",    "caf\xc3\xa9", "x.y", std::string(64, 'a')};
  for (const std::string& name : refused) {
    for (BackingStoreType type : {BackingStoreType::CONFIG, BackingStoreType::INDEX}) {
      EXPECT_THAT(MessageOf<std::invalid_argument>([&] {
                    PostgresKeystore(nivora::DBConfig(nivora::Location::POSTGRES, name, nowhere),
                                     type);
                  }),
                  StartsWith("Invalid table_name"))
          << name;
    }
  }
}

TEST_F(PostgresKeystoreTest, UnreachableServerFailsWithLibpqsDescription) {
  nivora::DBConfig config(nivora::Location::POSTGRES, "t",
                          "host=127.0.0.1 port=1 connect_timeout=2");
  const std::string message = MessageOf<std::runtime_error>(
      [&] { Keystore::CreateKeystore(config, BackingStoreType::INDEX); });
  EXPECT_THAT(message, StartsWith("Postgres connection error: "));
  EXPECT_THAT(message, HasSubstr("127.0.0.1"));
  const auto lines = log_.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[CRITICAL] Failed to create keystore: Postgres connection error: ");
  }));
}

TEST_F(PostgresKeystoreTest, TablesAreCreatedOnceAndFoundByTheirFoldedName) {
  // Accepted names: the longest identifier, and upper-case letters, which the
  // server folds to lower case.
  const std::string names[] = {"_Items_" + std::to_string(::getpid()),
                               "t" + std::string(62, 'x'), "Mixed_Case_Config"};
  for (const std::string& name : names) {
    const std::string folded = [&] {
      std::string s = name;
      for (char& c : s) c = static_cast<char>(std::tolower(c));
      return s;
    }();
    const BackingStoreType type =
        name.ends_with("Config") ? BackingStoreType::CONFIG : BackingStoreType::INDEX;
    raw_.Query("DROP TABLE IF EXISTS " + name);
    Make(name, type);
    EXPECT_TRUE(TableExists(folded)) << name;
    log_.Take();
    Make(name, type);  // found: neither created again nor reported as existing
    for (const std::string& line : log_.Take()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("already exists"))) << name;
    }
    raw_.Query("DROP TABLE " + name);
  }
}

// Connections that find a table missing at the same moment all create it:
// each one must open, and the table be made once, with its primary key.
TEST_F(PostgresKeystoreTest, ConnectionsCreatingOneTableAtOnceAllOpenIt) {
  constexpr int kConnections = 6;
  for (int round = 0; round < 6; ++round) {
    const std::string name = UniqueTableName("at_once");
    const BackingStoreType type =
        round % 2 == 0 ? BackingStoreType::INDEX : BackingStoreType::CONFIG;
    std::latch start(kConnections);
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> openers;
    for (int c = 0; c < kConnections; ++c) {
      openers.emplace_back([&, c] {
        start.arrive_and_wait();
        try {
          PostgresKeystore keystore(PostgresConfig(name), type);
        } catch (const std::exception& e) {
          failures[c] = e.what();
        }
      });
    }
    for (auto& opener : openers) opener.join();
    EXPECT_THAT(failures, Each("")) << name;
    EXPECT_EQ(raw_.Scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = "
                          "i.indrelid WHERE c.relname = '" + name + "' AND i.indisprimary"),
              "1")
        << name;
  }
}

TEST_F(PostgresKeystoreTest, ATableOfTheSameNameInAnotherSchemaIsNotOurs) {
  const std::string name = UniqueTableName("elsewhere");
  raw_.Query("CREATE SCHEMA IF NOT EXISTS other_schema");
  raw_.Query("CREATE TABLE other_schema." + name + " (unrelated INT)");
  auto keystore = Make(name);
  EXPECT_TRUE(TableExists(name));
  const Bytes value = Pattern(8, 1);
  keystore->PushItem(index_, 1, value.data(), value.size());
  EXPECT_EQ(keystore->GetTotalSize(index_), 1u);
}

TEST_F(PostgresKeystoreTest, TableCreatedMeanwhileWithOtherColumnTypesFailsTheSchemaCheck) {
  const std::string name = UniqueTableName("raced");
  raw_.Query("CREATE TABLE " + name + " (key BIGINT, value BYTEA, index_name BIGINT)");
  log_.Take();
  PgSession session(*PostgresConfig(name).db_connection_string, "");
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { CreatePostgresTable(session, name); }),
            "Table " + name + " exists but does not match the expected schema.");
  EXPECT_THAT(log_.Take(), Contains("[WARNING] Table " + name + " already exists."));

  // A matching table created meanwhile passes.
  const std::string good = UniqueTableName("raced_config");
  raw_.Query("CREATE TABLE " + good + " (index_name VARCHAR(255) PRIMARY KEY, config BYTEA)");
  EXPECT_NO_THROW(CreateConfigTable(session, good));
}

TEST_F(PostgresKeystoreTest, OneTableNeverServesAsBothItemAndConfigTable) {
  for (const auto& [first, second] :
       {std::pair(BackingStoreType::CONFIG, BackingStoreType::INDEX),
        std::pair(BackingStoreType::VECTORS, BackingStoreType::CONFIG)}) {
    const std::string name = UniqueTableName("one_kind");
    Make(name, first);
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { Make(name, second); }),
              "Table " + name + " exists but does not match the expected schema.");
  }
}

// Stripe locks of one index, held by another transaction: a compare-and-set
// of its keys waits for them, one of a neighbouring index does not (index
// ids next to each other have store numbers next to each other).
TEST_F(PostgresKeystoreTest, CompareAndSetsWaitForTheStripeLocksOfTheirOwnIndexOnly) {
  nivora::DBConfig config = PostgresConfig(UniqueTableName("stripes"));
  // A lock wait fails after 2 s rather than holding up the test.
  *config.db_connection_string += " options='-c lock_timeout=2000'";
  PostgresKeystore keystore(config, BackingStoreType::INDEX);
  const std::vector<uint64_t> keys = {1, 2, 3, 1000, 0xFFFFFFFFFFFFFFFFull};
  const std::vector<Bytes> absent(keys.size());
  const std::vector<Bytes> values(keys.size(), Pattern(8, 1));
  RawConnection holder;
  holder.Query("BEGIN");
  holder.Query(TakeStripeLocksQuery(
      "'" + StripeLocks(StoreNumber(index_, BackingStoreType::INDEX), keys) + "'::bigint[]",
      false));
  for (uint64_t neighbour : {index_ - 1, index_ + 1}) {
    EXPECT_THAT(keystore.CompareAndSetItemsImpl(neighbour, keys, absent, values), Each(true));
  }
  EXPECT_THAT(MessageOf<std::runtime_error>(
                  [&] { keystore.CompareAndSetItemsImpl(index_, keys, absent, values); }),
              HasSubstr("lock timeout"));
  holder.Query("COMMIT");
  EXPECT_THAT(keystore.CompareAndSetItemsImpl(index_, keys, absent, values), Each(true));
}

TEST_F(PostgresKeystoreTest, RepeatedKeyInOneBatchStoresItsLastValue) {
  const std::string name = UniqueTableName("repeated");
  auto keystore = Make(name);
  keystore->BatchPushItemsImpl(index_, {5, 7, 5},
                               Matrix({Pattern(8, 1), Pattern(8, 2), Pattern(8, 3)}));
  keystore->BatchPushVariableImpl(index_, {9, 9}, {Pattern(3, 4), Pattern(5, 5)});
  EXPECT_EQ(raw_.Scalar("SELECT COUNT(*) FROM " + name), "3");
  const auto rows = keystore->BatchGetItemsImpl(index_, {5, 7});
  EXPECT_EQ(RowOf(rows, 0), Pattern(8, 3));
  EXPECT_EQ(RowOf(rows, 1), Pattern(8, 2));
  EXPECT_EQ(keystore->BatchGetVariableImpl(index_, {9})[0], Pattern(5, 5));
}

TEST_F(PostgresKeystoreTest, RowsCarryDecimalKeysAndStoreNumbersWithBit63Cleared) {
  const std::string name = UniqueTableName("encoding");
  auto keystore = Make(name, BackingStoreType::VECTORS);
  const uint64_t high = 0x8000000000000005ull;
  const Bytes value = Pattern(8, 1);
  keystore->PushItem(high, 0xFFFFFFFFFFFFFFFFull, value.data(), value.size());
  // (index + VECTORS) with the top bit cleared: 5 + 3.
  EXPECT_EQ(raw_.Scalar("SELECT index_name FROM " + name), "8");
  EXPECT_EQ(raw_.Scalar("SELECT key FROM " + name), "18446744073709551615");
  EXPECT_EQ(raw_.Bytes("SELECT value FROM " + name), value);
  // Index ids that differ only in the top bit share their rows.
  EXPECT_EQ(RowOf(keystore->GetItem(5, 0xFFFFFFFFFFFFFFFFull), 0), value);
}

// Records, for every row inserted into `table`, the statement and transaction
// it came in; refuses the key `refused`.
void InstallInsertProbe(RawConnection& raw, const std::string& table, uint64_t refused) {
  raw.Query("CREATE TABLE " + table + "_probe (stmt TIMESTAMPTZ, tx BIGINT)");
  raw.Query("CREATE FUNCTION " + table + "_note() RETURNS trigger AS $$ BEGIN IF NEW.key = '" +
            std::to_string(refused) +
            "' THEN RAISE EXCEPTION 'refused key'; END IF; INSERT INTO " + table +
            "_probe VALUES (statement_timestamp(), txid_current()); RETURN NEW; END $$ LANGUAGE "
            "plpgsql");
  raw.Query("CREATE TRIGGER " + table + "_probe BEFORE INSERT ON " + table +
            " FOR EACH ROW EXECUTE FUNCTION " + table + "_note()");
}

TEST_F(PostgresKeystoreTest, LargeBatchTravelsAsStatementsOfAThousandInOneTransaction) {
  const std::string name = UniqueTableName("groups");
  auto keystore = Make(name);
  constexpr uint64_t kRefused = 999999999;
  InstallInsertProbe(raw_, name, kRefused);
  std::vector<uint64_t> keys(2500);
  std::vector<Bytes> values(2500);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = 1000 + i;
    values[i] = Pattern(8, static_cast<uint8_t>(i));
  }
  keystore->BatchPushItemsImpl(index_, keys, Matrix(values));
  auto groups = raw_.Query("SELECT COUNT(*) FROM " + name +
                           "_probe GROUP BY stmt ORDER BY MIN(stmt)");
  ASSERT_EQ(PQntuples(groups.get()), 3);
  EXPECT_STREQ(PQgetvalue(groups.get(), 0, 0), "1000");
  EXPECT_STREQ(PQgetvalue(groups.get(), 1, 0), "1000");
  EXPECT_STREQ(PQgetvalue(groups.get(), 2, 0), "500");
  EXPECT_EQ(raw_.Scalar("SELECT COUNT(DISTINCT tx) FROM " + name + "_probe"), "1");

  // A failure in the third statement stores none of the 2500 rows.
  raw_.Query("DELETE FROM " + name);
  raw_.Query("DELETE FROM " + name + "_probe");
  keys.back() = kRefused;
  log_.Take();
  const std::string message = MessageOf<std::runtime_error>(
      [&] { keystore->BatchPushItemsImpl(index_, keys, Matrix(values)); });
  EXPECT_THAT(message, StartsWith("Error executing Batch Push. Rolling back transaction: "
                                  "Postgres query execution failed: "));
  EXPECT_THAT(message, HasSubstr("refused key"));
  // One failure, one line.
  const auto lines = log_.Take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("[ERROR]"); }),
            1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[ERROR] Postgres query execution failed: ") &&
           line.find("refused key") != std::string::npos;
  }));
  EXPECT_EQ(raw_.Scalar("SELECT COUNT(*) FROM " + name), "0");
  EXPECT_EQ(keystore->GetTotalSize(index_), 0u);
  // The connection is out of the failed transaction: the next push works.
  keystore->BatchPushItemsImpl(index_, {1}, Matrix({Pattern(8, 1)}));
  EXPECT_EQ(keystore->GetTotalSize(index_), 1u);
}

TEST_F(PostgresKeystoreTest, ReadsFollowTheRequestedKeys) {
  const std::string name = UniqueTableName("reads");
  auto keystore = Make(name);
  keystore->BatchPushVariableImpl(index_, {3, 4}, {Pattern(8, 3), Pattern(8, 4)});
  // An empty value leaves the stored one in place.
  keystore->BatchPushVariableImpl(index_, {4}, {Bytes{}});
  const auto fixed = keystore->BatchGetItemsImpl(index_, {3, 9, 3, 4});
  ASSERT_EQ(fixed.rows, 4u);
  EXPECT_EQ(RowOf(fixed, 0), Pattern(8, 3));
  EXPECT_EQ(RowOf(fixed, 1), Bytes(8, 0));
  EXPECT_EQ(RowOf(fixed, 2), Pattern(8, 3));
  EXPECT_EQ(RowOf(fixed, 3), Pattern(8, 4));
  const auto variable = keystore->BatchGetVariableImpl(index_, {3, 9, 3});
  EXPECT_EQ(variable, (std::vector<Bytes>{Pattern(8, 3), {}, Pattern(8, 3)}));

  // A zero-byte item is stored, and reads like an absent one.
  keystore->PushItem(index_, 11, nullptr, 0);
  EXPECT_EQ(raw_.Scalar("SELECT length(value) FROM " + name + " WHERE key = '11'"), "0");
  EXPECT_TRUE(keystore->GetItem(index_, 11).empty());

  keystore->SetValueSizeImpl(index_, 0);
  EXPECT_THROW(keystore->BatchGetItemsImpl(index_, {3}), std::invalid_argument);
}

// Ends every other client session of the test database (the keystore's).
void TerminateOtherSessions(RawConnection& raw) {
  raw.Query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid <> "
            "pg_backend_pid() AND backend_type = 'client backend' AND datname = "
            "current_database()");
}

TEST_F(PostgresKeystoreTest, ASessionEndedWhileIdleIsOpenedAgainBeforeTheNextOperation) {
  const std::string name = UniqueTableName("lost");
  auto keystore = Make(name, BackingStoreType::INDEX);
  const Bytes value = Pattern(8, 1);
  keystore->PushItem(index_, 1, value.data(), value.size());
  ASSERT_TRUE(keystore->PushMapImpl(index_, 7, value.data(), value.size(), 42, 0));
  log_.Take();
  // Tests run one after another: the keystore's is the only other session.
  TerminateOtherSessions(raw_);
  EXPECT_EQ(keystore->GetItem(index_, 1).cols, value.size());
  EXPECT_TRUE(keystore->PushMapImpl(index_, 7, value.data(), value.size(), 42, 1));
  // The map read is prepared on the session's first use: the new session
  // prepares it again.
  EXPECT_EQ(keystore->GetMapImpl(index_, 7, 42).version, 2u);
  TerminateOtherSessions(raw_);
  EXPECT_EQ(keystore->GetMapImpl(index_, 7, 42).version, 2u);
  EXPECT_EQ(log_.Count("[INFO] Reconnected to PostgreSQL"), 2u);
}

TEST_F(PostgresKeystoreTest, ASessionEndedMidStatementFailsThatOperationWithTheCause) {
  const std::string name = UniqueTableName("cut");
  auto keystore = Make(name, BackingStoreType::INDEX);
  const Bytes value = Pattern(8, 1);
  keystore->PushItem(index_, 1, value.data(), value.size());
  // The keystore's read waits for the table lock held here, until its
  // session is ended.
  RawConnection holder;
  holder.Query("BEGIN");
  holder.Query("LOCK TABLE " + name + " IN ACCESS EXCLUSIVE MODE");
  log_.Take();
  std::string failure;
  std::thread reader([&] {
    failure = MessageOf<std::runtime_error>([&] { keystore->GetItem(index_, 1); });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (raw_.Scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                     "query LIKE 'SELECT value FROM " + name + "%'") != "1" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  raw_.Query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
             "wait_event_type = 'Lock' AND query LIKE 'SELECT value FROM " + name + "%'");
  reader.join();
  holder.Query("COMMIT");
  EXPECT_THAT(failure, StartsWith("Postgres get_item error: connection lost: "));
  EXPECT_THAT(failure, HasSubstr("terminating connection due to administrator command"));
  EXPECT_EQ(failure.find('\n'), std::string::npos);
  // One line, below the default level: the caller reports what is thrown.
  const auto lines = log_.Take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("[ERROR]") || line.starts_with("[CRITICAL]");
                          }),
            0)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("[WARNING] Postgres get_item error: "
                                                    "connection lost: ");
                          }),
            1)
      << ::testing::PrintToString(lines);
  // The next operation opens a new session.
  EXPECT_EQ(keystore->GetItem(index_, 1).cols, value.size());
}

// A client held up inside a transaction (its process paused) would keep its
// rows locked for as long: the server ends that transaction once it has
// been idle for the session's idle bound, so that another client's write
// of the same rows goes on well before it gives up waiting, and the
// held-up client's transaction is refused when it goes on. The harness's
// connection string sets connect_timeout, so the reply wait is shorter
// than the default one: the idle bound must follow it.
TEST_F(PostgresKeystoreTest, ATransactionLeftIdleIsEndedAndItsRowsFreed) {
  const std::string name = UniqueTableName("held");
  auto keystore = Make(name, BackingStoreType::INDEX);
  const Bytes value = Pattern(8, 1);
  keystore->PushItem(index_, 1, value.data(), value.size());
  const nivora::DBConfig config = PostgresConfig(name);
  PgSession held(*config.db_connection_string, "held: ");
  ASSERT_TRUE(HasStatus(held.Exec("BEGIN"), PGRES_COMMAND_OK));
  ASSERT_TRUE(HasStatus(held.Exec("SELECT value FROM " + name + " FOR UPDATE"), PGRES_TUPLES_OK));
  // Another client's write of the locked row waits, then goes through.
  const auto start = std::chrono::steady_clock::now();
  const Bytes other = Pattern(8, 2);
  keystore->PushItem(index_, 1, other.data(), other.size());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, held.IdleInTransactionTimeout() - std::chrono::milliseconds(500));
  EXPECT_LT(waited, held.ReplyTimeout() * 3 / 4);
  const auto stored = keystore->GetItem(index_, 1);
  EXPECT_EQ(Bytes(stored.data, stored.data + stored.cols), other);
  // The held-up transaction is gone: its next statement fails.
  EXPECT_FALSE(HasStatus(held.Exec("UPDATE " + name + " SET value = value"), PGRES_COMMAND_OK));
}

// A statement that waits past its bound (here on a row that another session
// holds) is ended by the server before the client gives up: the bound is
// nine tenths of the reply wait, or a shorter statement_timeout that the
// connection string sets, which every statement keeps (the map
// compare-and-set's lock wait among them). The call fails, and once it has
// failed no statement of it runs on and no lock it took (advisory or row)
// is held or waited for.
TEST_F(PostgresKeystoreTest, AStatementThatOutlastsItsBoundEndsOnTheServerWithItsLocks) {
  using std::chrono::milliseconds;
  const struct {
    const char* setting;  // appended to the connection string: the later setting wins
    milliseconds bound;
  } cases[] = {
      {" connect_timeout=2", milliseconds(1800)},
      // Shorter than the map compare-and-set's own lock wait.
      {" options='-c statement_timeout=1000'", milliseconds(1000)},
  };
  for (const auto& [setting, bound] : cases) {
    SCOPED_TRACE(setting);
    const std::string name = UniqueTableName("outlasted");
    nivora::DBConfig config = PostgresConfig(name);
    *config.db_connection_string += setting;
    PostgresKeystore keystore(config, BackingStoreType::INDEX);
    const std::vector<uint64_t> keys = {1, 2, 3};
    const std::vector<Bytes> values(keys.size(), Pattern(8, 1));
    keystore.BatchPushVariableImpl(index_, keys, values);
    const std::vector<Bytes> other(keys.size(), Pattern(8, 2));
    const Bytes map = Pattern(16, 3);

    RawConnection holder;
    holder.Query("BEGIN");
    holder.Query("SELECT 1 FROM " + name + " WHERE key = '2' FOR UPDATE");
    const std::string holder_pid = std::to_string(PQbackendPID(holder.get()));
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"batch delete", [&] { keystore.BatchDeleteItemsImpl(index_, keys); }},
        {"batch push", [&] { keystore.BatchPushVariableImpl(index_, keys, other); }},
        {"compare-and-set", [&] { keystore.CompareAndSetItemsImpl(index_, keys, values, other); }},
        // Its map row is the held one.
        {"map compare-and-set",
         [&] { keystore.CompareAndSetMapImpl(index_, 2, map.data(), map.size(), 9, 0, {}); }},
    };
    for (const auto& [what, call] : calls) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_THAT(MessageOf<std::runtime_error>(call), HasSubstr("statement timeout")) << what;
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, bound * 9 / 10) << what;
      EXPECT_LT(waited, bound + milliseconds(1000)) << what;
      const std::string others = " pid NOT IN (pg_backend_pid(), " + holder_pid + ")";
      EXPECT_EQ(raw_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE state <> 'idle' AND "
                            "backend_type = 'client backend' AND" + others),
                "0")
          << what;
      EXPECT_EQ(raw_.Scalar("SELECT count(*) FROM pg_locks JOIN pg_stat_activity USING (pid) "
                            "WHERE backend_type = 'client backend' AND" + others),
                "0")
          << what;
    }
    holder.Query("COMMIT");
    // The session stayed in step: the next call goes through on it.
    EXPECT_EQ(keystore.GetTotalSize(index_), keys.size());
    keystore.BatchDeleteItemsImpl(index_, keys);
    EXPECT_EQ(keystore.GetTotalSize(index_), 0u);
  }
  EXPECT_EQ(log_.Count("[INFO] Reconnected to PostgreSQL"), 0u);
}

// True once done() holds; false when it still does not after `limit`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void OnContinue(int) {}

// A client paused (stopped, in a debugger, swapped out) while it waited for
// a reply, until past its reply wait, takes the reply that came meanwhile: a
// compare-and-set whose COMMIT went through is reported as stored, not as a
// server that did not answer. The child handles SIGCONT, so that its wait
// is interrupted when it goes on and finds its time up, as when the pause
// falls just outside the wait (a wait that the kernel carries on looks at
// the socket once more by itself).
TEST_F(PostgresKeystoreTest, AReplyThatCameWhileTheClientWasPausedIsTaken) {
  const std::string name = UniqueTableName("paused");
  auto keystore = Make(name, BackingStoreType::INDEX);
  const Bytes before = Pattern(8, 1);
  const Bytes after = Pattern(8, 2);
  keystore->PushItem(index_, 1, before.data(), before.size());
  // Its COMMIT takes a second on the server: less than the statement bound
  // (nine tenths of the 2 s reply wait), long enough to pause the client.
  raw_.Query("CREATE FUNCTION " + name + "_slow() RETURNS trigger AS $$ BEGIN PERFORM "
             "pg_sleep(1); RETURN NULL; END $$ LANGUAGE plpgsql");
  raw_.Query("CREATE CONSTRAINT TRIGGER " + name + "_slow AFTER INSERT OR UPDATE ON " + name +
             " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + name + "_slow()");
  nivora::DBConfig config = PostgresConfig(name);
  *config.db_connection_string += " connect_timeout=2 application_name=" + name;

  const pid_t child = nivora::testing::StartChild([&] {
    struct sigaction action {};
    action.sa_handler = OnContinue;
    sigaction(SIGCONT, &action, nullptr);
    try {
      PostgresKeystore paused(config, BackingStoreType::INDEX);
      return paused.CompareAndSetItemsImpl(index_, {1}, {before}, {after}) ==
             std::vector<bool>{true};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      return false;
    }
  });
  const std::string activity =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "' AND ";
  const bool committing = WaitUntil(
      [&] { return raw_.Scalar(activity + "state = 'active' AND query = 'COMMIT'") == "1"; });
  // COMMIT went out before the server showed it: the child's reply wait
  // ends within 2 s of now.
  const auto seen = std::chrono::steady_clock::now();
  if (committing) kill(child, SIGSTOP);
  const bool committed =
      committing && WaitUntil([&] { return raw_.Scalar(activity + "state = 'idle'") == "1"; });
  std::this_thread::sleep_until(seen + std::chrono::milliseconds(2500));
  kill(child, SIGCONT);
  const int status = nivora::testing::ChildStatus(child);
  ASSERT_TRUE(committing);
  ASSERT_TRUE(committed);
  EXPECT_EQ(raw_.Bytes("SELECT value FROM " + name), after);
  EXPECT_EQ(status, 0);
}

TEST_F(PostgresKeystoreTest, OneKeystoreServesSeveralThreadsAtOnce) {
  const std::string name = UniqueTableName("shared");
  auto keystore = Make(name);
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (uint64_t round = 0; round < 20; ++round) {
          const uint64_t key = static_cast<uint64_t>(t) * 1000 + round;
          const Bytes value = Pattern(8, static_cast<uint8_t>(key));
          keystore->BatchPushVariableImpl(index_, {key}, {value});
          if (keystore->BatchGetVariableImpl(index_, {key})[0] != value) ++failures;
          if (RowOf(keystore->GetItem(index_, key), 0) != value) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keystore->GetTotalSize(index_), size_t{kThreads * 20});
}

TEST_F(PostgresKeystoreTest, DeleteIndexOnAConfigTableKeepsItsItems) {
  const std::string name = UniqueTableName("config_delete");
  auto keystore = Make(name, BackingStoreType::CONFIG);
  const Bytes value = Pattern(4, 1);
  keystore->PushConfigItem("idx.nvs", value.data(), value.size());
  log_.Take();
  keystore->DeleteIndexImpl(index_);
  const auto lines = log_.Take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[WARNING] Note: Failed to delete index numeric representation: ");
  }));
  EXPECT_TRUE(keystore->ConfigItemExists("idx.nvs"));
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
