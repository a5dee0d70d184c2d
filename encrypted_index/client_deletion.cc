// The full deletion of an index and the creation's claim of a name, in the
// steps of deletion_marker.h: a deletion's marker tells a creation of the
// name what a stopped deletion left, and a deletion that keeps its marker
// fresh is never taken over while it runs.
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/log_and_throw.h"
#include "core/test_points.h"
#include "core/write_fence.h"
#include "encrypted_index/client.h"
#include "encrypted_index/deletion_marker.h"
#include "encrypted_index/stored_layout.h"
#include "encrypted_index/writer_lease.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;

// Rounds of looking at the marker slot again when another client changed it
// between a look and a conditional store.
constexpr int kSlotRounds = 8;

// Reads of the name after a store of the marker before the record is marked
// all the same (a training storing the name over and over meanwhile brings
// the marker to it itself).
constexpr int kAgreeRounds = 8;

bool SameIndex(const engine::DeletionMarker& a, const engine::DeletionMarker& b) {
  return a.index_id == b.index_id && a.log_id == b.log_id;
}

}  // namespace

void Client::DeleteWhole() {
  const bool marked_deletion = config_keystore_->GetLocation() != nivora::Location::MEMORY;
  // 1. The marker: whatever stops the deletion from here on, a deletion
  //    through a handle, or a creation of the name, finishes it.
  engine::DeletionMarker marker = MarkerOfThisIndex(tracker_->ReadStamp().highest);
  marker_stored_.clear();
  if (marked_deletion) TakeMarkerSlot(marker);
  try {
    RemoveWhole(marker, marked_deletion);
  } catch (const std::exception&) {
    // Stopped here: the next creation of the name need not wait for it.
    if (marked_deletion) {
      try {
        StoreDeletionMarker(marker, /*running=*/false);
      } catch (const std::exception& e) {
        logger_->warning(std::string("Could not mark a failed deletion stopped: ") + e.what());
      }
    }
    throw;
  }
}

void Client::TakeMarkerSlot(engine::DeletionMarker& marker) {
  for (int round = 0; round < kSlotRounds; ++round) {
    const std::optional<StoredMarker> found = ReadStoredMarker();
    if (found && found->marker.creating && !engine::MarkerStopped(found->marker)) {
      nivora::LogAndThrow<std::runtime_error>(
          *logger_, nivora::ERROR,
          "Index " + index_name_ +
              " cannot be deleted now: another client is creating an index of that name; retry "
              "once it is done (one that stopped is taken over after " +
              std::to_string(engine::DeletionTakeoverSeconds()) + " s).");
    }
    if (found && marker.config_digest != 0) FinishOtherStoppedDeletion(found->marker);
    const engine::LeaseDate date = engine::DateNow();
    marker.stored_at = date.epoch_seconds;
    std::vector<uint8_t> bytes = engine::EncodeDeletionMarker(marker);
    if (ReplaceMarker(found ? found->bytes : std::vector<uint8_t>(), bytes)) {
      marker_stored_ = std::move(bytes);
      marker_dated_ = date.taken;
      return;
    }
  }
  nivora::LogAndThrow<std::runtime_error>(
      *logger_, nivora::ERROR,
      "Failed to store the deletion marker of " + index_name_ + ": other clients kept changing it");
}

void Client::FinishOtherStoppedDeletion(const engine::DeletionMarker& other) {
  if ((other.index_id == index_id_ && other.log_id == log_id_) || !engine::MarkerStopped(other)) {
    return;
  }
  // The name is this index's: the other one lost it to this creation, which
  // went ahead beside that deletion (it looked for a marker before the
  // deletion stored one), or a creation that stopped failed to claim it.
  // This deletion's marker takes that one's place.
  logger_->info("Finishing a stopped deletion of an earlier index named " + index_name_);
  for (const engine::DeletionMarker& each : engine::MarkersWithin(other)) {
    if (each.index_id == index_id_ && each.log_id == log_id_) continue;
    RemoveMarkedRows(each, /*state_items=*/false, [] { return true; });
    for (uint64_t g : each.generations) DeleteConfigItemAsRead(StateItemName(g), /*own=*/false);
  }
}

