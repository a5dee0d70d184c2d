#include "encrypted_index/change_tracker.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "core/little_endian.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
using internal::backing_store::CacheMark;
using internal::backing_store::Keystore;
using internal::backing_store::VersionedMap;

constexpr int kRetries = 100;
constexpr char kReplacedMessage[] =
    "Another training of this index started and replaced this one. Please retry.";

// The log entry of a change that touched no item and no list.
ChangeEntry NothingChanged(uint64_t generation) {
  ChangeEntry entry;
  entry.whole = false;
  entry.generation = generation;
  return entry;
}

void Append(std::vector<uint64_t>& to, const std::vector<uint64_t>& keys) {
  to.insert(to.end(), keys.begin(), keys.end());
}

void SortUnique(std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// The items the entries name, each once; nullopt when one is whole. With
// only_generation, entries of other generations are passed over.
std::optional<std::vector<uint64_t>> ItemsOf(const std::vector<ChangeEntry>& entries,
                                             std::optional<uint64_t> only_generation,
                                             std::vector<uint64_t>* index_keys = nullptr) {
  std::vector<uint64_t> items;
  for (const ChangeEntry& entry : entries) {
    if (only_generation && entry.generation != *only_generation) continue;
    if (entry.whole) return std::nullopt;
    Append(items, entry.items);
    if (index_keys != nullptr) Append(*index_keys, entry.index_keys);
  }
  SortUnique(items);
  return items;
}

}  // namespace

std::string DeletedOrReplacedMessage(const std::string& name) {
  return "Index " + name + " was deleted or replaced by another client; load it again.";
}

ChangeTracker::ChangeTracker(TrackedIndex index)
    : index_(std::move(index)),
      log_(index_.index_store, index_.index_id, index_.log_id, index_.index_key),
      list_id_(index_.index_id) {}

void ChangeTracker::UseLists(uint64_t generation, uint64_t list_id) {
  generation_ = generation;
  list_id_ = list_id;
}

// ---- Reading ----------------------------------------------------------------

uint64_t ChangeTracker::EarlierHighestGeneration() {
  // current, pending, retired, highest: 8 bytes each.
  constexpr size_t kEarlierFields = 4;
  const VersionedMap stored = index_.index_store->GetMapImpl(
      index_.index_id, engine::kGenerationRecordKey, engine::kGenerationVersionKey);
  const size_t size = stored.map.rows * stored.map.cols;
  if (size == 0) return 0;
  engine::RequirePresentRecords(stored.map.data, 1, size);
  const nivora::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(stored.map.data, 1, size, *index_.index_key);
  if (plain.size() != kEarlierFields * 8) {
    throw std::runtime_error("Stored generation record is damaged");
  }
  uint64_t highest = 0;
  for (size_t field = 0; field < kEarlierFields; ++field) {
    const uint64_t g = nivora::LoadLittleEndian<uint64_t>(plain.data + 8 * field);
    if (g != kNoGeneration) highest = std::max(highest, g);
  }
  return highest;
}

ChangeRecord ChangeTracker::Read() {
  ChangeRecord record = log_.Read();
  if (record.stamp.earlier_form) {
    // Earlier releases kept their claims apart; every generation they handed
    // out keeps the list ids and the salts they derived.
    record.stamp.highest = std::max(record.stamp.highest, EarlierHighestGeneration());
    record.stamp.legacy_below = record.stamp.highest + 1;
    record.stamp.mixed_from = record.stamp.legacy_below;
  }
  return record;
}

ChangeStamp ChangeTracker::ReadStamp() {
  last_ = Read();
  Note(last_);
  return last_.stamp;
}

void ChangeTracker::Note(const ChangeRecord& record) {
  if (record.stamp.version == 0) return;
  legacy_below_ = record.stamp.legacy_below;
  mixed_from_ = record.stamp.mixed_from;
  if (!history_) history_ = record.stamp.history;
  // A record of another history says nothing of this index's lists.
  if (record.stamp.history == *history_) history_salted_ = record.stamp.history_salted;
}

bool ChangeTracker::RecordGone(const ChangeStamp& stamp) const {
  return stamp.version == 0 && history_ && !record_removed_here_;
}

