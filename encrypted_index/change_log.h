// ChangeLog: how the clients of one index (threads, processes, machines)
// agree on which lists are live and learn what the others changed. Their
// one point of agreement is the change record (its layout: change_stamp.h),
// changed only by compare-and-set of its version and stored bytes;
// everything else a client keeps (RAM caches, a training's new lists)
// follows from it.
//
// Invariants:
//   I1. The record's version counts the changes of its history. A history
//       begins when the index is created (a random `history`, kept by every
//       later change) and ends when its record is removed or marked deleted;
//       a record of another history is another index under the same name.
//       The history of an index this release created salts its lists
//       (ChangeStamp::history_salted): no two histories share a token.
//   I2. For every version k of a history up to the record's, the entry of k
//       is in the record's recent entries or in the external log under that
//       history's key of k (LogKey in change_log.cc), and it is the entry of
//       the change that stored version k: a committed entry never changes,
//       and only a writer holding a record of that history writes there.
//   I3. A change is acknowledged once its compare-and-set stored the
//       record; every write of an acknowledged change was done before it.
//       So whoever reads the record at version v has every change up to v
//       in the stores (a write still being done may be there too).
//   I4. `generation` names the lists every reader reads and every writer
//       writes; `pending` (with `highest`) names the one a training builds.
//       Lists the record names neither way, from collected_below up, are
//       collection's; below collected_below they are gone.
//   I5. While `held` is set, no change is logged but the training's commit
//       of `pending`: the holder (the training) may assume that what the log
//       names up to the held version is all it has to take in.
//
// Items (Client: AddItems / ReplaceItems, RemoveItemRecords, the readers;
// the layouts: location_record.h, stored_layout.h). Invariants:
//   V1. Every write of an item stores a version of its own: its VECTORS
//       row, METADATA, ID and CONTENTS records and its token go under a
//       version key no reader is pointed to yet (the id hash's high 32
//       bits and 32 random ones, never the item's current key nor h). The
//       write claims the key first, by storing its METADATA record where
//       the key holds none (compare-and-set on absent), and steps to
//       another key where that is refused: no two writes ever share a
//       key, even when they draw the same bits. A version's records are
//       never rewritten: only removed, the METADATA record (the claim)
//       last, so that a key is free again only once nothing is under it.
//   V2. The item's location record is the commit point: a compare-and-set,
//       on what the write read before its first record, makes the version
//       current (or marks the item removed); within a process it reaches the
//       RAM cache in the order it reached the store (SharedCache, Key order),
//       so two writers of one item in one process leave the cache naming what
//       the store names. A write refused there (another client stored, marked
//       or took back the record since) reads the record again and sets it
//       from what it holds now, up to 100 rounds: it is the later write. So
//       of two writes of one item the one whose compare-and-set comes last
//       stands, whole, and a write that returned is never undone by another's
//       undo, which puts a record back only where it still holds what that
//       write stored. A delete that finds the record gone (a training dropped
//       the item) has nothing to delete; one that finds it marked removed
//       marks it again, by the same compare-and-set (the mark may be another
//       delete's, not logged yet and taken back later). Two orderings are
//       kept that no result depends on any more: the compare-and-set
//       expects what the write read before its first record (rather than
//       a later read), and the record read for it is never one from a RAM
//       cache. A refused compare-and-set reads the record again from the
//       store, sets it from there, logs and removes what it replaced, so
//       one made against a later or cached read ends the same; breaking
//       either fails no simulated interleaving and no test.
//   V3. A write removes only what is its own: its own version (claimed,
//       V1) when it failed or was taken back, and of a claim that failed
//       part-way only the records that hold its own bytes; the version it
//       replaced only once its change is logged (I3), so that until then a
//       reader whose caches have not caught up reads the earlier version
//       whole. A write taken back whose record another client replaced
//       since (a write or delete that came later) leaves its version to
//       that client, which removes it once its change is logged or puts
//       the record back with its own undo; the version it had replaced
//       itself is then named by no record and goes with the undo (once the
//       change is logged all the same, or could not be: a reader that
//       still names it reads again, V4 and V6). An undo stores the token of
//       a record it puts back before its compare-and-set, and removes that
//       token again where the record could not be put back (gone by then:
//       its lists removed meanwhile, the index deleted or the lists
//       collected; or replaced by a record that names another token), so a
//       take-back leaves nothing under lists removed beside it (V7).
//   V4. Every read of one operation returns each item as one whole version,
//       or absent: it reads the location record, the records of the version
//       it names, then the location record again from the same source (RAM
//       cache or store), and reads again when the two differ or the cached
//       version lacks a record (3 rounds through the caches, then from the
//       stores; after 100 rounds it fails: "Items kept changing while they
//       were read"). A query keeps a winner only when the location record,
//       read after its ID and METADATA records, names its version; it
//       answers on the verdicts of one check (of its last ranking's
//       winners, all of them), and each item once, at its nearest version
//       judged current.
//   V5. After a catch-up of a cached reader (patch or refill), its caches
//       hold, for every item, one whole version that was current during
//       the catch-up: every item acknowledged before it began and not
//       deleted since, as that version or a later one.
//   V6. A query returns min(k, live matching items in the lists it probes):
//       tokens of versions that are not current (a write under way, or
//       killed) are dropped and the query ranked again, twice as deep,
//       until it has k current winners or none are left; every ranking's
//       winners are checked anew (a write may have made other versions
//       current since the check before). A query that dropped a winner
//       (ahead of its last pick, or while short) whose item is current in a
//       version its candidates lack (or whose records are gone: replaced
//       and removed) read its rows before that write: it reads its lists
//       again (3 runs at most). So does one that found a position the
//       counter map it read counts without a token, when the map has moved
//       on since: a write that replaced an item after the map was read
//       stored its token at a position handed out since, then removed the
//       one the query would have read. And so does one that read a token
//       whose version's VECTORS row or METADATA record was gone when it read
//       them, when a position it read held no token or the map has moved on:
//       a write stored its item's new token there, made that version current
//       and removed the one the query read.
//   V7. A call that raises leaves each of its items as before: a write
//       that fails part-way (every slice of it, those written whole before
//       the failure too) or cannot be logged (the index deleted, the record
//       refused 100 times, a store failing) is taken back, then logged all
//       the same unless the index is gone (change steps 1 and 5); one whose
//       undo fails too says so, and so does a write made again on new
//       lists (change step 4) that fails: its first write is logged, and
//       the training may have taken it in. An undo stores the earlier token before it
//       puts the record naming it back (a token stored so where the record
//       was not put back goes again), so that one failing part-way leaves
//       each item whole, token and all, as written or as before. The undo
//       of a new item's write marks the item removed, by compare-and-set on
//       what the write stored (the stores delete by no compare: a later
//       write's record may be there by then); it removes the record only in
//       lists a training replaced or of a deleted index (an undo reads the
//       record first: a write failing after a deletion it had not seen
//       removes what it stored after the deletion's removal, and ends as
//       the deletion's writers do), or for an item stored before location
//       records. What may stay, named by no location record, and what
//       removes it:
//       versions and tokens of a write killed part-way or of a removal that
//       failed (the next training removes those in the lists, delete_index()
//       all); the removal marker of a deleted item or of a new item's write
//       taken back (an upsert of the id, or the next training). Of a write
//       or training that a deletion overtook and that was killed before it
//       noticed: what it stored after the deletion removed the rows goes
//       with the next creation of the name under any key once the writer's
//       lease has expired (or a deletion through a handle), the deletion's
//       marker naming it: the deletion keeps the marker while the lease is
//       live (deletion_marker.h, D3). A training reads the record before
//       each step of storing its lists (each slice): after the deletion's
//       mark it stores one step more at most.
//
// A change (upsert, delete, centroid metadata, stored state):
//   0. Through the Index API, the operation's writer lease is its first
//      store, before its first read of the record (the reader's step 1),
//      stored again before each later slice once 10 s old, and its last
//      removal, once the change is logged or taken back (writer_lease.h;
//      deletion_marker.h, D3).
//   1. The writer writes its records into the stores: into the lists of the
//      current generation it read, and the item stores. A write that fails
//      part-way puts back all it wrote (Client::TakeBackFailedWrite), then
//      logs the change all the same, so that readers reread what it named.
//   2. It reads the record (version v). Held (I5): it waits for the commit
//      (then writes again on the new lists), or after kCommitHoldSeconds
//      clears `held` (the claim stays) and goes on.
//   3. It stores, by compare-and-set on v, the record with version v + 1, a
//      new tag and its own entry (what it wrote, ChangeEntry) appended to
//      the recent entries. Entries that no longer fit into the record are
//      first written to the external log (I2: writing one twice is
//      harmless). A refused compare-and-set starts step 2 again; step 1 is
//      not redone.
//   4. When the record read names another current generation, a training
//      replaced the lists meanwhile: the writer takes back what it wrote into
//      the replaced lists and writes again on the new ones. When the index
//      is gone (deleted, being deleted, or of another history), the writer
//      takes back what it wrote, where the stores still hold it as it wrote
//      it (an index created anew under the name shares the keys), and fails.
//   5. A change that cannot be logged (the store failing at step 2 or 3,
//      the reply of step 3 lost, 100 refusals) is taken back, then its
//      entry is logged all the same (once more, where a lost reply had
//      stored it): from the location step on, a training may have taken
//      its items in (training step 2 or 3) and a reader copied them, and
//      only an entry after the undo makes them read the items again. When
//      that entry finds a training committed meanwhile, the writer writes
//      again on the new lists (they may lead to versions the undo removed),
//      as in step 4.
//   After step 3 the change is acknowledged (I3).
//
// A reader (the start of every operation of the Index API):
//   1. Reads the record. Its RAM caches hold copies marked with the
//      (version, tag) they are complete up to.
//   2. A copy marked with the record's stamp is current. Otherwise, when the
//      entries after its mark are all known (Since: every one read is of the
//      record's history, I2) and none is whole, it rereads just the keys
//      those entries name and is marked with the stamp; else it is refilled
//      in full.
//   3. Where an item's location record reread in step 2 names a version
//      no entry named (a later write of the item, not logged yet or killed
//      before it was), it copies that version's records and token too; so
//      too where the caches hold that version's records but not its token
//      (a write killed before it was logged, whose position a catch-up
//      counted before the write stored its token). After a refill, so too
//      for every item whose version's token the caches lack (stored after
//      the refill listed the keys, by a write that made the item current
//      before the refill read its location record).
//   4. Before a patch brings the cached counter map up to the stored one
//      (as read before the patch), it copies the tokens of the positions in
//      between that the patch did not (writes no entry names: not logged
//      yet, or killed before they were) and, for each, the version its
//      item's location record names now, as in step 3. A refill read the
//      counter map before it listed the keys and read the items, so it
//      brings the cached map on from the one the cache held before (from
//      the one it read, when the caches held none: the index being opened)
//      to the one stored after it, in the same way, checking the tokens it
//      copied itself too. A write whose store of the map, written through
//      to the cache, counts on past other writes' positions copies in,
//      right after that store, the items the tokens stored there by then
//      name, each at the version its location record names now, token and
//      all (a copy that fails drops its caches: the next operation refills
//      them). Positions the cached map counts while the store holds no token
//      there yet (its write stores them later), those whose token names a
//      version the caches do not hold current (its write makes it current
//      later, or never), and those the client's own write counted on past
//      with no token there yet, are looked for again at each later catch-up
//      until their tokens are found, their versions current (4,096 at most
//      per client, the oldest given up first; a refill drops those counted
//      before it: it reads every item).
//   Afterwards the caches hold every change acknowledged before step 1, and
//   each item in them is one whole version: the reader takes an item's
//   version from the location record in its caches, so a write made
//   current in the stores but never logged (its process killed in between)
//   stays unseen there, whole, until a catch-up brings the cached counter
//   map past its positions (step 4: the next patch after a later logged
//   change), the index is opened again (a counter map version, or a token
//   at a position, that the catch-up did not bring in then refills the
//   caches) or a later change names the item. A write whose positions the
//   caches counted before it stored its tokens or made its items current,
//   and that is killed after making its items current, is found by the
//   next patch of the client that counted them; a client opening the index
//   anew does not know those positions, nor does the first fill of a
//   client's empty caches know which of the positions it counted had no
//   token yet: either reads the items as before until the caches are
//   refilled or a later change names them. A writer whose
//   compare-and-set succeeded marks its own copies current at its new
//   version when they were current at v: its entry is its own, and its
//   location records are in its caches as in the stores (V2), those it set
//   over another write's too; that write's other keys are the counter
//   map's to bring in (step 4) or its own entry's. A write taken back (it
//   failed part-way, or could not be logged) puts back, through the
//   writer's caches, the location records it had read, which may name a
//   version those caches never held (another write's, killed before it was
//   logged): before it logs the change, the writer copies into its caches
//   the version each item its entry names is current in now, whole (for a
//   change naming more items than an entry holds, it drops its caches: its
//   next operation refills them).
//
// A training:
//   1. Claims a generation g: stores the record with pending = g and
//      highest = g, then collects (step 6). A later claim replaces the
//      claim: the earlier training can no longer commit and removes its own
//      lists when it finds out; a dead one's are left to collection.
//   2. Reads every item and builds g's lists beside the current ones.
//   3. Takes in the items that the entries since its read name (all items
//      again when the log does not reach back that far), round after round,
//      each round only what was logged since the one before, each item at
//      the version its location record names now (a write of it that is
//      not logged, or was killed before it was, may have replaced the
//      version logged: the item is live all the same). A write taken back
//      after the training read its items is among them: its entry is
//      logged after its undo (change steps 1 and 5).
//   4. Holds: when a round has at most a few hundred items to take in, it
//      stores the record with `held` set (I5), takes that round in, and
//      commits from the held record. A writer that waited the hold out has
//      cleared it: the commit is refused, and back to step 3.
//   5. Commits: from the record whose changes it has taken in, stores the
//      record naming g current and no claim, by one compare-and-set; when
//      that is refused, back to step 3.
//   6. Collects: every generation from collected_below up to `highest` that
//      the record does not name (neither current nor pending) has its lists
//      and state removed, found by asking the stores what they hold under
//      each generation's ids; then collected_below is raised to the lowest
//      generation the record still names.
//   A crash at any step leaves one whole generation current (I4).
//
// Deleting the index (the steps and their invariants: deletion_marker.h):
// stores its marker, then marks the record deleted by compare-and-set from
// the very record the stored marker names every generation of, removes
// every generation up to `highest`, the external log and the items, then
// the record, then the marker (kept while rows came back meanwhile). A
// writer that reaches step 2 after the mark fails, and takes back what it
// wrote; so does one that finds the record gone after it read one (a
// creation that took over a stopped deletion removed it: D4); a writer
// that stores the engine configuration brings a stored marker of its index
// to it.
//
// ChangeTracker (change_tracker.h) is one engine client's side of these
// steps; this class stores and reads the record and the external log.
//
// Thread safety: none of its own (it belongs to one engine Client).
#ifndef NIVORA_ENCRYPTED_INDEX_CHANGE_LOG_H_
#define NIVORA_ENCRYPTED_INDEX_CHANGE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "backing_store/keystore.h"
#include "encrypted_index/change_stamp.h"
#include "encrypted_index/cryptography/secret.h"

