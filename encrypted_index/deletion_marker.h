// The deletion marker: config item "<name>.ned", which a full deletion of
// an index stores before it changes anything and removes once nothing of
// the index is left (or leaves, as stopped, naming what overtaken writes
// stored meanwhile or may still store: D3). It names, in plaintext, where the index's rows are
// (the stores' own ids, which any reader of the stores sees as keys
// already) and which engine configuration the index had, so that a
// deletion stopped on the way (its process killed) is finished by whoever
// creates the name next, under any key, or deletes it again.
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
//       until it ends, stored again before each step or slice once 10 s
//       old; a lease younger than DeletionTakeoverSeconds() is live. Rows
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
//       read the record after the mark and stores nothing (a stale
//       handle's lease stored after a deletion finished goes with the next
//       creation of the name, which removes every expired lease).
//   D4. A creation that takes over a stopped deletion ends the deleted
//       index's history before it removes anything (the deletion may have
//       stopped before it marked the record): under that index's key it
//       marks the record deleted, under another key (where the record does
//       not open) it removes the record. From then on every write through
//       a handle of the deleted index fails, whether the creation finishes
//       or stops: none is acknowledged under a name that opens another
//       index, or none. A load under the old key that finds no record but
//       a marker of its ids says the index does not exist (the takeover
//       may have stopped before the name went), and an overtaken writer
//       leaves the marker while the name is still the one it names.
//   So a deletion that returned leaves no name of its index, and one that
//   stopped leaves a marker that names its name and every list.
//
// A full deletion (Client::DeleteIndex), with the state after each step:
//   1. the marker is stored (when     the index is whole and usable
//      the name is this index's, a
//      stopped marker of another
//      index of the name, under
//      another key, is finished
//      first: its rows and its
//      state items sealed under
//      another key go, since it
//      alone names them)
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
//                                     this deletion's; the marker is
//                                     stored again every 10 s on the way
//   5. the marker goes, unless rows   nothing of the index is left, or
//      came back under its ids or a   the rows of overtaken writes and a
//      writer's lease of the index    marker, as stopped, naming them
//      is live (D3)
// A deletion is taken over only once it has stopped: its marker was not
// stored again for DeletionTakeoverSeconds(). A creation of the name
// (Client::ClaimName) that finds a marker:
//   - the name is the configuration the marker was made of: "being
//     deleted" while the deletion runs; once it has stopped, the name goes;
//   - the name is held, no marker was found, and the record is marked
//     deleted (a deletion by an earlier release, which stores none): the
//     name goes, unless a marker is stored by now: a deletion that began
//     after the creation looked (it stores its marker before it marks the
//     record) runs, under the ids of a creation under its key: "being
//     deleted";
//   - it claims the name ("already exists" when another index holds it);
//   - under the key of the index being deleted (the same ids), while the
//     deletion runs, or when a marker was stored since its first look (a
//     deletion through a handle began, which would take this creation's
//     name for its own): the name goes back, and "being deleted";
//   - it ends the deleted index's history (D4); while a lease of that
//     index is live, the name goes back, and "being deleted" (D3);
//   - it removes every row the marker names, the index's leases, then the
//     marker, and only then stores anything of its own (every creation
//     removes the expired leases of the name too). A running deletion under another key
//     removes only rows under its own ids by then, and stops once the
//     marker is gone.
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
  // a marker not stored again for DeletionTakeoverSeconds() is of a
  // deletion that stopped.
  uint64_t stored_at = 0;
  // Every generation the index handed out, with the id of its lists.
  std::vector<uint64_t> generations;
  std::vector<uint64_t> list_ids;
};

// The stored bytes of a marker, and back; nullopt for bytes that are not a
// marker of this layout.
std::vector<uint8_t> EncodeDeletionMarker(const DeletionMarker& marker);
std::optional<DeletionMarker> DecodeDeletionMarker(const uint8_t* data, size_t size);

// The digest of a stored engine configuration's sealed bytes.
uint64_t ConfigDigest(const uint8_t* data, size_t size);

// After how long without progress a deletion counts as stopped. Default:
// 60 s. Tests of stopped deletions set it lower; safe from any thread.
uint64_t DeletionTakeoverSeconds();
void SetDeletionTakeoverSeconds(uint64_t seconds);

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_DELETION_MARKER_H_