bool ChangeTracker::Deleted(const ChangeStamp& stamp) {
  if (stamp.deleted) return true;
  if (stamp.version != 0) return history_ && stamp.history != *history_;
  // No record: gone, when this client has seen one (unless it removed it
  // itself); else a new index, unless its configuration is gone too. The
  // plain in-process store keeps no configuration to ask.
  if (RecordGone(stamp)) return true;
  return index_.config_store->GetLocation() != nivora::Location::MEMORY &&
         !index_.config_store->ConfigItemExists(index_.engine_config_name);
}

bool ChangeTracker::Push(const ChangeRecord& seen, ChangeRecord next, ChangeEntry entry) {
  // A record started anew by this client keeps its history, and the salts
  // of the lists derived from it.
  if (seen.stamp.version == 0 && history_) {
    next.stamp.history = *history_;
    next.stamp.history_salted = history_salted_;
  }
  ChangeLog::Append(next, std::move(entry));
  if (!log_.Push(seen, next)) return false;
  record_removed_here_ = false;
  // This client's writes went through to the caches it is attached to, each
  // key in the order the stores took it; any other write that is not in
  // them yet is logged after `next`, or found by the counter map.
  for (Keystore* store : CachedStores()) {
    store->AdvanceCacheMark(StoreIdOf(store), seen.stamp.mark(), next.stamp.mark());
  }
  Note(next);
  last_ = std::move(next);
  return true;
}

ChangeRecord ChangeTracker::ReadOutsideHold() {
  ChangeRecord record = Read();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCommitHoldSeconds);
  ChangeStamp hold = record.stamp;
  while (record.stamp.held && !record.stamp.deleted) {
    if (!(record.stamp == hold)) {  // another hold: it has its own time
      hold = record.stamp;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCommitHoldSeconds);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Its training is dead or far too slow: the writes go on. The claim
      // stays: a live training's commit from the held record is refused,
      // and it takes these writes in another round; a dead one's claim is
      // replaced by the next training's.
      ChangeRecord next = ChangeLog::Next(record);
      next.stamp.held = false;
      if (Push(record, std::move(next), NothingChanged(record.stamp.generation))) {
        index_.logger->warning("A training held the writes of index " + index_.name + " back for " +
                               std::to_string(kCommitHoldSeconds) +
                               " s without committing: released");
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    record = Read();
  }
  Note(record);
  last_ = record;
  return record;
}

// ---- Logging a change -----------------------------------------------------

void ChangeTracker::Begin(bool logged) {
  change_ = ChangeEntry{};
  taking_back_from_deleted_ = false;
  change_.whole = !logged;
}

void ChangeTracker::LogIndexKeys(const std::vector<uint64_t>& keys) {
  if (!change_.whole) Append(change_.index_keys, keys);
}

void ChangeTracker::LogItems(const std::vector<uint64_t>& id_hashes) {
  if (!change_.whole) Append(change_.items, id_hashes);
}

std::string ChangeTracker::NotUndone(const std::string& failure) {
  return failure +
         "; the change could not be undone: each item it wrote is wholly as before or wholly as "
         "written, and records that no item names may remain (the next train() removes those in "
         "the lists, delete_index() all).";
}

ChangeStamp ChangeTracker::Advance(ChangeKind kind, const std::function<bool()>& undo) {
  ChangeEntry entry = std::exchange(change_, ChangeEntry{});
  entry.generation = generation_;
  // A change that cannot be logged would stay unseen by clients whose
  // caches are current: it is taken back, so that a call that fails leaves
  // the index as it was.
  // Takes the change back; returns message with what became of it.
  const auto take_back = [&](const std::string& message, const char* said_when_undone) {
    return undo() ? message + said_when_undone : NotUndone(message);
  };
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    ChangeRecord seen;
    bool gone = false;
    bool pushed = false;
    try {
      seen = ReadOutsideHold();
      gone = Deleted(seen.stamp);
      if (!gone) {
        ChangeRecord next = ChangeLog::Next(seen);
        if (kind == ChangeKind::kState) next.stamp.state_tag = engine::NewChangeTag();
        pushed = Push(seen, std::move(next), entry);
      }
    } catch (const std::exception& e) {
      // The store failed: unlogged, or logged with the reply lost. Taken
      // back, then logged (again): see LogTakenBack.
      const bool undone = undo();
      if (LogTakenBack(kind, entry) && undone) throw ListsReplaced();
      if (undone) throw;
      throw std::runtime_error(NotUndone(e.what()));
    }
    if (gone) {
      taking_back_from_deleted_ = true;
      throw IndexDeleted(
          take_back("Index " + index_.name + " was deleted while this change was being written",
                    "; the change was undone."));
    }
    if (pushed) {
      // A training that committed before this change was logged did not
      // take it in (logged all the same: the shared stores did change).
      if (seen.stamp.generation != generation_) throw ListsReplaced();
      return last_.stamp;
    }
    ChangeLog::PauseAfterRefusal(attempt);
  }
  const std::string message =
      "Failed to advance the change stamp in " + std::to_string(kRetries) + " retries";
  const bool undone = undo();
  const bool replaced = LogTakenBack(kind, entry);
  if (!undone) throw std::runtime_error(NotUndone(message));
  if (replaced) throw ListsReplaced();
  throw std::runtime_error(message + ".");
}

