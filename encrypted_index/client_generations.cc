// Generations of the lists as the engine client keeps them: which lists it
// uses, and the removal of what the change record no longer names (the
// record's side, claims and commits, is ChangeTracker's; the protocol is in
// change_log.h).
//
// A training writes only into its claimed generation until it commits, and
// lists are removed only once the record names them no more: whenever a
// process dies, the current generation is complete, and whatever the dead
// one left is found by the next collection, which asks the stores what
// they hold under every generation ever handed out.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_and_throw.h"
#include "core/test_points.h"
#include "encrypted_index/client.h"
#include "encrypted_index/deletion_marker.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace engine = internal::encrypted_index;

// Rounds of reading the marker again when another client stored it between
// this one's read and its conditional store.
constexpr int kMarkerRounds = 8;

using internal::encrypted_index::kGenerationRecordKey;
using internal::encrypted_index::kGenerationVersionKey;

bool IsRecordKey(uint64_t key) {
  return key == engine::kChangeStampKey || key == engine::kChangeStampVersionKey ||
         key == kGenerationRecordKey || key == kGenerationVersionKey;
}

}  // namespace

std::string Client::StateItemName(uint64_t g) const {
  const std::string base = index_name_ + internal::encrypted_index::kIndexStateSuffix;
  return g == 0 ? base : base + "." + std::to_string(g);
}

void Client::UseGeneration(uint64_t g, size_t payload_size, size_t vocab_size) {
  const auto threads = ThreadScope();
  building_ = false;
  const uint64_t list_id = ListIdOf(g);
  if (g == generation_ && list_id == list_id_ && payload_size == payload_size_ &&
      vocab_size == vocab_size_) {
    return;
  }
  if (g != generation_ || list_id != list_id_ || vocab_size != vocab_size_) {
    generation_ = g;
    list_id_ = list_id;
    vocab_size_ = vocab_size;
    token_cache_->clear();
    counters_->Use(list_id_, vocab_size_);
    counters_->Forget();
    tracker_->UseLists(g, list_id);
    logger_->info("Using generation " + std::to_string(g) + " of the lists");
  }
  payload_size_ = payload_size;
  SetVectorsValueSize();
}

void Client::BuildGeneration(uint64_t g, size_t payload_size, size_t vocab_size) {
  UseGeneration(g, payload_size, vocab_size);
  building_ = true;
}

uint64_t Client::FollowCurrentGeneration() {
  const auto threads = ThreadScope();
  UseGeneration(ReadChangeStamp().generation, payload_size_, vocab_size_);
  return generation_;
}

void Client::StoreGenerationState(const std::vector<uint8_t>& blob) {
  const auto threads = ThreadScope();
  RenewLease();
  StoreConfig(StateItemName(generation_), blob);
}

void Client::DeleteGeneration(uint64_t g, const char* halfway_point) {
  DeleteLists(ListIdOf(g), index_id_, halfway_point);
  // "<name>.nvs" too: a release that reads no other state must find none.
  DeleteOwnConfigItem(StateItemName(g));
}

void Client::DeleteLists(uint64_t id, uint64_t index_id, const char* halfway_point) {
  // No shortcut by counting rows first: a store may count some kinds of
  // rows only (Redis its items, not its maps), and a late writer's map in a
  // generation otherwise empty would stay for good.
  if (id == index_id) {
    // Generation 0 shares its place with the change record, which stays.
    std::vector<uint64_t> keys = index_keystore_->GetAllKeys(id);
    std::erase_if(keys, IsRecordKey);
    keys.push_back(engine::kCounterMapKey);
    keys.push_back(engine::kCounterMapVersionKey);
    index_keystore_->BatchDeleteItems(id, keys);
  } else {
    index_keystore_->DeleteIndex(id);
  }
  if (halfway_point != nullptr) nivora::internal::ReachTestPoint(halfway_point);
  vectors_keystore_->DeleteIndex(id);
}