void Client::RemoveWhole(engine::DeletionMarker& marker, bool marked_deletion) {
  nivora::internal::ReachTestPoint("index-delete-begun");
  // 2. The record: every write through any handle of the index now fails,
  //    and no training claims another generation. It is marked from the
  //    very record the stored marker names every generation of, with the
  //    name as it stood once that marker was stored: wherever this process
  //    dies from here on, the marker is whole.
  tracker_->MarkDeleted([&](const ChangeRecord& seen) {
    AgreeMarker(marker, seen.stamp.highest, marked_deletion);
  });
  tracker_->ReadStamp();  // the record's legacy ids, also when it was marked before
  nivora::internal::ReachTestPoint("index-delete-marked");
  // 3. The state items while the name is still this index's (no creation
  //    takes a name a running deletion holds), then the name.
  for (uint64_t g : marker.generations) DeleteOwnConfigItem(StateItemName(g));
  DeleteMarkedName(marker);
  nivora::internal::ReachTestPoint("index-delete-name-removed");
  // 4. The rows, as long as the marker is this deletion's: a creation that
  //    found it stopped has finished it (and may be storing its own index).
  const bool removed = RemoveMarkedRows(marker, /*state_items=*/false, [&] {
    if (!marked_deletion) return true;
    const std::optional<StoredMarker> now = ReadStoredMarker();
    // Finished meanwhile by another deletion of this index (then what this
    // one marked since goes too), or taken over by a creation (whose own
    // rows are under ids of its own).
    const bool ours = now && !now->marker.creating && SameIndex(now->marker, marker);
    if (!ours && !NothingLiveUnderTheseIds()) return false;
    // A training that stored the name since brought the stored marker to it.
    if (ours) marker.config_digest = now->marker.config_digest;
    // Stored again now and then, so that it never looks stopped; and when
    // another deletion removed it, so that a stop from here on is found.
    if (!now || (ours && engine::LeaseClockNow() - marker_dated_ >= engine::RenewAfter())) {
      marker_stored_ = now ? now->bytes : std::vector<uint8_t>();
      StoreDeletionMarker(marker);
    }
    return true;
  });
  // 5. The marker; the name first, when a training stored it since step 3
  //    and brought the marker to it only then. When rows came back under
  //    these ids since step 4 (a write or training this deletion overtook
  //    is still writing), it stays, as of a deletion that stopped: the next
  //    creation of the name, under any key, removes them, or the overtaken
  //    writer once it has taken itself back and nothing is left (or this
  //    deletion, looking once more after it stored the marker so). So too
  //    while a writer of the index holds a live lease: it may have read the
  //    record before the mark, and store after this last look; no creation
  //    takes the marker over before that lease has expired.
  DeleteMarkedName(marker);
  const bool ours = marked_deletion && removed;
  if (ours && (MarkedRowsLeft(marker) || NewestLiveLease(marker.index_id))) {
    StoreDeletionMarker(marker, /*running=*/false);
    // A writer that took its rows back and gave its lease up since found
    // the marker running and left it; one that looks from here on finds it
    // stopped.
    if (!MarkedRowsLeft(marker) && !NewestLiveLease(marker.index_id)) {
      RemoveDeletionMarker(marker);
    }
  } else {
    RemoveDeletionMarker(marker);
  }

  token_cache_->clear();
  counters_->Zero();
  index_value_size_ = internal::encrypted_index::kIndexValueSize;
  if (marker.config_digest != 0 && NameDigest() == marker.config_digest) {
    nivora::LogAndThrow<std::runtime_error>(*logger_, nivora::ERROR,
                                            "Failed to delete index config for " + index_name_);
  }
}

uint64_t Client::NameDigest() {
  const std::optional<nivora::Array2D<unsigned char>> record =
      StoredConfigRecord(EngineConfigName());
  return record ? engine::ConfigDigest(record->data, record->cols) : 0;
}

void Client::DeleteMarkedName(engine::DeletionMarker& marker) {
  // The stored marker is this deletion's, or newer: a training that stored
  // the name after the marker was made brought the marker to it.
  const std::optional<engine::DeletionMarker> stored = ReadDeletionMarker();
  if (stored && SameIndex(*stored, marker)) marker.config_digest = stored->config_digest;
  // Only the configuration the marker names: a name another creation
  // stored since (under this key too) is that index's.
  if (marker.config_digest != 0) DeleteNameIfDigest(marker.config_digest);
}

bool Client::DeleteNameIfDigest(uint64_t digest) {
  const std::string name = EngineConfigName();
  const std::optional<nivora::Array2D<unsigned char>> record = StoredConfigRecord(name);
  if (!record || engine::ConfigDigest(record->data, record->cols) != digest) return false;
  // Only those very bytes: a name stored since is another index's.
  nivora::internal::PassWriteFence();
  return config_keystore_->DeleteConfigItemIf(name, record->data, record->cols);
}

void Client::AgreeMarker(engine::DeletionMarker& marker, uint64_t highest, bool store) {
  // A training stores the name after its commit: the name is read again
  // after each store of the marker until it reads as stored. A training
  // that stores it later still finds this marker and brings it to the
  // name itself (BringMarkerToName).
  for (int round = 0; round < kAgreeRounds; ++round) {
    engine::DeletionMarker now = MarkerOfThisIndex(highest);
    if (now.generations == marker.generations && now.config_digest == marker.config_digest) {
      return;
    }
    marker = std::move(now);
    if (store) StoreDeletionMarker(marker);
  }
}

