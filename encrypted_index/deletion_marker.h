// The marker slot of an index name: config item "<name>.ned". A full
// deletion of an index stores its deletion marker there before it changes
// anything and removes it once nothing of the index is left (or leaves it,
// as stopped, naming what overtaken writes stored meanwhile or may still
// store: D3). A creation stores its creation marker there before it
// stores anything and removes it once its index is whole (C1). A marker
// names, in plaintext, where an index's rows are (the stores' own ids,
// which any reader of the stores sees as keys already) and which engine
// configuration the index had, so that a deletion or creation stopped on
// the way (its process killed or paused, or a store failing it) is
// finished by whoever creates the name next, under any key, or deletes
// it again.
//
// Every creation draws a store salt of its own (client.h DeriveKeys): no
// two indexes ever created under a name, under one key or two, share a
// store id or a sub-key. What a client does under its own index's ids
// never reaches another index's rows; what is kept under the name alone
// (the name "<name>.nei", the state items "<name>.nvs[.<g>]", the slot)
// is only ever removed or replaced by a conditional step of the config
// store (Keystore::DeleteConfigItemIf, ReplaceConfigItemIf) on the very
// bytes the client read and judged to be its own: a client held up
// between its look and its step (a paused process, a slow store) changes
// nothing another client stored in between.
//
// Invariants:
//   D1. Once the change record is marked deleted, the stored marker names
//       every generation the record ever handed out: the record is marked
//       by compare-and-set from the very record the stored marker was made
//       of (no claim comes in between).
//   D2. Once the record is marked deleted, the stored marker names the
//       digest of the name "<name>.nei" as stored, or the name is gone, or
//       a handle of the index is between its store of the name and its
//       next steps: a handle that stores the name (a training's commit, a
//       change of the payload size) then brings a stored marker of its
//       index to that name (Client::BringMarkerToName), and a training
//       whose commit finds the record deleted removes the name itself.
//       (A handle killed between its store of the name and those steps
//       leaves a name the marker does not name.)
//   D3. Every write and training through the Index API holds a writer
//       lease (writer_lease.h) from before its first read of the record
//       until it ends, stored again before each step or slice once
//       RenewAfter() old; it is live until it expired (writer_lease.h, L1,
//       L2). Rows
//       a write or training that the deletion overtook (it read the record
//       before the mark) stores under these ids after step 4 removed them
//       are named by a stored marker until they are gone: step 5 keeps the
//       marker, as of a deletion that stopped, while such rows are there or
//       a lease of the index is live (its writer may store after that last
//       look: its lease was stored before its read, so before the mark).
//       That marker goes only with them: a creation of the name, under any
//       key, once no lease of the index is live, or a deletion through a
//       handle, removes every row it names, the expired leases, then the
//       marker; the overtaken writer, once it took itself back or ended
//       and gave its lease up, removes the marker when nothing it names is
//       left and no other lease of the index is live
//       (Client::ReleaseKeptMarker), and the deletion looks once more after
//       it stored the marker as stopped (a writer that looked before found
//       it running and left it). Its take-back stores rows again too (the
//       tokens of the location records it puts back), and removes each
//       again where the record could not be put back (change_log.h, V3): a
//       writer that lives to notice leaves none of them. A writer killed
//       before it noticed leaves its rows with the marker, and its lease
//       until it expires; one whose lease the deletion did not find live
//       read the record after the mark and stores nothing, or was held up
//       past its lease (D5) (a stale handle's lease stored after a deletion
//       finished goes with the next creation of the name, which removes
//       every expired lease).
//   D4. A creation that takes over a stopped deletion ends the deleted
//       index's history before it removes anything (the deletion may have
//       stopped before it marked the record): an index of the ids of the
//       name alone under this key (an earlier release's) has its record
//       marked deleted; any other (another key, or another creation's
//       store salt) has it removed. From then on every write through
//       a handle of the deleted index fails, whether the creation finishes
//       or stops: none is acknowledged under a name that opens another
//       index, or none. A load under the old key that finds no record but
//       a marker of its ids says the index does not exist (the takeover
//       may have stopped before the name went), and an overtaken writer
//       leaves the marker while the name is still the one it names.
//   D5. A writer held up (its process paused, a store call hanging) until
//       its lease is LookAgainAfter() old may soon be taken for stopped
//       (writer_lease.h, L2): before its next store write it stores its
//       lease again, then reads the record and the name
//       (Client::BeforeStoreWrite). Its index still its own, it goes on
//       under a live lease (D3 again). Otherwise it stores nothing more:
//       it removes every row under its index's ids (no other index has
//       them) and raises. Left: a store call it had begun before it was
//       held up (after its last look), made after others took over
//       (writer_lease.h says when that can be); its rows stay, under the
//       deleted index's ids, only when its process dies before that next
//       write.
//   C1. From before a creation stores anything until its index is whole,
//       the slot holds its creation marker: its own ids and the digest of
//       the name it stores, and every marker it took over. It stores the
//       marker again on the way once RenewAfter() old, and, held up until
//       it is LookAgainAfter() old, before its next store write
//       (writer_lease.h, L2); it stops (raising) once the slot holds
//       anything else. Stopped, killed or failed anywhere, the marker
//       names all it left, and the next creation of the name (at once for
//       one that failed, once its marker expired, L1, for one killed or
//       held up) or deletion through a handle finishes it. A creation that
//       runs is never taken over: others raise "already exists"
//       meanwhile.
//   So a deletion that returned leaves no name of its index, and one that
//   stopped leaves a marker that names its name and every list; a
//   creation that returned leaves its index whole, and one that stopped a
//   marker that names what it stored.
//
// A full deletion (Client::DeleteIndex), with the state after each step:
//   1. the marker takes the slot,     the index is whole and usable
//      in place of what it holds
//      (when the name is this
//      index's, a stopped marker of
//      other indexes of the name is
//      finished first: their rows
//      and state items sealed under
//      another key go, since it
//      alone names them); while a
//      creation's marker runs there,
//      the deletion raises
//   2. the change record is marked    every write through any handle fails
//      deleted, from the record the   and takes back what it wrote; a load
//      stored marker was made of:     says the index does not exist
//      the record and the name are
//      read, the marker stored again
//      while either changed, and the
//      name read again after it (D1,
//      D2); a record this handle
//      read once and finds gone
//      (another deletion removed
//      it, its last row) is left
//      gone: one stored now would
//      be a row that deletion's
//      marker, which it removes
//      next, no longer names
//   3. its state items, then its      listed nowhere
//      name "<name>.nei" go (the
//      name only when it is still
//      the configuration the marker,
//      or the stored marker of the
//      same index, names; again
//      before step 5)
//   4. lists, log, items, config      (rows the marker names), each step
//      rows, the change record last   only while the marker is still
//                                     this deletion's, or the index is
//                                     marked or gone; the marker is
//                                     stored again once RenewAfter() old,
//                                     only over its own
//   5. the marker goes, unless rows   nothing of the index is left, or
//      came back under its ids or a   the rows of overtaken writes and a
//      writer's lease of the index    marker, as stopped, naming them
//      is live (D3)
// A deletion is taken over only once it has stopped: its marker expired
// (writer_lease.h, L1; one stored as stopped, with the time 0, by a
// deletion that failed or kept it for D3, at once), or, while it runs,
// once its name is gone. A creation of the name (Client::ClaimName),
// with the state after each step:
//   1. it reads the slot and the      nothing stored: "already exists"
//      name: "already exists" when    while another index holds the
//      another index holds the name   name or a creation runs, "being
//      or a creation's marker runs;   deleted" while a deletion holds
//      "being deleted" while a        the name or a lease of a deleted
//      deletion holds the name (or    index is live
//      runs under the ids of the
//      name alone), or a writer of
//      an index it would take over
//      may still store (D3)
//   2. its creation marker takes      the slot names all that was there,
//      the slot in place of what it   and this creation (C1)
//      read, in one conditional
//      step (read again if another
//      client changed it)
//   3. for each marker it took        the indexes taken over are gone,
//      over: that index's history     one by one; the marker stored
//      ends (D4), its name goes       again once RenewAfter() old
//      (when still the one marked),
//      then its rows, state items
//      and leases
//   4. it claims the name (stored     the name opens this index, which
//      only where none is)            loads as "does not exist" until 5
//   5. its change record, state       the index is whole
//   6. its marker goes, only while    the creation is done; found
//      the slot holds it              replaced, it raises (another
//                                     creation took it over, and the
//                                     index with it)
// A deletion through a handle of the index (step 1 again) finishes one
// that stopped, at any time.
#ifndef NIVORA_ENCRYPTED_INDEX_DELETION_MARKER_H_
#define NIVORA_ENCRYPTED_INDEX_DELETION_MARKER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nivora_encrypted_index::internal::encrypted_index {