namespace nivora_encrypted_index {

class ChangeLog {
 public:
  // Entries kept in the record itself, and their keys at most.
  static constexpr size_t kRecentEntries = internal::encrypted_index::kRecentEntries;
  static constexpr size_t kRecentKeys = internal::encrypted_index::kRecentKeys;
  // An entry naming more keys is logged as whole (a bulk write: readers
  // refill, trainings reread).
  static constexpr size_t kMaxEntryKeys = internal::encrypted_index::kMaxEntryKeys;
  // Since reads at most this many versions from the external log (in
  // batches of kCatchUpBatch): a reader further behind refills in full,
  // which reads less.
  static constexpr uint64_t kMaxCatchUpVersions = 4096;
  static constexpr uint64_t kCatchUpBatch = 512;
  // Versions the external log keeps behind the newest: as many as
  // catch-up reads. It is trimmed 1,024 versions at a time, so it holds
  // the last kExternalVersions to kExternalVersions + 1,023 entries (each
  // kChangeEntrySize bytes sealed: under about 11 MB per index).
  static constexpr uint64_t kExternalVersions = kMaxCatchUpVersions;

  // Borrows the INDEX keystore and the index key, which must outlive it.
  // The record lives under index_id, the external log under log_id.
  ChangeLog(internal::backing_store::Keystore* store, uint64_t index_id, uint64_t log_id,
            const internal::cryptography::Key* key);

