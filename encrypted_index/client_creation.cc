// The creation's claim of a name, in the creation steps of
// deletion_marker.h: the creation holds the name's marker slot from before
// it stores anything until its index is whole, so that whatever stops it,
// the next creation or deletion of the name finishes what it left.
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
#include "encrypted_index/writer_lease.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;

// Rounds of looking at the slot and the name again when another client
// changed the slot between a look and the conditional store.
constexpr int kSlotLooks = 8;

// Whether any marker within `markers` names the configuration `digest`.
bool NamesConfig(const std::vector<engine::DeletionMarker>& markers, uint64_t digest) {
  return std::any_of(markers.begin(), markers.end(), [&](const engine::DeletionMarker& m) {
    return m.config_digest != 0 && m.config_digest == digest;
  });
}

}  // namespace

void Client::ThrowNameExists() const {
  nivora::LogAndThrow<std::runtime_error>(*logger_, nivora::ERROR,
                                          "Index name " + index_name_ + " already exists");
}

void Client::TakeOverSlot(uint64_t digest, std::vector<engine::DeletionMarker>& taken) {
  for (int round = 0; round < kSlotLooks; ++round) {
    const std::optional<StoredMarker> found = ReadStoredMarker();
    const uint64_t name = NameDigest();
    taken.clear();
    if (found) {
      const engine::DeletionMarker& marker = found->marker;
      const bool stopped = engine::MarkerStopped(marker);
      // A creation that runs holds the slot until its index is whole.
      if (marker.creating && !stopped) ThrowNameExists();
      if (!marker.creating && !stopped) {
        // A deletion that runs is never taken over while it holds the name,
        // nor under the ids of the name alone (an earlier release's index
        // of this key), whose rows it is removing.
        if (name != 0 && name == marker.config_digest) ThrowBeingDeleted();
        if (marker.index_id == index_id_ && marker.log_id == log_id_) ThrowBeingDeleted();
      }
      taken = engine::MarkersWithin(marker);
      if (name != 0 && !NamesConfig(taken, name)) ThrowNameExists();
      // A writer of a deleted index that may have read its record before
      // the deletion marked it may still store under its ids.
      for (const engine::DeletionMarker& m : taken) {
        if (!m.creating && NewestLiveLease(m.index_id)) ThrowBeingDeleted();
      }
    } else if (name != 0) {
      // No marker, and the name is held: by a live index; or, under this
      // key, by one of the ids of the name alone whose deletion by an
      // earlier release (which stores no marker) stopped before its name
      // went (it removed the name last). Its name goes; the rest goes once
      // this creation holds the name (RemoveStoredIndex).
      const std::optional<std::vector<uint8_t>> salt = StoredNameSalt();
      if (!salt || !salt->empty() || !DeletionUnderWay()) ThrowNameExists();
    }
    const engine::LeaseDate date = engine::DateNow();
    std::vector<uint8_t> mine = engine::EncodeDeletionMarker(CreationMarker(digest, taken, date));
    if (!ReplaceMarker(found ? found->bytes : std::vector<uint8_t>(), mine)) continue;
    marker_stored_ = std::move(mine);
    marker_dated_ = date.taken;
    return;
  }
  ThrowBeingDeleted();
}

uint64_t Client::ClaimName() {
  const nivora::Array2D<unsigned char> sealed =
      SealConfig(EngineConfigName(), SerializeIndexConfig());
  const uint64_t digest = engine::ConfigDigest(sealed.data, sealed.cols);
  std::vector<engine::DeletionMarker> taken;
  TakeOverSlot(digest, taken);
  nivora::internal::ReachTestPoint("index-create-slot-taken");
  const nivora::internal::ScopedWriteFence fence([this] { BeforeCreationWrite(); });
  // From here on the slot names all of it: stopped anywhere, the next
  // creation or deletion of the name finishes it.
  uint64_t finished = 0;
  try {
    // The earliest first: a stopped creation took over the indexes it
    // names before it stored anything, so once they are gone (their names,
    // records and state items) every item named by the name alone that is
    // left is that creation's.
    for (auto marker = taken.rbegin(); marker != taken.rend(); ++marker) {
      logger_->info("Finishing a stopped deletion of an index named " + index_name_);
      finished = std::max(finished, FinishMarked(*marker));
      RefreshCreationMarker();
    }
    // A legacy name of this key whose deletion stopped (TakeOverSlot let
    // it through): it goes now, then the rest under the ids of the name
    // alone.
    const std::optional<std::vector<uint8_t>> salt = StoredNameSalt();
    if (salt && salt->empty()) DeleteNameIfDigest(NameDigest());
    RefreshCreationMarker(/*now=*/true);
    if (!ClaimStoredName(sealed, taken)) {
      // Taken by a creation that ended between this one's look and its
      // store of the marker (or by an earlier release's, which knows no
      // slot): this one stored nothing of its own, and its marker goes.
      ReplaceMarker(marker_stored_, {});
      marker_stored_.clear();
      ThrowNameExists();
    }
    claimed_name_.assign(sealed.data, sealed.data + sealed.cols);
    nivora::internal::ReachTestPoint("index-create-name-claimed");
    if (tracker_->Read().stamp.version != 0) {
      logger_->info("Removing what an unfinished deletion of " + index_name_ + " left");
      finished = std::max(finished, RemoveStoredIndex());
    }
  } catch (...) {
    StopCreation();
    throw;
  }
  return finished;
}