bool ChangeTracker::LogTakenBack(ChangeKind kind, const ChangeEntry& entry) noexcept {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    try {
      const ChangeRecord seen = ReadOutsideHold();
      if (Deleted(seen.stamp)) return false;
      ChangeRecord next = ChangeLog::Next(seen);
      if (kind == ChangeKind::kState) next.stamp.state_tag = engine::NewChangeTag();
      if (Push(seen, std::move(next), entry)) return seen.stamp.generation != generation_;
    } catch (const std::exception& e) {
      index_.logger->warning("Could not log a change taken back in index " + index_.name + ": " +
                             e.what());
      return false;
    }
    ChangeLog::PauseAfterRefusal(attempt);
  }
  index_.logger->warning("Could not log a change taken back in index " + index_.name);
  return false;
}

// ---- Generations ------------------------------------------------------------

uint64_t ChangeTracker::Claim() {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    // A training about to commit is let finish first.
    const ChangeRecord seen = ReadOutsideHold();
    if (Deleted(seen.stamp)) throw IndexDeleted(DeletedOrReplacedMessage(index_.name));
    // Never a number handed out before: a training overtaken while still
    // writing must not write into the new one's lists.
    const uint64_t g = std::max(seen.stamp.highest, seen.stamp.generation) + 1;
    ChangeRecord next = ChangeLog::Next(seen);
    next.stamp.pending = g;
    next.stamp.highest = g;
    next.stamp.held = false;
    if (!Push(seen, std::move(next), NothingChanged(seen.stamp.generation))) {
      ChangeLog::PauseAfterRefusal(attempt);
      continue;
    }
    if (seen.stamp.pending != kNoGeneration) {
      index_.logger->warning(
          "Replacing the claim of an earlier training of this index (generation " +
          std::to_string(seen.stamp.pending) + ")");
    }
    return g;
  }
  throw std::runtime_error("Could not reserve a generation for training: the index is busy");
}

std::optional<ChangeRecord> ChangeTracker::ReadClaimed(uint64_t g, const ChangeStamp& expected) {
  ChangeRecord seen = Read();
  // A deletion takes every claim with it: that is what the training is told.
  if (Deleted(seen.stamp)) throw IndexDeleted(DeletedOrReplacedMessage(index_.name));
  if (seen.stamp.pending != g) throw std::runtime_error(kReplacedMessage);
  if (!(seen.stamp == expected)) return std::nullopt;
  return seen;
}

bool ChangeTracker::Hold(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored) {
  const std::optional<ChangeRecord> seen = ReadClaimed(g, expected);
  if (!seen) return false;
  ChangeRecord next = ChangeLog::Next(*seen);
  next.stamp.held = true;
  if (!Push(*seen, std::move(next), NothingChanged(seen->stamp.generation))) return false;
  if (stored != nullptr) *stored = last_.stamp;
  return true;
}

bool ChangeTracker::Commit(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored) {
  const std::optional<ChangeRecord> seen = ReadClaimed(g, expected);
  if (!seen) return false;
  ChangeRecord next = ChangeLog::Next(*seen);
  next.stamp.generation = g;
  next.stamp.pending = kNoGeneration;
  next.stamp.held = false;
  next.stamp.state_tag = engine::NewChangeTag();
  // The new lists' caches are filled anew (their list id is new); the
  // items themselves did not change.
  if (!Push(*seen, std::move(next), NothingChanged(g))) return false;
  if (stored != nullptr) *stored = last_.stamp;
  return true;
}

