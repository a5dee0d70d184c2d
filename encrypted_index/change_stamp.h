// The change record of an index and its codec: one small record in the INDEX
// store that says which lists are live, counts every change of the index
// and carries the last few changes themselves (the protocol that uses it is
// in change_log.h).
//
// Stored as a versioned map (Keystore::PushMap / GetMapImpl) under
// kChangeStampKey / kChangeStampVersionKey of the INDEX store, beside the
// counter map. Its version counts the changes; its plaintext (below),
// encrypted under the index key like the counter map, holds the stamp's
// random tags, the live generations of the lists and the recent entries of
// the change log. An index written before the stamp existed, or one whose
// INDEX store was emptied, reads as the zero stamp until the next change.
//
// Plain records and codec; no state, safe from any thread.
#ifndef NIVORA_ENCRYPTED_INDEX_CHANGE_STAMP_H_
#define NIVORA_ENCRYPTED_INDEX_CHANGE_STAMP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backing_store/keystore.h"

namespace nivora_encrypted_index {

// No generation (a pending field with no training claim).
inline constexpr uint64_t kNoGeneration = ~uint64_t{0};

struct ChangeStamp {
  uint64_t version = 0;    // changes since the record was created; 0: none stored
  uint64_t tag = 0;        // random, new at every change: tells two histories
                           // that reached one version apart
  uint64_t state_tag = 0;  // random, new at every change of kind kState and
                           // carried over by the others
  uint64_t generation = 0;  // the current generation of the lists; changed
                            // only by a training's commit
  uint64_t pending = kNoGeneration;  // the generation a training is building
  uint64_t highest = 0;              // the highest generation ever handed out
  // Generations 1 .. legacy_below - 1 keep their lists under ids of the
  // earlier derivation (client.h ListIdOf). Default: 1 (none).
  uint64_t legacy_below = 1;
  bool deleted = false;  // the index is being deleted: every write fails
  // A training holds the writes back for the commit of `pending`: a change
  // not logged yet waits for that commit (change_log.h).
  bool held = false;
  // Read from a record of the earlier 16- or 24-byte form, which kept the
  // pending and replaced generations in a record of their own.
  bool earlier_form = false;
  // Random, drawn when the index is created (ChangeTracker::Start) and kept
  // by every later change: a record of another history is another index
  // that was created under the same name after this one was deleted. 0 for
  // an index created before the field existed.
  uint64_t history = 0;
  // Every generation below this one has had its lists removed (or never
  // had any); collection looks at the generations from here to `highest`.
  uint64_t collected_below = 0;
  // Generations from this one on derive their salts and seeds with their
  // number mixed in (position_tree.h), so that no token or pad of one
  // generation's lists recurs in the next one's. Generation 0 never does.
  // A record of an earlier form, whose releases mixed in nothing, reads as
  // mixing from the generation after every one handed out so far.
  // Default: 1 (every generation a training claims).
  uint64_t mixed_from = 1;
  // The lists of every generation, 0 included, derive their salts and
  // seeds with the generation and `history` mixed in (position_tree.h), so
  // that an index deleted and created again under its name and key shares
  // no token or pad with the one before it; then mixed_from plays no part.
  // Set by the creation of the index (ChangeTracker::Start) and kept by
  // every later change; false in a record of an index created before
  // (whose lists keep their derivation).
  bool history_salted = false;

  bool operator==(const ChangeStamp&) const = default;
  // What a RAM cache's copy filled after reading this stamp is marked with.
  internal::backing_store::CacheMark mark() const { return {version, tag}; }
};

// What one change did, as far as the RAM caches of other clients need to
// know: the INDEX-store keys it wrote or removed in the lists of
// `generation` (tokens, centroid metadata) and the items (id hashes) whose
// records it wrote or removed (their VECTORS row, location record, and ID,
// METADATA and CONTENTS records). `whole`: anything may have changed.
struct ChangeEntry {
  uint64_t version = 0;  // of the stamp this change advanced to
  uint64_t tag = 0;      // that stamp's tag
  uint64_t generation = 0;
  bool whole = true;
  std::vector<uint64_t> index_keys;
  std::vector<uint64_t> items;