bool Client::ClaimStoredName(const nivora::Array2D<unsigned char>& sealed,
                             const std::vector<engine::DeletionMarker>& taken) {
  for (int round = 0; round < kSlotLooks; ++round) {
    nivora::internal::PassWriteFence();
    if (config_keystore_->PushConfigItemIfAbsent(EngineConfigName(), sealed.data, sealed.cols)) {
      return true;
    }
    // A name a creation this one took over stored after it looked (its
    // claim was on its way when it was held up): that creation's, which
    // this one finishes.
    const uint64_t name = NameDigest();
    if (name == 0 || !NamesConfig(taken, name)) return false;
    DeleteNameIfDigest(name);
  }
  return false;
}

void Client::LetGoOfTakenOverCreation(const engine::DeletionMarker& mine) noexcept {
  // Another creation took this one over as stopped and may store under the
  // name by now: only what is this creation's own goes (its name, as it
  // stored it, and the rows under its ids), so that none is left for good
  // once this process goes on.
  try {
    if (!claimed_name_.empty()) {
      config_keystore_->DeleteConfigItemIf(EngineConfigName(), claimed_name_.data(),
                                           claimed_name_.size());
    }
    engine::DeletionMarker own = mine;
    own.inherited.clear();
    RemoveMarkedRows(own, /*state_items=*/false, [] { return true; });
  } catch (const std::exception& e) {
    logger_->warning("Could not remove what a creation of " + index_name_ +
                     " taken over by another client stored: " + e.what());
  }
  claimed_name_.clear();
}

engine::DeletionMarker Client::CreationMarker(uint64_t digest,
                                              std::vector<engine::DeletionMarker> taken,
                                              const engine::LeaseDate& date) const {
  const auto [index_id, log_id] = SaltedIds();
  engine::DeletionMarker marker;
  marker.creating = true;
  marker.index_id = index_id;
  marker.log_id = log_id;
  marker.config_digest = digest;
  marker.stored_at = date.epoch_seconds;
  marker.generations = {0};
  marker.list_ids = {index_id};
  // Flat: every marker within is finished alike.
  for (engine::DeletionMarker& m : taken) m.inherited.clear();
  marker.inherited = std::move(taken);
  return marker;
}

uint64_t Client::FinishMarked(const engine::DeletionMarker& marker) {
  // A creation's index acknowledged nothing: its record goes with its rows
  // (under ids no other index has).
  if (!marker.creating) EndMarkedHistory(marker);
  // The name, while it is the one the marker names.
  if (marker.config_digest != 0) DeleteNameIfDigest(marker.config_digest);
  RemoveMarkedRows(marker, /*state_items=*/true, [this] {
    RefreshCreationMarker();
    return true;
  });
  RemoveLeases(marker.index_id);
  return marker.generations.empty() ? 0 : marker.generations.back();
}

void Client::RefreshCreationMarker(bool now) {
  if (marker_stored_.empty()) return;
  if (!now && engine::LeaseClockNow() - marker_dated_ < engine::RenewAfter()) return;
  std::optional<engine::DeletionMarker> marker =
      engine::DecodeDeletionMarker(marker_stored_.data(), marker_stored_.size());
  const engine::LeaseDate date = engine::DateNow();
  marker->stored_at = date.epoch_seconds;
  std::vector<uint8_t> bytes = engine::EncodeDeletionMarker(*marker);
  if (!ReplaceMarker(marker_stored_, bytes)) {
    marker_stored_.clear();
    LetGoOfTakenOverCreation(*marker);
    nivora::LogAndThrow<std::runtime_error>(
        *logger_, nivora::ERROR,
        "The creation of index " + index_name_ +
            " was held up for longer than " + std::to_string(engine::DeletionTakeoverSeconds()) +
            " s and taken over by another client; create it again.");
  }
  marker_stored_ = std::move(bytes);
  marker_dated_ = date.taken;
}

void Client::StopCreation() noexcept {
  if (marker_stored_.empty()) return;
  try {
    std::optional<engine::DeletionMarker> marker =
        engine::DecodeDeletionMarker(marker_stored_.data(), marker_stored_.size());
    marker->stored_at = 0;
    ReplaceMarker(marker_stored_, engine::EncodeDeletionMarker(*marker));
  } catch (const std::exception& e) {
    logger_->warning("Could not mark a failed creation of " + index_name_ + " stopped: " +
                     e.what());
  }
  marker_stored_.clear();
}

void Client::BeforeCreationWrite() {
  if (marker_stored_.empty()) return;
  // Held up for half the takeover time (writer_lease.h, L2): stored again
  // only over its own, it stops when another creation took it over.
  if (engine::LeaseClockNow() - marker_dated_ < engine::LookAgainAfter()) return;
  RefreshCreationMarker(/*now=*/true);
}

bool Client::CreationUnfinished() {
  const std::optional<engine::DeletionMarker> marker = ReadDeletionMarker();
  return marker && marker->creating && marker->index_id == index_id_ &&
         marker->log_id == log_id_;
}

void Client::FinishCreation() {
  if (marker_stored_.empty()) return;
  // The slot still holds this creation's marker (as stored last) unless a
  // creation took it over as stopped, and with it this index.
  RefreshCreationMarker(/*now=*/true);
  if (!ReplaceMarker(marker_stored_, {})) {
    const std::optional<engine::DeletionMarker> mine =
        engine::DecodeDeletionMarker(marker_stored_.data(), marker_stored_.size());
    marker_stored_.clear();
    if (mine) LetGoOfTakenOverCreation(*mine);
    nivora::LogAndThrow<std::runtime_error>(
        *logger_, nivora::ERROR,
        "The creation of index " + index_name_ + " was taken over by another client; create it again.");
  }
  marker_stored_.clear();
  claimed_name_.clear();
}

}  // namespace nivora_encrypted_index