  // The record as stored now, read from the store itself (one read). No
  // record gives version 0 and zero tags. A record that does not decrypt
  // under the key throws std::runtime_error.
  ChangeRecord Read() const;

  // The record that follows `seen`: version + 1, a fresh tag, the rest as
  // seen. Callers change what their change changes, then Append and Push.
  static ChangeRecord Next(const ChangeRecord& seen);
  // Adds `entry` as the entry of next's version (an entry naming more than
  // kMaxEntryKeys keys is kept as whole, without them).
  static void Append(ChangeRecord& next, ChangeEntry entry);

  // One compare-and-set from `seen` as read (its version and its sealed
  // bytes) to `next` (whose version must be one more). The oldest entries
  // that do not fit into the record go to the external log first. False
  // when another change came first, or the record is not the one read.
  bool Push(const ChangeRecord& seen, ChangeRecord next);

  // The entries after `from` up to now's version, oldest first; nullopt
  // when the log does not reach back to `from` or `from` is of another
  // history (the entry of its version has another tag). One read of the
  // store at most (only when older entries than the record's are needed).
  std::optional<std::vector<ChangeEntry>> Since(const ChangeRecord& now,
                                                const internal::backing_store::CacheMark& from) const;

  // Removes the external log (the record goes with the index's INDEX items).
  void DropExternal();

  // The pause before trying a refused compare-and-set of the record again:
  // none for the first few attempts (the change that won is logged by
  // then), then a short random one, so that competing writers spread out.
  static void PauseAfterRefusal(int attempt);

 private:
  // Moves the entries that do not fit from next.recent to the external log.
  void Evict(ChangeRecord& next);
  // Appends the external log's entries of versions [begin, end) of
  // `history` (one read); false when one is missing.
  bool ReadExternal(uint64_t history, uint64_t begin, uint64_t end,
                    std::vector<ChangeEntry>& entries) const;

  internal::backing_store::Keystore* store_;
  uint64_t index_id_;
  uint64_t log_id_;
  const internal::cryptography::Key* key_;
};

}  // namespace nivora_encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_CHANGE_LOG_H_