void Client::BringMarkerToName(uint64_t digest) {
  std::optional<StoredMarker> stored = ReadStoredMarker();
  if (!stored || stored->marker.creating || stored->marker.index_id != index_id_ ||
      stored->marker.log_id != log_id_ || stored->marker.config_digest == digest) {
    return;
  }
  // Stored anew meanwhile: by a writer that brings the marker there itself.
  if (NameDigest() != digest) return;
  stored->marker.config_digest = digest;  // its time stays the deletion's
  // Unless the deletion stored it again meanwhile (then it reads the name
  // again itself).
  ReplaceMarker(stored->bytes, engine::EncodeDeletionMarker(stored->marker));
}

engine::DeletionMarker Client::MarkerOfThisIndex(uint64_t highest) {
  engine::DeletionMarker marker;
  marker.index_id = index_id_;
  marker.log_id = log_id_;
  if (OwnConfigItemExists(EngineConfigName())) marker.config_digest = NameDigest();
  for (uint64_t g = 0; g <= std::max(highest, generation_); ++g) {
    marker.generations.push_back(g);
    marker.list_ids.push_back(ListIdOf(g));
  }
  return marker;
}

std::string Client::DeletionMarkerName() const {
  return index_name_ + engine::kDeletionMarkerSuffix;
}

bool Client::StoreDeletionMarker(engine::DeletionMarker& marker, bool running) {
  // Timed from its date, taken before the store call (writer_lease.h, L2).
  const engine::LeaseDate date = engine::DateNow();
  marker.stored_at = running ? date.epoch_seconds : 0;
  const std::vector<uint8_t> bytes = engine::EncodeDeletionMarker(marker);
  // Only over what this deletion stored last, or a marker of this index
  // stored since (a training brought it to the name, another deletion of
  // the index stored its own): a creation that took the name over keeps
  // its own.
  if (!ReplaceMarker(marker_stored_, bytes)) {
    const std::optional<StoredMarker> now = ReadStoredMarker();
    if (!now || now->marker.creating || !SameIndex(now->marker, marker) ||
        !ReplaceMarker(now->bytes, bytes)) {
      return false;
    }
  }
  marker_stored_ = bytes;
  marker_dated_ = date.taken;
  return true;
}

void Client::RemoveDeletionMarker(const engine::DeletionMarker& marker) {
  // Unless another index of the name has stored its own since.
  const std::optional<StoredMarker> left = ReadStoredMarker();
  if (left && !left->marker.creating && SameIndex(left->marker, marker)) {
    ReplaceMarker(left->bytes, {});
  }
}

std::optional<engine::DeletionMarker> Client::ReadDeletionMarker() {
  std::optional<StoredMarker> stored = ReadStoredMarker();
  if (!stored) return std::nullopt;
  return std::move(stored->marker);
}

std::optional<Client::StoredMarker> Client::ReadStoredMarker() {
  if (config_keystore_->GetLocation() == nivora::Location::MEMORY) return std::nullopt;
  // Absent, or removed meanwhile: that deletion is finished.
  const std::optional<nivora::Array2D<unsigned char>> record =
      StoredConfigRecord(DeletionMarkerName());
  if (!record) return std::nullopt;
  std::optional<engine::DeletionMarker> marker =
      engine::DecodeDeletionMarker(record->data, record->cols);
  if (!marker) return std::nullopt;
  return StoredMarker{std::move(*marker),
                      std::vector<uint8_t>(record->data, record->data + record->cols)};
}

bool Client::ReplaceMarker(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
  const std::string name = DeletionMarkerName();
  nivora::internal::PassWriteFence();
  if (to.empty()) return config_keystore_->DeleteConfigItemIf(name, from.data(), from.size());
  return config_keystore_->ReplaceConfigItemIf(name, from.data(), from.size(), to.data(), to.size());
}

bool Client::RemoveMarkedRows(const engine::DeletionMarker& marker, bool state_items,
                              const std::function<bool()>& go_on) {
  for (size_t i = 0; i < marker.generations.size(); ++i) {
    if (!go_on()) return false;
    DeleteLists(marker.list_ids[i], marker.index_id);
    if (state_items) DeleteConfigItemAsRead(StateItemName(marker.generations[i]), /*own=*/true);
  }
  nivora::internal::ReachTestPoint("index-delete-lists-removed");
  if (!go_on()) return false;
  index_keystore_->DeleteIndex(marker.log_id);
  metadata_keystore_->DeleteIndex(marker.index_id);
  id_keystore_->DeleteIndex(marker.index_id);
  contents_keystore_->DeleteIndex(marker.index_id);
  config_keystore_->DeleteIndex(marker.index_id);
  nivora::internal::ReachTestPoint("index-delete-items-removed");
  if (!go_on()) return false;
  index_keystore_->DeleteIndex(marker.index_id);
  return true;
}

