// The writer leases of the engine client (the rows' layout: writer_lease.h;
// what they are for: deletion_marker.h, D3).
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "encrypted_index/client.h"
#include "encrypted_index/writer_lease.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;

}  // namespace

bool Client::KeepsLeases() const {
  return config_keystore_->GetLocation() != nivora::Location::MEMORY;
}

bool Client::HoldLease() {
  if (!KeepsLeases()) return false;
  if (lease_key_ != 0) {  // an operation within one that holds it
    RenewLease();
    return false;
  }
  uint64_t key = 0;
  while (key == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof(key)) != 1) {
      throw std::runtime_error("Could not draw a writer lease key");
    }
  }
  lease_key_ = key;
  lease_stored_.reset();
  write_fenced_ = false;
  try {
    RenewLease();
  } catch (...) {
    // The operation fails before it read anything; the store may have
    // kept the lease all the same (its answer lost).
    ReleaseLease();
    throw;
  }
  return true;
}

void Client::RenewLease() {
  if (lease_key_ == 0) return;
  if (lease_stored_ && engine::LeaseClockNow() - *lease_stored_ < engine::RenewAfter()) return;
  // Timed from its date, taken before the store call (writer_lease.h, L2).
  const engine::LeaseDate date = engine::DateNow();
  const engine::WriterLease lease{index_id_, date.epoch_seconds};
  index_keystore_->BatchPushVariable(engine::WriterLeaseId(index_name_), {lease_key_},
                                     {engine::EncodeWriterLease(lease)});
  lease_stored_ = date.taken;
}

void Client::BeforeStoreWrite() {
  if (lease_key_ == 0) return;
  if (write_fenced_) ThrowFencedWrite();
  // Held up for half the takeover time: others may count the lease expired
  // from a little later (writer_lease.h, L1, L2).
  if (!lease_stored_ || engine::LeaseClockNow() - *lease_stored_ < engine::LookAgainAfter()) return;
  // Stored again before the look: a deletion that begins after it finds the
  // lease live and keeps its marker for what this write stores next.
  lease_stored_.reset();
  RenewLease();
  if (IndexStillOwn()) return;
  write_fenced_ = true;
  logger_->warning("A write to index " + index_name_ +
                   " stopped: its lease lapsed while it was held up, and the index was deleted "
                   "meanwhile");
  // A store call it had begun before it was held up may have been made
  // since, after the deletion removed the rows: nothing names them now. No
  // other index reaches these ids (each creation draws its own), so all
  // of them go.
  try {
    const uint64_t highest = std::max(tracker_->last().stamp.highest, generation_);
    const engine::DeletionMarker own = MarkerOfThisIndex(highest);
    RemoveMarkedRows(own, /*state_items=*/false, [] { return true; });
    // Its state items too: sealed under its own keys, which no other
    // index's are.
    for (uint64_t g : own.generations) DeleteOwnConfigItem(StateItemName(g));
  } catch (const std::exception& e) {
    logger_->warning("Could not remove what a held-up write left of index " + index_name_ + ": " +
                     e.what());
  }
  ThrowFencedWrite();
}

void Client::ThrowFencedWrite() const {
  throw IndexDeleted("Index " + index_name_ +
                     " was deleted while this change was being written; the change was undone.");
}

bool Client::IndexStillOwn() {
  const ChangeStamp stamp = tracker_->Read().stamp;
  return !IndexGone(stamp) && !RecordRemovedByDeletion(stamp) && NameIsThisIndex();
}

void Client::ReleaseLease() noexcept {
  if (lease_key_ == 0) return;
  const uint64_t key = lease_key_;
  lease_key_ = 0;
  try {
    index_keystore_->BatchDeleteItems(engine::WriterLeaseId(index_name_), {key});
  } catch (const std::exception& e) {
    logger_->warning("Could not remove a writer lease of index " + index_name_ + ": " + e.what());
    return;  // a marker kept for it stays until it expires
  }
  // A deletion may have overtaken the operation after its last read of
  // the record, and kept its marker for this lease: it goes now, once
  // nothing it names is left (one look at the marker when there is none).
  ReleaseKeptMarker();
}

void Client::ReleaseKeptMarkerAfterLease() noexcept {
  if (lease_key_ == 0) ReleaseKeptMarker();
}

namespace {

// The leases of a name as stored: keys and leases (unreadable rows left out).
struct StoredLeases {
  std::vector<uint64_t> keys;
  std::vector<engine::WriterLease> leases;
};

StoredLeases ReadLeases(Keystore& store, uint64_t lease_id) {
  StoredLeases stored;
  const std::vector<uint64_t> keys = store.GetAllKeys(lease_id);
  if (keys.empty()) return stored;
  const std::vector<std::vector<uint8_t>> values = store.BatchGetVariable(lease_id, keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<engine::WriterLease> lease = engine::DecodeWriterLease(values[i]);
    if (!lease) continue;  // removed meanwhile
    stored.keys.push_back(keys[i]);
    stored.leases.push_back(*lease);
  }
  return stored;
}

}  // namespace

std::optional<uint64_t> Client::NewestLiveLease(uint64_t index_id) {
  if (!KeepsLeases()) return std::nullopt;
  const uint64_t lease_id = engine::WriterLeaseId(index_name_);
  const StoredLeases stored = ReadLeases(*index_keystore_, lease_id);
  const uint64_t now = engine::EpochSeconds();
  std::optional<uint64_t> newest;
  std::vector<uint64_t> expired;
  for (size_t i = 0; i < stored.keys.size(); ++i) {
    const engine::WriterLease& lease = stored.leases[i];
    if (!engine::LeaseLive(lease, now)) {
      expired.push_back(stored.keys[i]);
    } else if (lease.index_id == index_id && stored.keys[i] != lease_key_) {
      newest = std::max(newest.value_or(0), lease.stored_at);
    }
  }
  if (!expired.empty()) index_keystore_->BatchDeleteItems(lease_id, expired);
  return newest;
}

void Client::RemoveLeases(std::optional<uint64_t> index_id) {
  if (!KeepsLeases()) return;
  const uint64_t lease_id = engine::WriterLeaseId(index_name_);
  const StoredLeases stored = ReadLeases(*index_keystore_, lease_id);
  const uint64_t now = engine::EpochSeconds();
  std::vector<uint64_t> gone;
  for (size_t i = 0; i < stored.keys.size(); ++i) {
    const engine::WriterLease& lease = stored.leases[i];
    if (lease.index_id == index_id || !engine::LeaseLive(lease, now)) gone.push_back(stored.keys[i]);
  }
  if (!gone.empty()) index_keystore_->BatchDeleteItems(lease_id, gone);
}

}  // namespace nivora_encrypted_index
