// ChangeTracker: one engine client's side of the change record (the
// protocol is in change_log.h). It reads the record, logs the client's
// changes into it, claims, holds and commits the generations of a training,
// marks a deletion, and brings the client's RAM caches up to the record by
// rereading only what the logged changes name.
//
// What the client may assume:
// - After Read or ReadStamp, last() is the record as stored at that moment.
// - After a successful Push (and the operations built on it), last() is the
//   record this client stored, and every RAM cache copy that was current at
//   the record it replaced is marked current at the new one: the change
//   logged is this client's own and went through to its caches, each key
//   in the order the stores took it (SharedCache, Key order).
// - After SyncCaches(stamp), the attached caches hold every change logged
//   up to `stamp` or later.
//
// Thread safety: none of its own; it belongs to one engine Client, whose
// calls never overlap.
#ifndef NIVORA_ENCRYPTED_INDEX_CHANGE_TRACKER_H_
#define NIVORA_ENCRYPTED_INDEX_CHANGE_TRACKER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "core/logger.h"
#include "encrypted_index/change_log.h"
#include "encrypted_index/change_stamp.h"
#include "encrypted_index/cryptography/secret.h"

namespace nivora_encrypted_index {

// A write of this client went into lists that a training replaced while it
// ran: the write may be missing from the current lists, and the caller must
// synchronise with the stored state and write again.
class ListsReplaced : public std::runtime_error {
 public:
  ListsReplaced()
      : std::runtime_error("The lists of this index were replaced by a training during this write") {}
};

// The index this client opened was deleted by another client (and perhaps
// created anew under its name) while this client worked on it. The message
// says what became of this client's work.
class IndexDeleted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an operation that finds the index it opened deleted, or deleted and
// created anew, says: "Index <name> was deleted or replaced by another
// client; load it again.".
std::string DeletedOrReplacedMessage(const std::string& name);

// What the tracker borrows of its client; everything must outlive it. The
// keys may be derived after construction: they are read when used.
struct TrackedIndex {
  std::string name;                // the index name, for messages
  std::string engine_config_name;  // "<name>.nei": its absence tells a deleted index
  uint64_t index_id = 0;           // of the record and the METADATA and ID items
  uint64_t log_id = 0;             // of the external log
  internal::backing_store::Keystore* index_store = nullptr;
  internal::backing_store::Keystore* vectors_store = nullptr;
  internal::backing_store::Keystore* id_store = nullptr;
  internal::backing_store::Keystore* metadata_store = nullptr;
  internal::backing_store::Keystore* config_store = nullptr;
  const internal::cryptography::Key* index_key = nullptr;
  // Keys under which an item's hash names its location record, ID record
  // and METADATA record.
  const internal::cryptography::Key* location_key = nullptr;
  const internal::cryptography::Key* id_key = nullptr;
  const internal::cryptography::Key* metadata_key = nullptr;
  nivora::Logger* logger = nullptr;
};

class ChangeTracker {
 public:
  // A hold that is not committed within this many seconds may be broken by
  // a waiting writer (the training keeps its claim; its commit from the
  // held record is refused, and it takes that write in another round).
  static constexpr int kCommitHoldSeconds = 5;

  explicit ChangeTracker(TrackedIndex index);

  // The lists the client reads and writes: generation g under list_id.
  void UseLists(uint64_t generation, uint64_t list_id);
  // Generations below this keep the list ids of earlier releases, as the
  // record read or stored last says.
  uint64_t legacy_below() const { return legacy_below_; }
  // Generations from this one on mix their number into their salts and
  // seeds (ChangeStamp::mixed_from), as the record read or stored last says.
  uint64_t mixed_from() const { return mixed_from_; }
  // The history mixed into the salts and seeds of every generation's lists
  // (ChangeStamp::history_salted), as the records of this client's index
  // say; nullopt for an index created before lists were salted so.
  std::optional<uint64_t> salt_history() const {
    return history_salted_ ? history_ : std::nullopt;
  }

