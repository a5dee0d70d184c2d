// PostgresKeystore: item operations. Batches travel as one statement (reads,
// deletes) or one transaction of INSERTs of at most 1000 rows (pushes);
// values move as raw bytes both ways, never escaped. Batch writes take their
// keys' stripe locks first (see StripeLocks).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "backing_store/external/postgres/pg_transaction.h"
#include "backing_store/external/postgres/postgres_keystore.h"
#include "backing_store/external/postgres/postgres_statements.h"
#include "backing_store/item_bytes.h"
#include "backing_store/keystore_log.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

// The most rows one statement carries: a batch push sends each group as one INSERT of three
// parameters per row, and compare-and-set runs each group in its own transaction. For 2500 rows
// the groups hold 1000, 1000 and 500.
constexpr size_t kRowsPerStatement = 1000;
// Logs the message at ERROR and throws it as std::runtime_error; used for argument faults found
// before any statement is sent.
[[noreturn]] void Fail(const std::string& message) {
  nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::ERROR, message);
}

}  // namespace

// The rows a batch push sends, after de-duplication: the last value of each
// key, in ascending key text order. Pointers borrow the caller's values.
struct PostgresKeystore::BatchRows {
  // keys, data and lengths run in parallel: entry k of each describes the k-th row sent, in the
  // order the constructor sorts them into.
  std::vector<uint64_t> keys;
  std::vector<const char*> data;
  std::vector<int> lengths;

  // Keeps position i unless a later position has the same key, or skip(i).
  template <typename ValueAt, typename Skip>
  BatchRows(const std::vector<uint64_t>& all_keys, ValueAt value_at, Skip skip) {
    const size_t n = all_keys.size();
    absl::flat_hash_set<uint64_t> seen;
    seen.reserve(n);
    std::vector<size_t> kept;
    kept.reserve(n);
    // Walking from the end makes a key's first sighting its last position, so the last value wins:
    // keys 5, 7, 5 keep positions 2 and 1. skip(i) is asked before the key is marked seen, so a
    // skipped last value lets an earlier one through: keys 5, 5 with values "a" and empty keep
    // position 0 and send "a".
    for (size_t i = n; i-- > 0;) {
      if (!skip(i) && seen.insert(all_keys[i]).second) kept.push_back(i);
    }
    // Rows are locked in the order they are sent: ascending key text, as
    // every batch write locks them.
    std::vector<DecimalText> texts(n);
    // Only kept positions get their text. The order is byte order of the decimal text, not numeric
    // order: 10 comes before 9, since '1' sorts before '9'.
    for (size_t i : kept) texts[i] = ToDecimal(all_keys[i]);
    std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
      return std::strcmp(texts[a].c_str(), texts[b].c_str()) < 0;
    });
    keys.reserve(kept.size());
    data.reserve(kept.size());
    lengths.reserve(kept.size());
    for (size_t i : kept) {
      const auto [bytes, length] = value_at(i);
      keys.push_back(all_keys[i]);
      data.push_back(BinaryParam(bytes, length));
      lengths.push_back(static_cast<int>(length));
    }
  }
};

void PostgresKeystore::BatchPushItemsImpl(const uint64_t& index,
                                          const std::vector<uint64_t>& keys,
                                          const nivora::Array2D<unsigned char>& values) {
  KeystoreLog().info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckFixedBatch(keys, values.rows, values.cols, GetValueSizeImpl(index));
  // A fixed batch skips nothing; every row is values.cols bytes taken from values.row(i).
  const BatchRows rows(
      keys, [&](size_t i) { return std::pair(values.row(i), values.cols); },
      [](size_t) { return false; });
  // mutex_ is held from here through the commit, so no other call's statements interleave with
  // this push on the shared session.
  std::lock_guard lock(mutex_);
  PushBatch(rows, StoreOf(index));
}