uint64_t Client::ClaimGeneration() {
  const auto threads = ThreadScope();
  const uint64_t g = tracker_->Claim();
  BringMarkerToGeneration(g);
  Collect(nullptr);
  logger_->info("Building generation " + std::to_string(g) + " of the lists");
  return g;
}

void Client::BringMarkerToGeneration(uint64_t g) {
  // A deletion of this index that stopped before it marked the record made
  // its marker of the generations before this claim: whoever finishes it
  // must find this one's lists too, and none is stored before it is named.
  const auto is_this_index = [this](const engine::DeletionMarker& m) {
    return m.index_id == index_id_ && m.log_id == log_id_;
  };
  for (int round = 0; round < kMarkerRounds; ++round) {
    std::optional<StoredMarker> stored = ReadStoredMarker();
    if (!stored) return;
    engine::DeletionMarker& marker = stored->marker;
    if (marker.creating) {
      // Taken over by a creation, which ended this index's history (or is
      // about to): the claim is of no index any more.
      const std::vector<engine::DeletionMarker> within = engine::MarkersWithin(marker);
      if (std::any_of(within.begin(), within.end(), is_this_index)) {
        nivora::LogAndThrow<IndexDeleted>(*logger_, nivora::ERROR,
                                          DeletedOrReplacedMessage(index_name_));
      }
      return;
    }
    if (!is_this_index(marker)) return;  // another index's deletion
    if (std::find(marker.generations.begin(), marker.generations.end(), g) !=
        marker.generations.end()) {
      return;
    }
    marker.generations.push_back(g);
    marker.list_ids.push_back(ListIdOf(g));
    if (ReplaceMarker(stored->bytes, engine::EncodeDeletionMarker(marker))) return;
  }
  nivora::LogAndThrow<std::runtime_error>(
      *logger_, nivora::ERROR,
      "Failed to name a new generation of " + index_name_ + " in its deletion marker");
}

bool Client::HoldForCommit(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored) {
  const auto threads = ThreadScope();
  return tracker_->Hold(g, expected, stored);
}

bool Client::CommitGeneration(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored) {
  const auto threads = ThreadScope();
  if (!tracker_->Commit(g, expected, stored)) return false;
  building_ = false;
  // A cache of the sizes the current state implies; readers take them from
  // the state. The switch stands whatever happens to it.
  try {
    StoreEngineConfig();
    // A deletion that removed the name meanwhile must not find it back.
    if (IndexGone(ReadChangeStamp())) DeleteOwnConfigItem(EngineConfigName());
  } catch (const std::exception& e) {
    logger_->warning("Could not store the sizes of the new lists: " + std::string(e.what()));
  }
  return true;
}

void Client::AbandonGeneration(uint64_t g) noexcept {
  try {
    building_ = false;
    if (!tracker_->Withdraw(g)) {
      DeleteGeneration(g);
      ReleaseKeptMarkerAfterLease();
    }
  } catch (const std::exception& e) {
    logger_->warning("Could not remove the lists of a failed training: " + std::string(e.what()));
  }
}

void Client::CollectGenerations() noexcept { Collect("retired-lists-half-removed"); }

void Client::Collect(const char* halfway_point) noexcept {
  try {
    // Generations below collected_below went at an earlier collection (a
    // write still on its way into one takes itself back on finding the
    // lists replaced): the work is bounded by the generations handed out
    // since, not by every one ever handed out.
    const ChangeStamp stamp = tracker_->Read().stamp;
    for (uint64_t g = stamp.collected_below; g <= stamp.highest; ++g) {
      if (g == stamp.generation || g == stamp.pending) continue;
      DeleteGeneration(g, halfway_point);
    }
    tracker_->MarkCollected(std::min(stamp.generation, stamp.pending));
  } catch (const std::exception& e) {
    logger_->warning("Could not remove the replaced lists: " + std::string(e.what()));
  }
}

}  // namespace nivora_encrypted_index
