// How the PostgreSQL keystore writes its items into SQL: the decimal key
// text, the store number of an index, and the text of the statements that
// are longer than one line. The table name is pasted unquoted; it has passed
// CheckTableName. Keys and store numbers are pasted as decimal digits only.
#ifndef NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_POSTGRES_STATEMENTS_H_
#define NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_POSTGRES_STATEMENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backing_store/keystore.h"

namespace nivora_encrypted_index::internal::backing_store {

// Digits of 2^64 - 1 plus the terminating zero.
inline constexpr size_t kDecimalTextSize = 21;

// A 64-bit number in decimal, zero-terminated: "0" to "18446744073709551615".
struct DecimalText {
  char text[kDecimalTextSize];
  const char* c_str() const { return text; }
};
DecimalText ToDecimal(uint64_t value);
// Writes the zero-terminated decimal text of `value` at `out` (room for
// kDecimalTextSize bytes) and returns the number of digits.
size_t WriteDecimal(uint64_t value, char* out);

// The value of the index_name column of a store: hashed_index_name with bit
// 63 cleared, so that it fits a BIGINT.
uint64_t StoreNumber(uint64_t index, BackingStoreType type);

// A key column's text back to the key. Throws std::invalid_argument when it
// is not decimal digits, std::out_of_range beyond 64 bits (a row written by
// another program).
uint64_t ParseKey(const char* text, size_t length);

// INSERT of `rows` rows ($1, $2, $3), ($4, $5, $6), ... that replaces the
// value of a key already stored.
std::string UpsertStatement(const std::string& table, size_t rows);

// Numbers in decimal as the text of an array literal, in their order:
// "{v1,v2,...}" (keys for a varchar[], lock ids for a bigint[]).
std::string DecimalArray(const std::vector<uint64_t>& values);

// Appends "'k1', 'k2', ..." for an IN list, in the order of `keys`.
void AppendKeyList(std::string& sql, const std::vector<uint64_t>& keys);

// The per-key compare-and-set of `rows` items of store $1: row j gives key
// $(3j+2), expected value $(3j+3) (SQL NULL: absent) and new value $(3j+4);
// $(3 rows + 2) is the StripeLocks text of the keys, $(3 rows + 3) the keys
// as the text of a varchar[] (DecimalArray). One statement: it takes those
// stripe locks (exclusive, until it ends) before it touches a row, then an
// UPDATE where the value is the expected one and an INSERT that does nothing
// on a conflict. Returns the keys it stored. The UPDATE joins the batch with
// its rows: run it with kNoNestedLoops, so that the join is a hash or merge
// join, linear in the batch, whatever the table's statistics say. Its only
// join is that one, so its plan costs what its work does.
std::string CompareAndSetItemsStatement(const std::string& table, size_t rows);
// For the open transaction of a statement that joins a batch with the
// table's rows: with statistics that say the table is empty, a nested loop
// would compare every row of one side with every row of the other. Two
// statements in one text. A join that only a nested loop can do would still
// be planned, at a cost beyond every JIT threshold of the server: compiling
// takes far longer than such a statement runs, so JIT is off as well.
inline constexpr char kNoNestedLoops[] = "SET LOCAL enable_nestloop = off; SET LOCAL jit = off";

// Batch writes of items lock their keys' stripes first: 64 advisory locks
// per store, taken in ascending order, so that two batches naming the same
// keys in different orders wait for each other instead of locking rows in a
// circle. Compare-and-sets take them exclusive; pushes and deletes shared,
// and lock their rows in ascending key text order among themselves.
//
// The stripe lock ids of `keys` in store `store` (a StoreNumber), ascending
// and each once, as the text of a bigint[]: "{id,id,...}".
std::string StripeLocks(uint64_t store, const std::vector<uint64_t>& keys);
// A SELECT (one row) that takes the locks of bigint[] expression `ids` in
// their order, until the transaction ends.
std::string TakeStripeLocksQuery(const std::string& ids, bool shared);
// The DELETE of the rows of `keys` in store `store` ($1: the keys'
// DecimalArray), under shared stripe locks, locking its rows in key text
// order. It joins nothing: each of its scans reads the rows of the keys
// (looked up in the primary key, or tested against a hash of the keys in one
// pass), whatever the table's statistics say.
std::string BatchDeleteStatement(const std::string& table, uint64_t store,
                                 const std::vector<uint64_t>& keys);

// The versioned map's compare-and-set: one statement that tests the version
// row against $5 (8 zero bytes standing for an absent row) and the map row
// as $7 says ('any': not at all, 'none': absent, 'bytes': exactly $8) and,
// when both match, upserts the map row ($1 key, $2 blob) and the version row
// ($4 key, $6 new version) in one INSERT, in key text order, all under store
// $3. Returns one row: success, version_ok.
std::string CompareAndSetStatement(const std::string& table);

// Takes the versioned-map lock of store `store` (a StoreNumber) until the
// transaction ends: every map compare-and-set of that store holds it, on
// whichever connection or process; other stores' pushes do not wait for it.
// It also waits out a push of a release that locked all maps as one.
std::string MapLockStatement(uint64_t store);

// MapLockStatement, then the stripe locks of the map compare-and-set's two
// keys, shared (so that no item compare-and-set locks those rows meanwhile),
// as one SELECT.
std::string MapPushLocksStatement(uint64_t store, uint64_t map_key, uint64_t version_key);
// Two statements in one text, for the open transaction of a delete of the
// whole store: MapLockStatement, then every stripe lock of the store,
// exclusive and ascending. Holding them, it waits for no writer of two or
// more of the store's rows, and none waits for it while holding a row.
std::string IndexLockStatement(uint64_t store);

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_POSTGRES_STATEMENTS_H_