  // ---- Reading -------------------------------------------------------------
  // The record as stored (one read; an earlier form is completed from the
  // generation record that earlier releases kept beside it). No record gives
  // version 0 and zero tags; one that does not decrypt throws
  // std::runtime_error. ReadStamp also keeps it as last().
  ChangeRecord Read();
  ChangeStamp ReadStamp();
  const ChangeRecord& last() const { return last_; }
  // Whether the index this client opened is gone: the stamp says it is
  // being deleted, or is of another history (the name was deleted and
  // created anew), or there is no record although this client has seen
  // one of this index, or there is no record and no engine configuration.
  bool Deleted(const ChangeStamp& stamp);
  // There is no record although this client has seen one of this index
  // (and did not remove it itself): a deletion removed it.
  bool RecordGone(const ChangeStamp& stamp) const;
  // This client is about to remove the record itself (emptying the INDEX
  // store): the next change starts it anew, in the same history.
  void ExpectRecordRemoved() { record_removed_here_ = true; }
  // ---- Logging a change ----------------------------------------------------
  // Starts the entry of a change. A logged change names what its writes
  // touch; an unlogged one is whole (readers refill, trainings reread).
  void Begin(bool logged);
  void LogIndexKeys(const std::vector<uint64_t>& keys);
  void LogItems(const std::vector<uint64_t>& id_hashes);
  // The items (id hashes and versions) the change begun last names so far;
  // none for an unlogged one, or once Advance took its entry.
  const std::vector<uint64_t>& change_items() const { return change_.items; }
  // Advance found the index gone, and takes the change begun last back.
  bool taking_back_from_deleted() const { return taking_back_from_deleted_; }
  // Before a change that failed is taken back: reads the record (once) and,
  // when the index is gone, takes it back as Advance does then, so that
  // the undo removes what it stored instead of marking it in the stores of
  // a deleted index. A read that fails tells nothing.
  void NoteIfDeleted() noexcept;
  // Logs the change begun last: stores the next record with its entry (kind
  // kState also gives a new state tag), retrying a refused compare-and-set
  // up to 100 times. While a training holds writes back, waits for its
  // commit or breaks the hold after kCommitHoldSeconds. When the record
  // names another generation than the client's, logs all the same and
  // throws ListsReplaced. Returns the stamp stored. When the change cannot
  // be logged, calls undo (true: everything it wrote was taken back) and,
  // unless the index is gone, logs the entry all the same (LogTakenBack;
  // ListsReplaced when a training committed before that), else throws
  // std::runtime_error, which says whether the change was undone:
  // - the index is gone (Deleted): IndexDeleted "Index <name> was deleted
  //   while this change was being written; the change was undone.";
  // - 100 refusals: "Failed to advance the change stamp in 100 retries.";
  // - a store failing: the store's error;
  // each as NotUndone says it when the undo failed.
  ChangeStamp Advance(ChangeKind kind, const std::function<bool()>& undo);
  // `failure` (without its final full stop), then that the change could not
  // be undone, what may be left and what removes it.
  static std::string NotUndone(const std::string& failure);

  // ---- Generations ---------------------------------------------------------
  // Claims a generation never handed out before, replacing an earlier claim.
  // Throws IndexDeleted (DeletedOrReplacedMessage) when the index is gone.
  uint64_t Claim();
  // Marks the record held for the commit of claimed g, when it is still
  // `expected`; false when it moved. Throws IndexDeleted
  // (DeletedOrReplacedMessage) when the index is gone, else
  // std::runtime_error "Another training of this index started and
  // replaced this one. Please retry." when g is no longer claimed.
  // *stored (when not null) receives the stamp stored.
  bool Hold(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored);
  // Makes claimed g current with a new state tag, when the record is still
  // `expected`; as Hold otherwise.
  bool Commit(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored);
  // Withdraws the claim of g unless another replaced it. True when g became
  // current after all (its lists must stay).
  bool Withdraw(uint64_t g);
  // Records that every generation below `below` has had its lists removed
  // (collected_below), unless the record says so already or the index is
  // being deleted. Retries a refused compare-and-set; gives up quietly
  // after 100 (the next collection looks again).
  void MarkCollected(uint64_t below);
  // Throws IndexDeleted when the record says the index is gone (one read):
  // what a training asks before each store of the lists it builds.
  void ThrowIfGone();
  // Marks the record deleted and returns it as marked. `before` (when set)
  // sees each record read on the way, before the compare-and-set from it
  // (and the record as found when it was marked before): the record is
  // marked from the very one `before` saw last. A record this client saw
  // that is gone now (RecordGone) is left gone, and returned as found.
  ChangeRecord MarkDeleted(const std::function<void(const ChangeRecord&)>& before = nullptr);
  // Stores the first record of a new index (from nothing, or from what an
  // unfinished deletion of the name left), under a new random history, so
  // that a write logged into it later can tell its deletion from its
  // creation; the history salts its lists (ChangeStamp::history_salted).
  // Generations up to
  // highest_before (handed out by an index of the name removed before) are
  // never handed out again.
  void Start(uint64_t highest_before = 0);

