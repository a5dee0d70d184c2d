// The change record as the engine client uses it (ChangeTracker does the
// work): logging this client's changes, undoing one that met a deleted
// index, and bringing the RAM caches up to the record.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/location_record.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

ChangeStamp Client::ReadChangeStamp() {
  const auto threads = ThreadScope();
  return tracker_->ReadStamp();
}

bool Client::IndexGone(const ChangeStamp& stamp) { return tracker_->Deleted(stamp); }

void Client::UndoWrites(bool lists_only) {
  for (size_t i = slice_writes_.size(); i-- > 0;) {
    UndoSlice(*slice_writes_[i], kLocationStep, lists_only);
  }
  if (lists_only) NoteRetriedVersions();
  if (!lists_only) {
    // A delete's marks: the records they replaced, and with them the
    // items, are back; what they named is no longer the delete's to remove.
    const std::vector<size_t> moved_on = UndoLocationMove(removal_);
    deleted_.Truncate(deleted_before_);
    HandOverRemoval(moved_on);
    if (!moved_on.empty()) undo_overtaken_ = true;
    written_.Remove();
    return;
  }
  const uint64_t lists = list_id_;
  written_.Remove([&](const Keystore* store, uint64_t index) {
    return index == lists && (store == index_keystore_ || store == vectors_keystore_);
  });
}

void Client::HandOverRemoval(const std::vector<size_t>& moved_on) {
  if (moved_on.empty()) return;
  const std::vector<uint64_t> hashes = engine::Pick(removal_.id_hashes, moved_on);
  const std::vector<std::vector<uint8_t>> records = engine::Pick(removal_.replaced, moved_on);
  const engine::EncryptedTokens tokens = TokensNamedBy(hashes, records);
  handed_over_.tokens.keys.insert(handed_over_.tokens.keys.end(), tokens.keys.begin(),
                                  tokens.keys.end());
  handed_over_.tokens.values.insert(handed_over_.tokens.values.end(), tokens.values.begin(),
                                    tokens.values.end());
  const std::vector<engine::Location> places =
      engine::OpenLocations(records, hashes, location_key_);
  for (size_t j = 0; j < places.size(); ++j) {
    const std::optional<uint64_t> version = engine::CurrentVersion(places[j], hashes[j]);
    if (version) handed_over_.versions.push_back(*version);
  }
}

void Client::RemoveHandedOver() noexcept {
  try {
    DeleteTokens(handed_over_.tokens);
    RemoveVersions(handed_over_.versions);
  } catch (const std::exception& e) {
    logger_->warning(std::string("Could not remove replaced item versions: ") + e.what());
  }
  handed_over_ = {};
}

bool Client::UndoChange(const std::vector<uint64_t>& items) noexcept {
  if (write_fenced_) {
    // Its lease lapsed and the index went meanwhile: what it stored went
    // with the index, and what a take-back stores now no one would remove.
    slice_writes_.clear();
    removal_ = LocationMove{};
    written_.Clear();
    return true;
  }
  bool undone = false;
  // A deletion may have removed the index's rows before this change stored
  // some of its own: those go too, rather than stay marked.
  tracker_->NoteIfDeleted();
  try {
    UndoWrites(/*lists_only=*/false);
    undone = true;
    // Nothing of it is left to take back: a later undo (the log refused,
    // the index deleted, the lists replaced) must not remove what another
    // write stored since under keys this one freed.
    slice_writes_.clear();
    removal_ = LocationMove{};
    written_.Clear();
  } catch (const std::exception& e) {
    logger_->error("Could not undo a write to index " + index_name_ + ": " + e.what());
  }
  RecacheAfterUndo(items);
  if (undone && undo_overtaken_ && !tracker_->taking_back_from_deleted()) {
    // Taken back as far as it can be: the other write's undo would put
    // this change's records back.
    logger_->warning("A write to index " + index_name_ +
                     " was taken back after another client's write replaced some of its items;"
                     " should that write be taken back too, these items come back as written");
    return false;
  }
  return undone;
}

void Client::UndoListWrites() noexcept {
  try {
    UndoWrites(/*lists_only=*/true);
  } catch (const std::exception& e) {
    logger_->warning("Could not remove a write from replaced lists of index " + index_name_ +
                     ": " + e.what());
  }
}