void PostgresKeystore::BatchPushVariableImpl(const uint64_t& index,
                                             const std::vector<uint64_t>& keys,
                                             const std::vector<std::vector<uint8_t>>& values) {
  KeystoreLog().info("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckKeysGiven(keys);
  if (values.size() != keys.size()) {
    Fail("Mismatch between number of keys and values");
  }
  const BatchRows rows(
      keys, [&](size_t i) { return std::pair(values[i].data(), values[i].size()); },
      [&](size_t i) { return values[i].empty(); });
  std::lock_guard lock(mutex_);
  PushBatch(rows, StoreOf(index));
}

// Runs the whole push as one transaction: stripe locks, then one upsert per group, then COMMIT.
// Both callers hold mutex_. Any failure after BEGIN, a failed COMMIT included, leads to a rollback
// and is rethrown with the push's prefix, so a failure in a later group also undoes the earlier
// ones.
void PostgresKeystore::PushBatch(const BatchRows& rows, uint64_t store) {
  PgSession& session = Session();
  ScopedTransaction transaction(session);
  if (!transaction.Begin()) FailStatement(session, "Postgres BEGIN transaction error: ");
  try {
    // The stripe locks are taken before the transaction's first INSERT, the order every batch
    // write keeps.
    TakeSharedStripeLocks(rows.keys, store);
    const DecimalText store_text = ToDecimal(store);
    // The buffers are sized once for the largest group and reused by each statement. An empty
    // batch gives 0, sends no INSERT and commits an empty transaction.
    const size_t group = std::min(rows.keys.size(), kRowsPerStatement);
    // One fixed-width slot of key text per row. values points into these slots, so they are
    // rewritten in place for each group and must outlive each ExecParams call.
    std::vector<char> key_texts(group * kDecimalTextSize);
    std::vector<const char*> values(3 * group);
    // Text parameters keep length 0, which libpq ignores for text format; only the binary value of
    // each triple has its length set below.
    std::vector<int> lengths(3 * group, 0);
    std::vector<int> formats(3 * group, kTextFormat);
    for (size_t j = 0; j < group; ++j) formats[3 * j + 1] = kBinaryFormat;
    for (size_t begin = 0; begin < rows.keys.size(); begin += kRowsPerStatement) {
      const size_t count = std::min(kRowsPerStatement, rows.keys.size() - begin);
      for (size_t j = 0; j < count; ++j) {
        char* key_text = key_texts.data() + j * kDecimalTextSize;
        WriteDecimal(rows.keys[begin + j], key_text);
        values[3 * j] = key_text;
        values[3 * j + 1] = rows.data[begin + j];
        lengths[3 * j + 1] = rows.lengths[begin + j];
        values[3 * j + 2] = store_text.c_str();
      }
      // Only the last group can be shorter than group, so shrinking values here never shortens a
      // later statement. lengths and formats keep their size; only values.size() of their entries
      // are read.
      values.resize(3 * count);
      const bool full = count == kRowsPerStatement;
      // The 1000-row statement text is built on first use and kept in full_group_statement_; a
      // shorter last group builds its own text each time. A push of 2500 rows uses the kept text
      // twice and builds one of 500 rows.
      if (full && full_group_statement_.empty()) {
        full_group_statement_ = UpsertStatement(table_name_, count);
      }
      const std::string partial = full ? std::string() : UpsertStatement(table_name_, count);
      ExecuteBatchPushQuery(full ? full_group_statement_ : partial, values, lengths, formats);
    }
    if (!transaction.Commit()) FailStatement(session, "Postgres COMMIT transaction error: ");
  } catch (const std::exception& e) {
    // The runtime_error thrown by FailStatement in any step, COMMIT included, lands here too, so
    // it is followed by a Rollback as well.
    transaction.Rollback();
    // The step logged its own line; this one names the whole push.
    throw std::runtime_error(std::string("Error executing Batch Push. Rolling back transaction: ") +
                             e.what());
  }
  KeystoreLog().info("Items successfully pushed to Postgres");
}

// Sends the keys' stripe ids as one text array parameter, cast to bigint[]. It uses session_
// directly: its caller has already called Session() and holds mutex_ inside the open transaction.
void PostgresKeystore::TakeSharedStripeLocks(const std::vector<uint64_t>& keys, uint64_t store) {
  const std::string ids = StripeLocks(store, keys);
  const char* values[] = {ids.c_str()};
  PGresultPtr result = session_->ExecParams(TakeStripeLocksQuery("$1::bigint[]", true), 1,
                                            values, nullptr, nullptr, kTextFormat);
  if (!HasStatus(result, PGRES_TUPLES_OK)) {
    FailStatement(*session_, "Postgres stripe locks failed: ");
  }
}

// The parameter count is values.size(); lengths and formats may be longer, and their extra entries
// go unused.
void PostgresKeystore::ExecuteBatchPushQuery(const std::string& sql,
                                             const std::vector<const char*>& values,
                                             const std::vector<int>& lengths,
                                             const std::vector<int>& formats) {
  PGresultPtr result = session_->ExecParams(sql, static_cast<int>(values.size()), values.data(),
                                            lengths.data(), formats.data(), kTextFormat);
  if (!HasStatus(result, PGRES_COMMAND_OK)) {
    FailStatement(*session_, "Postgres query execution failed: ");
  }
}

// A single push is one upsert statement of its own, with no stripe lock and no explicit
// transaction, unlike PushBatch.
void PostgresKeystore::PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                                size_t size) {
  const DecimalText key_text = ToDecimal(key);
  KeystoreLog().info(std::string("Postgres push_item key: ") + key_text.c_str());
  std::lock_guard lock(mutex_);
  const DecimalText store_text = ToDecimal(StoreOf(index));
  const char* values[] = {key_text.c_str(), BinaryParam(data, size), store_text.c_str()};
  const int lengths[] = {0, static_cast<int>(size), 0};
  const int formats[] = {kTextFormat, kBinaryFormat, kTextFormat};
  PGresultPtr result =
      Session().ExecParams(UpsertStatement(table_name_, 1), 3, values, lengths, formats, kTextFormat);
  if (!HasStatus(result, PGRES_COMMAND_OK)) {
    FailStatement(*session_, "Postgres put_item error: ");
  }
  KeystoreLog().info("Item successfully pushed to Postgres");
}