  // ---- Catching up ---------------------------------------------------------
  // The id hashes of the items that the changes after `since` up to last()
  // wrote or removed, each once; nullopt when the log does not tell.
  std::optional<std::vector<uint64_t>> ItemsChangedSince(const ChangeStamp& since) const;
  // Brings every attached cache not marked with `stamp` (read before the
  // call) up to it: rereads the keys the logged changes since its mark name,
  // or refills it when the log does not tell. After a patch or refill of
  // the INDEX cache, catch_up_map brings the counter map's cached copy up to
  // the stored map as read before it (so the cached counters never count a
  // position whose token the copy could not hold), told whether the copy
  // was patched (it then holds only the tokens the entries name) or
  // refilled, and, after a refill, the map the copy held before (none
  // when it held none). Returns the items (id hashes and versions) whose
  // keys a patch of the INDEX cache reread; none when it was current or
  // refilled.
  using CatchUpMap = std::function<void(
      const internal::backing_store::VersionedMap& stored, bool patched,
      const std::optional<internal::backing_store::VersionedMap>& refilled_over)>;
  std::vector<uint64_t> SyncCaches(const ChangeStamp& stamp, const CatchUpMap& catch_up_map);
  // Refills every attached cache from its store, marked with the record
  // read last, whatever its mark: for what no entry names (a write killed
  // after its items became current, before it was logged). catch_up_map as
  // for SyncCaches.
  void RefillCaches(const CatchUpMap& catch_up_map);
  // Whether the last SyncCaches or RefillCaches refilled a cache: any item
  // may then have changed between the copies of two stores, where after a
  // patch only the patched items may have.
  bool refilled() const { return refilled_; }

 private:
  // One compare-and-set from `seen` to `next` with `entry` as its log entry.
  bool Push(const ChangeRecord& seen, ChangeRecord next, ChangeEntry entry);
  // Read, waiting while a training holds writes back for its commit.
  ChangeRecord ReadOutsideHold();
  // Logs `entry` of a change taken back because it could not be logged (or
  // its reply was lost): a training or reader that read its items while
  // they were current, before the undo, reads them again. True when the
  // record named another generation (a training committed meanwhile and
  // its lists may lead to what the undo removed). Failures are logged.
  bool LogTakenBack(ChangeKind kind, const ChangeEntry& entry) noexcept;
  // The record when g is still claimed and the stamp is `expected`.
  std::optional<ChangeRecord> ReadClaimed(uint64_t g, const ChangeStamp& expected);
  uint64_t EarlierHighestGeneration();
  void Note(const ChangeRecord& record);
  std::vector<internal::backing_store::Keystore*> CachedStores() const;
  uint64_t StoreIdOf(const internal::backing_store::Keystore* store) const;
  void Refill(internal::backing_store::Keystore* store, uint64_t id,
              const internal::backing_store::CacheMark& mark);
  // The counter map of list `id` as `store` holds it.
  internal::backing_store::VersionedMap CountersOf(internal::backing_store::Keystore& store,
                                                   uint64_t id) const;
  // The counter map of list `id` that the INDEX cache holds, when `store`
  // is the INDEX store and its cache holds one; nullopt otherwise.
  std::optional<internal::backing_store::VersionedMap> CachedCountersOf(
      internal::backing_store::Keystore* store, uint64_t id) const;
  // The keys of `store` that the entries name; nullopt when one is whole
  // there (entries of another generation leave the lists alone).
  std::optional<std::vector<uint64_t>> ChangedKeys(const internal::backing_store::Keystore* store,
                                                   const std::vector<ChangeEntry>& entries) const;

  TrackedIndex index_;
  ChangeLog log_;
  ChangeRecord last_;
  ChangeEntry change_;  // of the change being written; whole when none is
  uint64_t generation_ = 0;
  uint64_t list_id_ = 0;
  uint64_t legacy_below_ = 1;
  uint64_t mixed_from_ = 1;
  // The history of the index this client opened, from the first record it
  // read or stored; unset while it has seen none.
  std::optional<uint64_t> history_;
  bool history_salted_ = false;  // as the records of history_ say
  bool taking_back_from_deleted_ = false;  // until the next Begin
  bool record_removed_here_ = false;  // ExpectRecordRemoved until the next push
  bool refilled_ = false;             // by the last catch-up (refilled)
};

}  // namespace nivora_encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_CHANGE_TRACKER_H_