bool ChangeTracker::Withdraw(uint64_t g) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const ChangeRecord seen = Read();
    if (seen.stamp.generation == g) return true;  // committed after all
    // Replaced by another claim, or the index deleted (a record stored now
    // would outlive the deletion).
    if (seen.stamp.pending != g || Deleted(seen.stamp)) return false;
    ChangeRecord next = ChangeLog::Next(seen);
    next.stamp.pending = kNoGeneration;
    next.stamp.held = false;
    if (Push(seen, std::move(next), NothingChanged(seen.stamp.generation))) return false;
    ChangeLog::PauseAfterRefusal(attempt);
  }
  return false;
}

void ChangeTracker::MarkCollected(uint64_t below) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const ChangeRecord seen = Read();
    // A deleted index's record (or its absence) stays as the deletion left it.
    if (Deleted(seen.stamp) || seen.stamp.collected_below >= below) return;
    ChangeRecord next = ChangeLog::Next(seen);
    next.stamp.collected_below = below;
    if (Push(seen, std::move(next), NothingChanged(seen.stamp.generation))) return;
    ChangeLog::PauseAfterRefusal(attempt);
  }
}

void ChangeTracker::NoteIfDeleted() noexcept {
  if (taking_back_from_deleted_) return;
  try {
    if (Deleted(Read().stamp)) taking_back_from_deleted_ = true;
  } catch (const std::exception&) {
    // The store failing: taken back as from a live index.
  }
}

void ChangeTracker::ThrowIfGone() {
  if (Deleted(Read().stamp)) throw IndexDeleted(DeletedOrReplacedMessage(index_.name));
}

ChangeRecord ChangeTracker::MarkDeleted(const std::function<void(const ChangeRecord&)>& before) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const ChangeRecord seen = Read();
    if (before) before(seen);
    // Also over no record at all: a write about to log into a new index
    // must find it deleted. Not where the record this client saw is gone
    // (another deletion removed it, last of all its rows): one stored now
    // would be a row of the index that the marker of that deletion, which
    // it then removes, no longer names.
    if (seen.stamp.deleted || RecordGone(seen.stamp)) return seen;
    ChangeRecord next = ChangeLog::Next(seen);
    next.stamp.deleted = true;
    next.stamp.held = false;
    if (Push(seen, std::move(next), ChangeEntry{})) return last_;
    ChangeLog::PauseAfterRefusal(attempt);
  }
  throw std::runtime_error("Could not delete index " + index_.name + ": the index is busy");
}

void ChangeTracker::Start(uint64_t highest_before) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const ChangeRecord seen = Read();
    ChangeRecord next = ChangeLog::Next(seen);
    next.stamp.state_tag = engine::NewChangeTag();
    if (seen.stamp.deleted) {
      // The remains of a deletion that did not finish: a new history, which
      // still knows how many generations the old one handed out.
      next.stamp = {next.stamp.version, next.stamp.tag, next.stamp.state_tag, 0, kNoGeneration,
                    seen.stamp.highest, seen.stamp.legacy_below};
      next.recent.clear();
    }
    next.stamp.highest = std::max(next.stamp.highest, highest_before);
    // A history of its own: a writer of an index deleted under this name
    // tells this one apart, however far the versions reach.
    next.stamp.history = engine::NewChangeTag();
    history_ = next.stamp.history;
    // Its lists salted by it: none of its tokens or pads is one of an
    // index deleted under this name and key before.
    next.stamp.history_salted = true;
    history_salted_ = true;
    if (Push(seen, std::move(next), NothingChanged(generation_))) return;
    ChangeLog::PauseAfterRefusal(attempt);
  }
  throw std::runtime_error("Could not create index " + index_.name + ": the index is busy");
}

// ---- Catching up ------------------------------------------------------------

std::optional<std::vector<uint64_t>> ChangeTracker::ItemsChangedSince(
    const ChangeStamp& since) const {
  const std::optional<std::vector<ChangeEntry>> entries = log_.Since(last_, since.mark());
  if (!entries) return std::nullopt;
  return ItemsOf(*entries, std::nullopt);
}

std::optional<std::vector<uint64_t>> ChangeTracker::ChangedKeys(
    const Keystore* store, const std::vector<ChangeEntry>& entries) const {
  const bool lists = store == index_.index_store || store == index_.vectors_store;
  std::vector<uint64_t> keys;
  std::optional<std::vector<uint64_t>> items =
      ItemsOf(entries, lists ? std::optional<uint64_t>(generation_) : std::nullopt,
              store == index_.index_store ? &keys : nullptr);
  if (!items || store == index_.vectors_store) return items;
  if (store == index_.id_store) return crypto::DeriveKeystoreKeys(*items, *index_.id_key);
  if (store == index_.metadata_store) {
    return crypto::DeriveKeystoreKeys(*items, *index_.metadata_key);
  }
  // The INDEX store: the tokens and summaries named and the items' location
  // records (the counter map is caught up by compare-and-set).
  Append(keys, crypto::DeriveKeystoreKeys(*items, *index_.location_key));
  SortUnique(keys);
  return keys;
}