nivora::Array2D<unsigned char> PostgresKeystore::GetItem(const uint64_t& index,
                                                         const uint64_t& key) {
  KeystoreLog().info("Getting item from Postgres");
  std::lock_guard lock(mutex_);
  const DecimalText key_text = ToDecimal(key);
  const DecimalText store_text = ToDecimal(StoreOf(index));
  PGresultPtr result = Session().ExecText(
      "SELECT value FROM " + table_name_ + " WHERE key = $1 AND index_name = $2;",
      {key_text.c_str(), store_text.c_str()}, kBinaryFormat);
  if (!HasStatus(result, PGRES_TUPLES_OK)) {
    FailStatement(*session_, "Postgres get_item error: ");
  }
  nivora::Array2D<unsigned char> item;
  // An absent key gives an empty Array2D; a present one gives one row built by OneRow from the
  // stored bytes and their length.
  if (PQntuples(result.get()) > 0) {
    item = OneRow(reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), 0, 0)),
                  static_cast<size_t>(PQgetlength(result.get(), 0, 0)));
  }
  KeystoreLog().info("Item successfully retrieved from Postgres");
  return item;
}

// Keys and the store number are written into the SQL text, not passed as parameters; ExecParams
// serves only to ask for binary results. Both callers return before this when keys is empty, so
// the IN list is never empty.
PGresultPtr PostgresKeystore::ConstructAndExecuteBatchGetQuery(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::string sql = "SELECT key, value FROM " + table_name_ + " WHERE key IN (";
  AppendKeyList(sql, keys);
  sql += ") AND index_name = ";
  sql += ToDecimal(StoreOf(index)).c_str();
  sql += ';';
  PGresultPtr result = Session().ExecParams(sql, 0, nullptr, nullptr, nullptr, kBinaryFormat);
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailStatement(*session_, "Batch get failed: ");
  return result;
}