inline constexpr const char* kDeletionMarkerSuffix = ".ned";

struct DeletionMarker {
  // Items, contents and config rows, the change record and generation 0's
  // lists are under the index id; the external log under the log id.
  uint64_t index_id = 0;
  uint64_t log_id = 0;
  // A digest of the stored engine configuration "<name>.nei" of the index
  // being deleted (its sealed bytes): tells that index's name from the
  // name of an index created since.
  uint64_t config_digest = 0;
  // When the deletion stored the marker last (seconds since the epoch):
  // one that expired (writer_lease.h, L1) is of a deletion that stopped.
  uint64_t stored_at = 0;
  // Every generation the index handed out, with the id of its lists.
  std::vector<uint64_t> generations;
  std::vector<uint64_t> list_ids;
  // A creation's marker (creation_marker steps below): the index it is
  // creating, under its own store ids, and the name it stores, with the
  // markers of what it took over (stopped deletions, creations that
  // stopped) in `inherited`, which it finishes before it stores anything
  // of its own.
  bool creating = false;
  std::vector<DeletionMarker> inherited;
};

// The stored bytes of a marker, and back; nullopt for bytes that are not a
// marker of this layout. A creation's marker has a magic of its own, so
// that a release that knows only deletion markers takes it for none.
std::vector<uint8_t> EncodeDeletionMarker(const DeletionMarker& marker);
std::optional<DeletionMarker> DecodeDeletionMarker(const uint8_t* data, size_t size);

// The digest of a stored engine configuration's sealed bytes.
uint64_t ConfigDigest(const uint8_t* data, size_t size);

// After how long without progress a deletion counts as stopped, and a
// lease or creation marker as expired (writer_lease.h, L1). Default: 60 s.
// Tests of stopped deletions set it lower (0: at once); safe from any
// thread.
uint64_t DeletionTakeoverSeconds();
void SetDeletionTakeoverSeconds(uint64_t seconds);

// How often a running deletion or creation stores its marker again, and a
// writer its lease, at most (writer_lease.h RenewAfter, L2).
inline constexpr uint64_t kMarkerRefreshSeconds = 10;

// Whether the deletion or creation that stored `marker` has stopped, by
// the rule of leases and markers (writer_lease.h, L1): it has not stored
// it again for the takeover time (a marker stored as stopped holds the
// time 0).
bool MarkerStopped(const DeletionMarker& marker);

// The marker and every marker it inherited, and theirs, the marker first.
std::vector<DeletionMarker> MarkersWithin(const DeletionMarker& marker);

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_DELETION_MARKER_H_