ChangeStamp Client::AdvanceChangeStamp(ChangeKind kind) {
  const auto threads = ThreadScope();
  try {
    // Advance takes the entry: what it names is kept for the undo.
    const std::vector<uint64_t> items = tracker_->change_items();
    return tracker_->Advance(kind, [this, &items] { return UndoChange(items); });
  } catch (const ListsReplaced&) {
    // Logged all the same; the replaced lists are collected, or already
    // were, and must not keep it.
    UndoListWrites();
    throw;
  } catch (const IndexDeleted&) {
    ReleaseKeptMarkerAfterLease();
    throw;
  } catch (const std::exception&) {
    // Taken back unlogged (the store failed, or the record was refused):
    // what it had replaced where another write has replaced it since goes
    // all the same, named by no record (a reader that still names it reads
    // again).
    RemoveHandedOver();
    // Taken back from a deleted index (its undo found it gone): as above.
    if (tracker_->taking_back_from_deleted()) ReleaseKeptMarkerAfterLease();
    throw;
  }
}

Client::AfterFailure Client::AdvanceChangeStampAfterFailure(ChangeKind kind) {
  try {
    AdvanceChangeStamp(kind);
    return AfterFailure::kLogged;
  } catch (const ListsReplaced&) {
    return AfterFailure::kListsReplaced;
  } catch (const IndexDeleted&) {
    throw;
  } catch (const std::exception& e) {
    logger_->error(std::string("Could not advance the change stamp after a failed write: ") +
                   e.what());
  } catch (...) {
    logger_->error("Could not advance the change stamp after a failed write.");
  }
  return AfterFailure::kNotLogged;
}

void Client::TakeBackFailedWrite(ChangeKind kind, std::exception_ptr failure) {
  // Taken back before it is logged: logged first, a reader catching up in
  // between would take in the versions the undo then replaces.
  const bool undone = UndoChange(tracker_->change_items());
  const AfterFailure logged = AdvanceChangeStampAfterFailure(kind);
  if (logged == AfterFailure::kListsReplaced) throw ListsReplaced();
  // Once the entry is logged, or could not be.
  RemoveHandedOver();
  if (undone) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ListsReplaced&) {
    throw;
  } catch (const IndexDeleted&) {
    throw;
  } catch (const std::exception& e) {
    const std::string said = e.what();
    // ReplaceItems says so already when its own slice could not be put back.
    if (said.find(ChangeTracker::NotUndone("")) != std::string::npos) throw;
    throw std::runtime_error(ChangeTracker::NotUndone(said));
  }
}

std::optional<std::vector<uint64_t>> Client::ItemsChangedSince(const ChangeStamp& since) {
  const auto threads = ThreadScope();
  return tracker_->ItemsChangedSince(since);
}

ChangeTracker::CatchUpMap Client::CatchUpCachedCounters(UnloggedTokens& unlogged) {
  using internal::backing_store::VersionedMap;
  return [this, &unlogged](const VersionedMap& stored, bool patched,
                           const std::optional<VersionedMap>& refilled_over) {
    if (patched) {
      CopyUnloggedTokens(counters_->Read(*index_keystore_->GetCache()), stored,
                         /*refilled=*/false, unlogged);
      counters_->CatchUpCache(stored);
      return;
    }
    // The refill listed the keys after it read `stored`, and the items
    // after that: a write handed positions out before the listing may have
    // stored its tokens after it, one handed them out after `stored` may
    // have made its items current before the refill read them. So, as a
    // patch does, it looks at the tokens of the positions handed out since
    // the map the copy held before (since `stored` when it held none) up
    // to the map as stored now, and counts on to that one.
    unfound_ = {};
    const VersionedMap now = counters_->Read(*index_keystore_);
    CopyUnloggedTokens(refilled_over.value_or(stored), now, /*refilled=*/true, unlogged);
    counters_->CatchUpCache(now);
  };
}

void Client::SyncCaches(const ChangeStamp& stamp) {
  const auto threads = ThreadScope();
  UnloggedTokens unlogged;
  const std::vector<uint64_t> patched =
      tracker_->SyncCaches(stamp, CatchUpCachedCounters(unlogged));
  CacheItemsOfVersions(unlogged);
  CacheVersionsNamed(patched);
}

}  // namespace nivora_encrypted_index
