// The Client's counter map operations (CounterMap holds the counters) and
// the salts and seeds that follow the vocabulary size, the generation and
// the history.
#include <optional>
#include <stdexcept>
#include <string>

#include "encrypted_index/client.h"

namespace nivora_encrypted_index {

namespace crypto = internal::cryptography;

void Client::LoadMap() {
  const auto threads = ThreadScope();
  counters_->Load();
}

bool Client::StoreMap() {
  const auto threads = ThreadScope();
  return counters_->Store();
}

std::vector<uint32_t> Client::UpdateMap(std::vector<uint32_t>& centroid_ids) {
  const auto threads = ThreadScope();
  // The cached map is written through with this write's store: positions
  // other writes were handed out since the caches last caught up are then
  // counted there; the items their tokens stored by now name are copied in
  // at their current versions, and every such position is looked for again
  // at later patches (its token may be stored later still).
  const std::optional<std::vector<uint32_t>> cached_before =
      building_ ? std::nullopt : CachedCounters();
  std::vector<uint32_t> positions = counters_->Update(centroid_ids);
  if (cached_before) NotePassedPositions(*cached_before);
  // Counters stored where none were (the index was deleted meanwhile, or
  // is new) go with the change while no other write has counted on from
  // them; counters counted on from another write's never do: they hold
  // that write's positions too.
  if (!building_ && counters_->last_stored_first()) {
    written_.Note(index_keystore_, list_id_, internal::encrypted_index::kCounterMapKey,
                  internal::encrypted_index::kCounterMapVersionKey, counters_->last_stored());
  }
  return positions;
}

void Client::ResizeVocabulary(size_t n) {
  const auto threads = ThreadScope();
  if (n == 0) throw std::invalid_argument("Vocabulary size must be at least 1");
  logger_->info("Resizing vocabulary from " + std::to_string(vocab_size_) + " to " +
                std::to_string(n));
  vocab_size_ = n;
  counters_->Use(list_id_, vocab_size_);
  StampedWrite(ChangeKind::kItems, [&] { counters_->Resize(); });
  crypto::Cleanse(salts_and_seeds_);
  salts_and_seeds_.clear();
  GetSaltsAndSeeds();
  logger_->info("Vocabulary resized and salts/seeds regenerated");
}

void Client::GetSaltsAndSeeds() {
  const auto threads = ThreadScope();
  // Mixed in only where the record says so: lists built before trainings
  // mixed their generation in, or before creations salted the lists by
  // their history, keep the salts they were derived with.
  const std::optional<uint64_t> history = tracker_->salt_history();
  const uint64_t mixed = history || generation_ >= tracker_->mixed_from() ? generation_ : 0;
  if (salts_and_seeds_.size() == vocab_size_ && salts_mixed_ == mixed &&
      salts_history_ == history) {
    return;
  }
  if (!salts_and_seeds_.empty() && salts_and_seeds_.size() != vocab_size_) {
    logger_->info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                  std::to_string(salts_and_seeds_.size()) +
                  ", Expected: " + std::to_string(vocab_size_));
  }
  auto fresh =
      internal::encrypted_index::ComputeAllSaltsAndSeeds(vocab_size_, index_key_, name_key_, mixed,
                                                         history);
  crypto::Cleanse(salts_and_seeds_);
  salts_and_seeds_ = std::move(fresh);
  salts_mixed_ = mixed;
  salts_history_ = history;
}

size_t Client::num_vectors() {
  const auto threads = ThreadScope();
  LoadMap();
  size_t total = 0;
  for (uint32_t counter : counters_->counters()) total += counter;
  return total;
}

}  // namespace nivora_encrypted_index