  bool operator==(const ChangeEntry&) const = default;
  size_t key_count() const { return index_keys.size() + items.size(); }
};

// The record as stored: the stamp and the newest entries of the log,
// oldest first, ending with the entry of stamp.version (when it has one).
struct ChangeRecord {
  ChangeStamp stamp;
  std::vector<ChangeEntry> recent;
  // The sealed bytes it was read from (ChangeLog::Read); empty when none
  // were stored or it was not read. Never stored inside a record.
  std::vector<uint8_t> sealed;
};

// What a change reports.
enum class ChangeKind {
  kItems,  // items, tokens, counters or centroid metadata changed
  kState,  // the stored state changed too ("<name>.nvs" or "<name>.nei")
};

namespace internal::encrypted_index {

// The record's plaintext, little-endian. Earlier releases wrote the first
// 16 bytes (tags), then 24 (with the generation). Forms 2 to 4 are:
//   tag, state_tag, generation        3 x 8 bytes
//   form                              1 byte (kChangeRecordForm)
//   flags                             1 byte (kRecordDeleted | kRecordHeld |
//                                     kRecordHistorySalted, form 4 only)
//   pending, highest, legacy_below    3 x 8 bytes
//   history, collected_below          2 x 8 bytes, forms 3 and 4
//   mixed_from                        8 bytes, form 4 only
//   entry count                       4 bytes
//   entries                           as below, oldest first
//   zeros up to kChangeRecordSize     form 4; form 3 up to
//                                     kChangeRecordSizeWithoutMixedFrom, or
//                                     none (before the record was padded)
// Releases before form 4 refuse it ("Invalid change stamp record"): they
// would derive the tokens of its mixed generations without the generation
// (and of a history-salted index's lists without the history) and find
// those lists empty.
// An entry (in the record, and alone as an item of the external log):
//   version, tag, generation          3 x 8 bytes
//   flags                             1 byte (kEntryWhole)
//   index key count, item count       2 x 4 bytes
//   index keys, then items            8 bytes each
//   zeros up to kChangeEntrySize      alone, in the external log
// Padded, every record and every logged entry has one size: what a reader
// of the store can tell is how many changes there were, not what each did.
inline constexpr size_t kChangeRecordSizeWithoutGeneration = 16;
inline constexpr size_t kChangeRecordSizeWithoutLog = 24;
inline constexpr uint8_t kChangeRecordFormWithoutHistory = 2;
inline constexpr uint8_t kChangeRecordFormWithoutMixedFrom = 3;
inline constexpr uint8_t kChangeRecordForm = 4;
inline constexpr size_t kRecordFieldSize = 8;
inline constexpr size_t kCountSize = 4;
inline constexpr size_t kChangeRecordHeadSizeWithoutHistory =
    kChangeRecordSizeWithoutLog + 2 + 3 * kRecordFieldSize + kCountSize;
inline constexpr size_t kChangeRecordHeadSizeWithoutMixedFrom =
    kChangeRecordHeadSizeWithoutHistory + 2 * kRecordFieldSize;
inline constexpr size_t kChangeRecordHeadSize =
    kChangeRecordHeadSizeWithoutMixedFrom + kRecordFieldSize;
inline constexpr size_t kChangeEntryHeadSize = 3 * kRecordFieldSize + 1 + 2 * kCountSize;
// Keys an entry names at most: one naming more is kept as whole, without
// them (a bulk write: readers refill, trainings reread).
inline constexpr size_t kMaxEntryKeys = 256;
inline constexpr size_t kChangeEntrySize = kChangeEntryHeadSize + kMaxEntryKeys * kRecordFieldSize;
// Entries a record keeps, and their keys at most (the newest entry stays
// whatever its keys: no more than kMaxEntryKeys).
inline constexpr size_t kRecentEntries = 32;
inline constexpr size_t kRecentKeys = kMaxEntryKeys;
inline constexpr size_t kChangeRecordSize =
    kChangeRecordHeadSize + kRecentEntries * kChangeEntryHeadSize + kRecentKeys * kRecordFieldSize;
inline constexpr size_t kChangeRecordSizeWithoutMixedFrom =
    kChangeRecordSize - kRecordFieldSize;
inline constexpr uint8_t kRecordDeleted = 1;
inline constexpr uint8_t kRecordHeld = 2;
inline constexpr uint8_t kRecordHistorySalted = 4;
inline constexpr uint8_t kEntryWhole = 1;

std::vector<uint8_t> EncodeChangeRecord(const ChangeRecord& record);
// The record of a decrypted plaintext of any form above, with `version`.
// Anything else throws std::runtime_error "Invalid change stamp record".
ChangeRecord DecodeChangeRecord(const uint8_t* plain, size_t size, uint64_t version);

// One entry alone (the external log keeps entries one per item), in the
// entry layout above, padded to kChangeEntrySize (an entry of an earlier
// release, unpadded, reads too); DecodeChangeEntry throws
// std::runtime_error "Invalid change log entry" for anything else.
std::vector<uint8_t> EncodeChangeEntry(const ChangeEntry& entry);
ChangeEntry DecodeChangeEntry(const uint8_t* plain, size_t size);

// A fresh random tag, never 0. Throws std::runtime_error when the random
// source fails.
uint64_t NewChangeTag();

}  // namespace internal::encrypted_index
}  // namespace nivora_encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_CHANGE_STAMP_H_
