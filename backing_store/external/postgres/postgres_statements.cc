#include "backing_store/external/postgres/postgres_statements.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace nivora_encrypted_index::internal::backing_store {

size_t WriteDecimal(uint64_t value, char* out) {
  const auto end = std::to_chars(out, out + kDecimalTextSize - 1, value).ptr;
  *end = '\0';
  return static_cast<size_t>(end - out);
}

DecimalText ToDecimal(uint64_t value) {
  DecimalText decimal;
  WriteDecimal(value, decimal.text);
  return decimal;
}

uint64_t StoreNumber(uint64_t index, BackingStoreType type) {
  return hashed_index_name(index, type) & 0x7FFFFFFFFFFFFFFFull;
}

uint64_t ParseKey(const char* text, size_t length) {
  uint64_t key = 0;
  const auto [end, error] = std::from_chars(text, text + length, key);
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("Key out of range in Postgres table: " + std::string(text, length));
  }
  if (error != std::errc() || end == text) {
    throw std::invalid_argument("Key is not a number in Postgres table: " +
                                std::string(text, length));
  }
  return key;
}

std::string UpsertStatement(const std::string& table, size_t rows) {
  std::string sql = "INSERT INTO " + table + " (key, value, index_name) VALUES ";
  sql.reserve(sql.size() + rows * 24 + 100);
  char number[kDecimalTextSize];
  for (size_t j = 0; j < rows; ++j) {
    if (j > 0) sql += ", ";
    for (size_t p = 1; p <= 3; ++p) {
      sql += p == 1 ? "($" : ", $";
      sql.append(number, WriteDecimal(3 * j + p, number));
    }
    sql += ')';
  }
  sql += " ON CONFLICT (key, index_name) DO UPDATE SET value = EXCLUDED.value, index_name = "
         "EXCLUDED.index_name;";
  return sql;
}

std::string DecimalArray(const std::vector<uint64_t>& values) {
  std::string text = "{";
  text.reserve(values.size() * kDecimalTextSize + 2);
  char number[kDecimalTextSize];
  for (uint64_t value : values) {
    if (text.size() > 1) text += ',';
    text.append(number, WriteDecimal(value, number));
  }
  text += '}';
  return text;
}

void AppendKeyList(std::string& sql, const std::vector<uint64_t>& keys) {
  sql.reserve(sql.size() + keys.size() * (kDecimalTextSize + 4));
  char number[kDecimalTextSize];
  for (size_t i = 0; i < keys.size(); ++i) {
    sql += i == 0 ? "'" : ", '";
    sql.append(number, WriteDecimal(keys[i], number));
    sql += '\'';
  }
}

