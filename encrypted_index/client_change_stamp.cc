// The change record as the engine client uses it (ChangeTracker does the
// work): logging this client's changes, undoing one that met a deleted
// index, and bringing the RAM caches up to the record.
#include <string>

#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

ChangeStamp Client::ReadChangeStamp() {
  const auto threads = ThreadScope();
  return tracker_->ReadStamp();
}

void Client::UndoChange(const ChangeEntry& change) noexcept {
  try {
    // The counter map too: positions of an index that is gone.
    std::vector<uint64_t> index_keys = change.index_keys;
    index_keys.push_back(engine::kCounterMapKey);
    index_keys.push_back(engine::kCounterMapVersionKey);
    index_keystore_->BatchDeleteItems(list_id_, index_keys);
    if (change.items.empty()) return;
    const std::vector<uint64_t>& items = change.items;
    index_keystore_->BatchDeleteItems(list_id_, crypto::DeriveKeystoreKeys(items, location_key_));
    vectors_keystore_->BatchDeleteItems(list_id_, items);
    metadata_keystore_->BatchDeleteItems(index_id_, crypto::DeriveKeystoreKeys(items, metadata_key_));
    id_keystore_->BatchDeleteItems(index_id_, crypto::DeriveKeystoreKeys(items, id_key_));
    contents_keystore_->BatchDeleteItems(index_id_, crypto::DeriveKeystoreKeys(items, contents_key_));
  } catch (const std::exception& e) {
    logger_->error("Could not undo a write to the deleted index " + index_name_ + ": " + e.what());
  }
}

ChangeStamp Client::AdvanceChangeStamp(ChangeKind kind) {
  const auto threads = ThreadScope();
  return tracker_->Advance(kind, [this](const ChangeEntry& change) { UndoChange(change); });
}

bool Client::AdvanceChangeStampAfterFailure(ChangeKind kind) noexcept {
  try {
    AdvanceChangeStamp(kind);
  } catch (const ListsReplaced&) {
    return true;
  } catch (const std::exception& e) {
    logger_->error(std::string("Could not advance the change stamp after a failed write: ") +
                   e.what());
  } catch (...) {
    logger_->error("Could not advance the change stamp after a failed write.");
  }
  return false;
}

std::optional<std::vector<uint64_t>> Client::ItemsChangedSince(const ChangeStamp& since) {
  const auto threads = ThreadScope();
  return tracker_->ItemsChangedSince(since);
}

void Client::SyncCaches(const ChangeStamp& stamp) {
  const auto threads = ThreadScope();
  tracker_->SyncCaches(stamp, [this] {
    counters_->CatchUpCache(index_keystore_->GetMapImpl(list_id_, engine::kCounterMapKey,
                                                        engine::kCounterMapVersionKey));
  });
}

}  // namespace nivora_encrypted_index