namespace {

// For each requested position, the result row holding its key, or -1.
std::vector<int> RowsOfKeys(const PGresult* result, const std::vector<uint64_t>& keys) {
  const int rows = PQntuples(result);
  absl::flat_hash_map<uint64_t, int> row_of;
  row_of.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    // A later row of the same key replaces an earlier one.
    row_of[ParseKey(PQgetvalue(result, r, 0), static_cast<size_t>(PQgetlength(result, r, 0)))] =
        r;
  }
  // Each requested position gets the row of its key, so a key asked for twice gets the same row at
  // both positions. Keys 4, 4, 9 with one row, for key 4 at row 0, give 0, 0, -1.
  std::vector<int> found(keys.size(), -1);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = row_of.find(keys[i]);
    if (it != row_of.end()) found[i] = it->second;
  }
  return found;
}

}  // namespace

nivora::Array2D<unsigned char> PostgresKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  KeystoreLog().info("Getting " + std::to_string(n) + " items from Postgres");
  // An empty key list returns an empty array before the value size is looked up or the mutex is
  // taken.
  if (n == 0) {
    KeystoreLog().warning("No keys provided for batch retrieval");
    return {};
  }
  const size_t value_size = GetValueSizeImpl(index);
  if (value_size == 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  std::lock_guard lock(mutex_);
  PGresultPtr result = ConstructAndExecuteBatchGetQuery(index, keys);
  const std::vector<int> found = RowsOfKeys(result.get(), keys);
  nivora::Array2D<unsigned char> rows(n, value_size);
  for (size_t i = 0; i < n; ++i) {
    // A value of another width is not a value of this index: its row stays zero.
    if (found[i] < 0 || static_cast<size_t>(PQgetlength(result.get(), found[i], 1)) != value_size) {
      continue;
    }
    std::memcpy(rows.row(i), PQgetvalue(result.get(), found[i], 1), value_size);
  }
  KeystoreLog().info("Items successfully retrieved from Postgres");
  return rows;
}

std::vector<std::vector<uint8_t>> PostgresKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  KeystoreLog().info("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    KeystoreLog().warning("No keys provided for batch retrieval");
    return {};
  }
  std::lock_guard lock(mutex_);
  PGresultPtr result = ConstructAndExecuteBatchGetQuery(index, keys);
  const std::vector<int> found = RowsOfKeys(result.get(), keys);
  std::vector<std::vector<uint8_t>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // An absent key leaves an empty vector at its position. A present value keeps its stored
    // length, with no width check as in the fixed-size read.
    if (found[i] < 0) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), found[i], 1));
    values[i].assign(bytes, bytes + PQgetlength(result.get(), found[i], 1));
  }
  KeystoreLog().info("Items successfully retrieved from Postgres");
  return values;
}

void PostgresKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  const DecimalText key_text = ToDecimal(key);
  KeystoreLog().info(std::string("Deleting item from Postgres with key: ") + key_text.c_str());
  std::lock_guard lock(mutex_);
  // The key text and the store number go into the SQL text. Deleting an absent key succeeds and
  // affects no row.
  PGresultPtr result = Session().Exec("DELETE FROM " + table_name_ + " WHERE key = '" +
                                             key_text.c_str() + "' AND index_name = " +
                                             ToDecimal(StoreOf(index)).c_str() + ";");
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailStatement(*session_, "Delete Failed: ");
  KeystoreLog().info("Item successfully deleted from Postgres");
}