namespace {

constexpr int kStripeBits = 6;  // 64 stripes a store

// A fixed mix (the same in every process), so that keys and store numbers
// of any pattern (neighbouring index ids among them) spread over all bits.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// The one-key lock space, apart from the two-key map locks: 57 bits of the
// mixed store number, then the stripe; bit 63 clear, so that the id is a
// positive bigint.
constexpr uint64_t kStripes = uint64_t{1} << kStripeBits;

uint64_t StripeBase(uint64_t store) {
  return Mix(store) & 0x7FFFFFFFFFFFFFFFull & ~(kStripes - 1);
}

std::string Literal(const std::string& id_array) { return "'" + id_array + "'::bigint[]"; }

// The stripe lock ids of `keys`, ascending and each once.
std::vector<uint64_t> StripeIds(uint64_t store, const std::vector<uint64_t>& keys) {
  // A stripe is the top bits of the mixed key.
  const uint64_t base = StripeBase(store);
  std::vector<uint64_t> ids;
  ids.reserve(keys.size());
  for (uint64_t key : keys) ids.push_back(base | Mix(key) >> (64 - kStripeBits));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::string StripeLocks(uint64_t store, const std::vector<uint64_t>& keys) {
  return DecimalArray(StripeIds(store, keys));
}

std::string MapPushLocksStatement(uint64_t store, uint64_t map_key, uint64_t version_key) {
  // One SELECT, its columns taken from left to right, as MapLockStatement's.
  std::string sql = MapLockStatement(store);
  for (uint64_t id : StripeIds(store, {map_key, version_key})) {
    sql += ", pg_advisory_xact_lock_shared(" + std::to_string(id) + ")";
  }
  return sql;
}

std::string IndexLockStatement(uint64_t store) {
  std::vector<uint64_t> ids(kStripes);
  for (uint64_t stripe = 0; stripe < kStripes; ++stripe) ids[stripe] = StripeBase(store) | stripe;
  // Two statements, run in order in the open transaction.
  return MapLockStatement(store) + "; " + TakeStripeLocksQuery(Literal(DecimalArray(ids)), false);
}

std::string TakeStripeLocksQuery(const std::string& ids, bool shared) {
  // unnest yields the ids in array order, and the count needs every lock
  // taken before its one row comes out.
  return std::string("SELECT count(*) AS n FROM (SELECT ") +
         (shared ? "pg_advisory_xact_lock_shared" : "pg_advisory_xact_lock") +
         "(id) FROM unnest(" + ids + ") AS id) AS l";
}

std::string BatchDeleteStatement(const std::string& table, uint64_t store,
                                 const std::vector<uint64_t>& keys) {
  // The keys as one array, a constant once bound: a scan either looks each
  // one up in the primary key or passes over the table once, testing each
  // row against a hash of them. The delete joins nothing: a join of the keys
  // with the table could be planned as a nested loop over every row of the
  // store for each key when the table's statistics say it is empty.
  const std::string keys_and_store =
      std::string("t.key = ANY ($1::varchar[]) AND t.index_name = ") + ToDecimal(store).c_str();
  // The sort takes in every row, so every stripe lock, before FOR UPDATE
  // locks the first row; the delete's scan starts once `doomed` is whole,
  // and finds its rows locked by this statement already.
  std::string sql = "WITH locked AS (";
  sql += TakeStripeLocksQuery(Literal(StripeLocks(store, keys)), true);
  sql += "), doomed AS (SELECT t.key FROM " + table + " AS t, locked WHERE " + keys_and_store +
         " ORDER BY t.key COLLATE \"C\" FOR UPDATE OF t) DELETE FROM " + table + " AS t WHERE " +
         keys_and_store + " AND (SELECT count(*) FROM doomed) >= 0;";
  return sql;
}

std::string CompareAndSetItemsStatement(const std::string& table, size_t rows) {
  char number[kDecimalTextSize];
  std::string ids = "$";
  ids.append(number, WriteDecimal(3 * rows + 2, number));
  ids += "::bigint[]";
  // Every row of `wanted` waits for the count, so for every stripe lock: a
  // filter on the count alone is tested once, before the first row. A join
  // with `locked` would do the same but could only be a nested loop, which
  // kNoNestedLoops then charges with a cost that sets off the server's JIT.
  std::string sql = "WITH locked AS (";
  sql += TakeStripeLocksQuery(ids, false);
  sql += "), wanted (key, expected, value) AS (SELECT v.* FROM (VALUES ";
  for (size_t j = 0; j < rows; ++j) {
    sql += j == 0 ? "($" : ", ($";
    sql.append(number, WriteDecimal(3 * j + 2, number));
    sql += "::varchar, $";
    sql.append(number, WriteDecimal(3 * j + 3, number));
    sql += "::bytea, $";
    sql.append(number, WriteDecimal(3 * j + 4, number));
    sql += "::bytea)";
  }
  std::string keys = "$";
  keys.append(number, WriteDecimal(3 * rows + 3, number));
  // Under READ COMMITTED the UPDATE checks the value again on the row as it
  // is once locked, and the INSERT waits out a concurrent one of its key.
  // The UPDATE reads the batch's rows only (the keys' array), not the
  // store's.
  sql += ") AS v WHERE (SELECT n FROM locked) >= 0), replaced AS (UPDATE " + table + " AS t SET value = wanted.value FROM wanted "
         "WHERE t.index_name = $1::bigint AND t.key = ANY (" + keys + "::varchar[]) AND t.key = "
         "wanted.key AND wanted.expected IS NOT NULL AND t.value = wanted.expected RETURNING "
         "t.key), added AS (INSERT INTO " +
         table + " (key, value, index_name) SELECT key, value, $1::bigint FROM wanted WHERE "
         "expected IS NULL ON CONFLICT (key, index_name) DO NOTHING RETURNING key) "
         "SELECT key FROM replaced UNION ALL SELECT key FROM added;";
  return sql;
}

std::string CompareAndSetStatement(const std::string& table) {
  // The bytea literal must reach the server as \x followed by sixteen zeros:
  // hence the doubled backslash.
  return "WITH version_check AS (  SELECT     CASE       WHEN NOT EXISTS (SELECT 1 FROM " +
         table +
         " WHERE key = $4 AND index_name = $3)       THEN ($5 = '\\x0000000000000000'::bytea)"
         "       ELSE EXISTS (        SELECT 1 FROM " +
         table +
         "         WHERE key = $4 AND index_name = $3 AND value = $5      )     END "
         "    AND ($7 = 'any' OR ($7 = 'none' AND NOT EXISTS (SELECT 1 FROM " +
         table +
         " WHERE key = $1 AND index_name = $3)) OR ($7 = 'bytes' AND EXISTS (SELECT 1 FROM " +
         table +
         " WHERE key = $1 AND index_name = $3 AND value = $8)))     as "
         "version_matches), upserted AS (  INSERT INTO " +
         table +
         // Both rows in one INSERT, in key text order: the order every batch
         // write locks its rows in.
         " (key, value, index_name)   SELECT pair.key, pair.value, $3::bigint   FROM "
         "version_check, (VALUES ($1::varchar, $2::bytea), ($4::varchar, $6::bytea)) AS pair "
         "(key, value)   WHERE version_matches = true   ORDER BY pair.key COLLATE \"C\"   ON "
         "CONFLICT (key, index_name) DO UPDATE SET     value = EXCLUDED.value,     index_name = "
         "EXCLUDED.index_name   RETURNING 1) SELECT   EXISTS (SELECT 1 FROM upserted) as "
         "success,   (SELECT version_matches FROM version_check) as version_ok;";
}

std::string MapLockStatement(uint64_t store) {
  // The two-key form, the store number's halves: a lock per index, apart
  // from every one-key lock. Lock 42 shared besides: an older release's push
  // takes 42 whole for every index, and it and ours must still take turns.
  const auto high = static_cast<int32_t>(static_cast<uint32_t>(store >> 32));
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(store));
  return "SELECT pg_advisory_xact_lock_shared(42), pg_advisory_xact_lock(" +
         std::to_string(high) + ", " + std::to_string(low) + ")";
}

}  // namespace nivora_encrypted_index::internal::backing_store