std::vector<uint64_t> ChangeTracker::SyncCaches(const ChangeStamp& stamp,
                                               const CatchUpMap& catch_up_map) {
  if (!(last_.stamp == stamp)) ReadStamp();  // at least as new
  const ChangeRecord& now = last_;
  const CacheMark mark = now.stamp.mark();
  // Most copies share one mark: the log is read once for them.
  std::optional<CacheMark> read_from;
  std::optional<std::vector<ChangeEntry>> entries;
  std::vector<uint64_t> patched_items;
  refilled_ = false;
  for (Keystore* store : CachedStores()) {
    const uint64_t id = StoreIdOf(store);
    if (store->IsCacheCurrent(id, mark)) continue;
    // The counter map as it was before the copy is read: the positions it
    // has handed out are all in the copy, or in a write not logged yet.
    std::optional<VersionedMap> counters;
    if (store == index_.index_store) counters = CountersOf(*store, id);
    const std::optional<CacheMark> from = store->CacheMarkOf(id);
    if (from) {
      if (!(read_from == from)) {
        entries = log_.Since(now, *from);
        read_from = from;
      }
      const std::optional<std::vector<uint64_t>> keys =
          entries ? ChangedKeys(store, *entries) : std::nullopt;
      if (keys && store->PatchCache(id, *from, mark, *keys)) {
        if (counters) {
          catch_up_map(*counters, /*patched=*/true, std::nullopt);
          patched_items = ItemsOf(*entries, generation_).value_or(std::vector<uint64_t>{});
        }
        continue;
      }
    }
    const std::optional<VersionedMap> before = CachedCountersOf(store, id);
    Refill(store, id, mark);
    refilled_ = true;
    if (counters) catch_up_map(*counters, /*patched=*/false, before);
  }
  return patched_items;
}

void ChangeTracker::RefillCaches(const CatchUpMap& catch_up_map) {
  const CacheMark mark = last_.stamp.mark();
  for (Keystore* store : CachedStores()) {
    const uint64_t id = StoreIdOf(store);
    std::optional<VersionedMap> counters;
    if (store == index_.index_store) counters = CountersOf(*store, id);
    const std::optional<VersionedMap> before = CachedCountersOf(store, id);
    store->ClearCacheForIndex(id);
    Refill(store, id, mark);
    if (counters) catch_up_map(*counters, /*patched=*/false, before);
  }
  refilled_ = true;
}

VersionedMap ChangeTracker::CountersOf(Keystore& store, uint64_t id) const {
  return store.GetMapImpl(id, engine::kCounterMapKey, engine::kCounterMapVersionKey);
}

std::optional<VersionedMap> ChangeTracker::CachedCountersOf(Keystore* store, uint64_t id) const {
  Keystore* cache = store->GetCache();
  if (store != index_.index_store || cache == nullptr || !store->IsCacheLoaded(id)) {
    return std::nullopt;
  }
  VersionedMap cached = CountersOf(*cache, id);
  if (cached.map.rows * cached.map.cols == 0) return std::nullopt;
  return cached;
}

void ChangeTracker::Refill(Keystore* store, uint64_t id, const CacheMark& mark) {
  index_.logger->info("Refilling the " + BackingStoreTypeToString(store->GetBackingStoreType()) +
                      " cache of the index at change " + std::to_string(mark.version));
  store->RefillCache(id, mark);
}

std::vector<Keystore*> ChangeTracker::CachedStores() const {
  std::vector<Keystore*> stores;
  for (Keystore* store :
       {index_.index_store, index_.vectors_store, index_.id_store, index_.metadata_store}) {
    if (store->IsCacheEnabled()) stores.push_back(store);
  }
  return stores;
}

uint64_t ChangeTracker::StoreIdOf(const Keystore* store) const {
  return store == index_.index_store || store == index_.vectors_store ? list_id_ : index_.index_id;
}

}  // namespace nivora_encrypted_index