bool Client::MarkedRowsLeft(const engine::DeletionMarker& marker) {
  for (size_t i = 0; i < marker.generations.size(); ++i) {
    // A state item is named, not kept under the ids: one sealed under
    // another key is of a creation that went ahead beside this deletion
    // once the name was gone.
    if (!index_keystore_->GetAllKeys(marker.list_ids[i]).empty() ||
        !vectors_keystore_->GetAllKeys(marker.list_ids[i]).empty() ||
        OwnConfigItemExists(StateItemName(marker.generations[i]))) {
      return true;
    }
  }
  for (Keystore* store : {metadata_keystore_, id_keystore_, contents_keystore_, index_keystore_}) {
    if (!store->GetAllKeys(marker.index_id).empty()) return true;
  }
  // The change record is a map, which a store may not list among its keys
  // (Redis lists its items only): a deletion stopped before it went.
  if (index_keystore_->GetMapImpl(marker.index_id, engine::kChangeStampKey,
                                  engine::kChangeStampVersionKey)
          .version != 0) {
    return true;
  }
  return !index_keystore_->GetAllKeys(marker.log_id).empty();
}

void Client::ReleaseKeptMarker() noexcept {
  try {
    const std::optional<engine::DeletionMarker> marker = ReadDeletionMarker();
    // Only a finished or stopped deletion's, and only once nothing it
    // names is left: other writes it overtook may have been killed; nor
    // while another writer of the index may still store (its lease is
    // live); nor while the name is still the index's (a takeover stopped
    // before it removed the name: the marker tells the next creation to
    // remove it).
    if (!marker || marker->creating || marker->index_id != index_id_ ||
        marker->log_id != log_id_ || !engine::MarkerStopped(*marker) || MarkedRowsLeft(*marker) ||
        NewestLiveLease(index_id_) ||
        (marker->config_digest != 0 && NameDigest() == marker->config_digest)) {
      return;
    }
    RemoveDeletionMarker(*marker);
  } catch (const std::exception& e) {
    logger_->warning("Could not remove the marker of the deletion of " + index_name_ + ": " +
                     e.what());
  }
}

void Client::ThrowBeingDeleted() const {
  nivora::LogAndThrow<std::runtime_error>(
      *logger_, nivora::ERROR,
      "Index name " + index_name_ +
          " is being deleted by another client; create it again once that deletion is done (one "
          "that stopped is taken over after " +
          std::to_string(engine::DeletionTakeoverSeconds()) + " s).");
}

void Client::EndMarkedHistory(const engine::DeletionMarker& marker) {
  // The deletion may have stopped before it marked its record: a handle of
  // that index would write on into rows this creation removes, under a
  // name that opens this creation's index, and be acknowledged.
  if (marker.index_id == index_id_ && marker.log_id == log_id_) {
    tracker_->MarkDeleted();
    return;
  }
  // Under another key the record does not open: it goes, and a handle that
  // has read it finds its index gone.
  index_keystore_->BatchDeleteItems(marker.index_id,
                                    {engine::kChangeStampKey, engine::kChangeStampVersionKey});
}

bool Client::RecordRemovedByDeletion(const ChangeStamp& stamp) {
  if (stamp.version != 0) return false;
  if (!store_salt_.empty()) return true;
  const std::optional<engine::DeletionMarker> marker = ReadDeletionMarker();
  return marker && marker->index_id == index_id_ && marker->log_id == log_id_;
}

uint64_t Client::RemoveStoredIndex() {
  // From here on every write of another client fails (and undoes itself);
  // the record goes last, so that a deletion stopped on the way is known
  // as one.
  const ChangeRecord marked = tracker_->MarkDeleted();
  tracker_->ReadStamp();  // the record's legacy ids, also when it was marked before
  nivora::internal::ReachTestPoint("index-delete-marked");
  const uint64_t highest = std::max(marked.stamp.highest, generation_);
  const engine::DeletionMarker marker = MarkerOfThisIndex(highest);
  for (uint64_t g : marker.generations) DeleteOwnConfigItem(StateItemName(g));
  RemoveMarkedRows(marker, /*state_items=*/false, [] { return true; });
  return highest;
}

bool Client::NothingLiveUnderTheseIds() {
  try {
    const ChangeRecord record = tracker_->Read();
    return record.stamp.version == 0 || record.stamp.deleted;
  } catch (const std::runtime_error&) {
    return false;  // a record that does not open: not this deletion's
  }
}

bool Client::DeletionUnderWay() {
  try {
    return tracker_->Read().stamp.deleted;
  } catch (const std::runtime_error&) {
    return false;  // no record of this key's
  }
}

}  // namespace nivora_encrypted_index