// Works through groups of up to 1000 keys. Each group runs in its own transaction, which commits
// before the next group starts, and the result says which keys took their new value. A failure
// throws after earlier groups have committed, so their changes stay even though the result is
// lost.
std::vector<bool> PostgresKeystore::CompareAndSetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<uint8_t>>& expected,
    const std::vector<std::vector<uint8_t>>& values) {
  KeystoreLog().info("Compare-and-set of " + std::to_string(keys.size()) + " items in Postgres");
  CheckCompareAndSetBatch(keys, expected.size(), values.size());
  std::lock_guard lock(mutex_);
  PgSession& session = Session();
  const uint64_t store = StoreOf(index);
  const DecimalText store_text = ToDecimal(store);
  std::vector<bool> stored(keys.size(), false);
  // Each key is its own step: the groups need no transaction in common,
  // and each group's stripe locks end with its own.
  for (size_t begin = 0; begin < keys.size(); begin += kRowsPerStatement) {
    const size_t count = std::min(kRowsPerStatement, keys.size() - begin);
    std::vector<char> key_texts(count * kDecimalTextSize);
    // Parameter layout: $1 is the store number as text; then each key has a triple of key text,
    // expected bytes and new bytes; the last two are the stripe ids and the group's key array,
    // both text. For count 2 that is 9 parameters: $1, $2 to $7, then $8 and $9.
    std::vector<const char*> params(3 + 3 * count);
    std::vector<int> lengths(params.size(), 0);
    // Binary is the default, so the byte entries of each triple need no setting; the text entries
    // are switched one by one.
    std::vector<int> formats(params.size(), kBinaryFormat);
    params[0] = store_text.c_str();
    formats[0] = kTextFormat;
    const std::vector<uint64_t> group(keys.begin() + begin, keys.begin() + begin + count);
    const std::string stripes = StripeLocks(store, group);
    const std::string group_keys = DecimalArray(group);
    params[params.size() - 2] = stripes.c_str();
    params.back() = group_keys.c_str();
    formats[params.size() - 2] = kTextFormat;
    formats.back() = kTextFormat;
    for (size_t j = 0; j < count; ++j) {
      const size_t i = begin + j;
      char* key_text = key_texts.data() + j * kDecimalTextSize;
      WriteDecimal(keys[i], key_text);
      params[1 + 3 * j] = key_text;
      formats[1 + 3 * j] = kTextFormat;
      // A null parameter is SQL NULL: the item must be absent.
      params[2 + 3 * j] =
          expected[i].empty() ? nullptr : BinaryParam(expected[i].data(), expected[i].size());
      lengths[2 + 3 * j] = static_cast<int>(expected[i].size());
      params[3 + 3 * j] = BinaryParam(values[i].data(), values[i].size());
      lengths[3 + 3 * j] = static_cast<int>(values[i].size());
    }
    ScopedTransaction transaction(session);
    // kNoNestedLoops runs inside the same transaction, before the statement. Its failure, like
    // BEGIN's, fails the whole call.
    if (!transaction.Begin() || !HasStatus(session.Exec(kNoNestedLoops), PGRES_COMMAND_OK)) {
      FailStatement(session, "Compare-and-set of items failed: ");
    }
    PGresultPtr result =
        session.ExecParams(CompareAndSetItemsStatement(table_name_, count),
                           static_cast<int>(params.size()), params.data(), lengths.data(),
                           formats.data(), kTextFormat);
    // Commit is tried only after the statement has returned rows, so a failed statement throws
    // without committing.
    if (!HasStatus(result, PGRES_TUPLES_OK) || !transaction.Commit()) {
      FailStatement(session, "Compare-and-set of items failed: ");
    }
    absl::flat_hash_set<uint64_t> taken;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      taken.insert(ParseKey(PQgetvalue(result.get(), r, 0),
                            static_cast<size_t>(PQgetlength(result.get(), r, 0))));
    }
    // A position counts as stored when its key is among the returned rows, so a key given twice in
    // one group gets the same answer at both positions.
    for (size_t j = 0; j < count; ++j) stored[begin + j] = taken.contains(keys[begin + j]);
  }
  return stored;
}

void PostgresKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                            const std::vector<uint64_t>& keys) {
  KeystoreLog().info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  // An empty key list returns before the mutex or the session is touched.
  if (keys.empty()) return;
  // BatchDeleteStatement is given the store and the keys; the same keys also go as one text array
  // parameter, $1.
  const std::string sql = BatchDeleteStatement(table_name_, StoreOf(index), keys);
  const std::string key_array = DecimalArray(keys);
  std::lock_guard lock(mutex_);
  if (!HasStatus(Session().ExecText(sql, {key_array.c_str()}, kTextFormat), PGRES_COMMAND_OK)) {
    FailStatement(*session_, "Batch delete failed: ");
  }
  KeystoreLog().info("Items successfully deleted from Postgres");
}

void PostgresKeystore::DeleteIndexImpl(const uint64_t& index) {
  KeystoreLog().info("Deleting index from Postgres");
  std::lock_guard lock(mutex_);
  const uint64_t store = StoreOf(index);
  const DecimalText store_text = ToDecimal(store);
  PgSession& session = Session();
  const std::string sql = "DELETE FROM " + table_name_ + " WHERE index_name = $1;";
  if (store_type_ != BackingStoreType::CONFIG) {
    // The scan meets the rows in the table's order: the whole store's locks
    // keep every writer of two or more of them out meanwhile.
    ScopedTransaction transaction(session);
    // BEGIN, the index lock, the delete and COMMIT run in this order, and the first that fails
    // stops the rest and fails the call.
    if (!transaction.Begin() ||
        !HasStatus(session.Exec(IndexLockStatement(store)), PGRES_TUPLES_OK) ||
        !HasStatus(session.ExecText(sql, {store_text.c_str()}, kTextFormat), PGRES_COMMAND_OK) ||
        !transaction.Commit()) {
      FailStatement(session, "Failed to delete index (string representation): ");
    }
    KeystoreLog().info("Index successfully deleted from Postgres");
    return;
  }
  // A config table names its rows by text: the number's text first; then as
  // numbers, which fails (a note) on the first name that is not one.
  if (!HasStatus(session.ExecText(sql, {store_text.c_str()}, kTextFormat), PGRES_COMMAND_OK)) {
    FailStatement(session, "Failed to delete index (string representation): ");
  }
  // The numeric delete runs on its own, after the text delete has finished, so the rows the text
  // delete removed stay gone whether this one fails or not; its failure is only a warning.
  PGresultPtr as_number =
      session.ExecText("DELETE FROM " + table_name_ + " WHERE index_name::bigint = $1;",
                       {store_text.c_str()}, kTextFormat);
  if (!HasStatus(as_number, PGRES_COMMAND_OK)) {
    KeystoreLog().warning("Note: Failed to delete index numeric representation: " +
                          session.Error());
  }
  KeystoreLog().info("Index successfully deleted from Postgres");
}

size_t PostgresKeystore::GetTotalSize(const uint64_t& index) {
  std::lock_guard lock(mutex_);
  // COUNT(*) arrives as text, since Exec sends a plain query, and is read with ParseKey like a
  // key.
  PGresultPtr result = Session().Exec("SELECT COUNT(*) FROM " + table_name_ +
                                             " WHERE index_name = " +
                                             ToDecimal(StoreOf(index)).c_str() + ";");
  if (!HasStatus(result, PGRES_TUPLES_OK) || PQntuples(result.get()) < 1) {
    FailStatement(*session_, "Failed to count items: ");
  }
  return ParseKey(PQgetvalue(result.get(), 0, 0),
                  static_cast<size_t>(PQgetlength(result.get(), 0, 0)));
}

std::vector<uint64_t> PostgresKeystore::GetAllKeys(const uint64_t& index) {
  KeystoreLog().info("Getting all keys from Postgres");
  std::lock_guard lock(mutex_);
  const DecimalText store_text = ToDecimal(StoreOf(index));
  // There is no ORDER BY, so keys come in whatever order the server returns them.
  PGresultPtr result =
      Session().ExecText("SELECT key FROM " + table_name_ + " WHERE index_name = $1;",
               {store_text.c_str()}, kTextFormat);
  if (!HasStatus(result, PGRES_TUPLES_OK)) {
    FailStatement(*session_, "Failed to get all keys: ");
  }
  const int rows = PQntuples(result.get());
  std::vector<uint64_t> keys;
  keys.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    keys.push_back(ParseKey(PQgetvalue(result.get(), r, 0),
                            static_cast<size_t>(PQgetlength(result.get(), r, 0))));
  }
  KeystoreLog().info("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
  return keys;
}

}  // namespace nivora_encrypted_index::internal::backing_store
