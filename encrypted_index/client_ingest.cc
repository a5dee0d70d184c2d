// Item ingest: upsert, removal, re-ingest of every token after training, and
// the centroid metadata. Every argument is checked before positions are
// reserved or stored items replaced, so a malformed call destroys nothing.
// An upsert stores each item's new version under a version key of its own
// and makes it current by one compare-and-set of the item's location
// record; the version it replaces is removed only once the change is
// logged, so that until then it can be made current again.
// Plaintext copies made for encryption (ids, metadata) are wiped as soon as
// they are sealed.
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/little_endian.h"
#include "core/log_and_throw.h"
#include "core/test_points.h"
#include "core/parallel_for.h"
#include "encrypted_index/centroid_range.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/gpu_support.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/item_slices.h"
#include "encrypted_index/location_record.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
using engine::ForEachSlice;
using engine::Part;
using engine::Pick;
using engine::Slice;

// The cipher interface counts bytes in int.
constexpr size_t kMaxPlaintext = INT_MAX - crypto::kRecordOverhead;

// Plaintexts handed to the batch encryption; wiped when the scope ends.
struct Plaintexts {
  std::vector<std::vector<uint8_t>> items;
  ~Plaintexts() {
    for (auto& item : items) crypto::Cleanse(item);
  }
};

template <typename Container>
void AppendBytes(const Container& value, std::vector<std::vector<uint8_t>>& out) {
  out.emplace_back(reinterpret_cast<const uint8_t*>(value.data()),
                   reinterpret_cast<const uint8_t*>(value.data()) + value.size());
}

void RefuseArgument(nivora::Logger& logger, const std::string& logged, const std::string& thrown) {
  nivora::LogAndThrow<std::invalid_argument>(logger, nivora::ERROR, logged, thrown);
}

template <typename Items>
void CheckOptionalCount(nivora::Logger& logger, const Items& items, size_t n, const char* what) {
  if (items.empty() || items.size() == n) return;
  const std::string head = std::string("Mismatch between size of ") + what;
  RefuseArgument(logger,
                 head + " (" + std::to_string(items.size()) + ") and item IDs (" +
                     std::to_string(n) + ")",
                 head + " and item IDs");
}

template <typename Items>
void CheckItemSizes(nivora::Logger& logger, const Items& items) {
  for (const auto& item : items) {
    if (item.size() > kMaxPlaintext) {
      const std::string message =
          "Item of " + std::to_string(item.size()) + " bytes is too large for AES-GCM";
      RefuseArgument(logger, message, message);
    }
  }
}

// The INDEX values of a slice: each masked id hash as 8 little-endian bytes.
nivora::Array2D<unsigned char> IndexValues(const std::vector<uint64_t>& values, const Slice& slice) {
  nivora::Array2D<unsigned char> rows(slice.size(), engine::kIndexValueSize);
  for (size_t i = 0; i < slice.size(); ++i) {
    nivora::StoreLittleEndian<uint64_t>(values[slice.begin + i], rows.row(i));
  }
  return rows;
}

// The slice's items sealed with `key`; an empty plaintext each when the
// batch has no such items.
template <typename Items>
std::vector<std::vector<uint8_t>> SealPart(const Items& items, const Slice& slice,
                                           const crypto::Key& key) {
  Plaintexts plain;
  plain.items.reserve(slice.size());
  for (size_t i = slice.begin; i < slice.end; ++i) {
    if (items.empty()) {
      plain.items.emplace_back();
    } else {
      AppendBytes(items[i], plain.items);
    }
  }
  return crypto::EncryptItemsVariable(plain.items, key);
}

// Keystore batch calls refuse (or warn about) empty key lists.
void DeleteKeys(Keystore& store, uint64_t index, const std::vector<uint64_t>& keys) {
  if (!keys.empty()) store.BatchDeleteItems(index, keys);
}

}  // namespace

void Client::ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids,
                                bool check_payload_width) {
  const size_t n = batch.ids.size();
  if (centroid_ids.size() != n) {
    RefuseArgument(*logger_,
                   "Mismatch between size of centroid IDs (" + std::to_string(centroid_ids.size()) +
                       ") and item IDs (" + std::to_string(n) + ")",
                   "Mismatch between size of centroid IDs and item IDs");
  }
  if (payload_size_ != 0 && batch.payload_rows() != n) {
    RefuseArgument(*logger_,
                   "Mismatch between size of payload tokens (" +
                       std::to_string(batch.payload_rows()) + ") and item IDs (" +
                       std::to_string(n) + ")",
                   "Mismatch between size of payload tokens and item IDs");
  }
  const size_t width = batch.payload_view().cols;
  if (check_payload_width && !batch.payload_empty() && width != payload_size_) {
    RefuseArgument(*logger_,
                   "Mismatch between payload row size (" + std::to_string(width) +
                       " bytes) and payload size (" + std::to_string(payload_size_) + " bytes)",
                   "Mismatch between payload row size and payload size");
  }
  CheckOptionalCount(*logger_, batch.metadata, n, "metadata");
  CheckOptionalCount(*logger_, batch.contents, n, "contents");
  CheckItemSizes(*logger_, batch.ids);
  CheckItemSizes(*logger_, batch.metadata);
  CheckItemSizes(*logger_, batch.contents);
  if (tree_depth_ == 0) {
    RefuseArgument(*logger_, "The number of round should be at least 1.",
                   "The number of round should be at least 1.");
  }
  engine::CheckCentroidIds(centroid_ids, vocab_size_, "centroids");
  if (nivora::HasFlag(static_cast<nivora::GPUConfig>(gpu_config_), nivora::GPUConfig::UPSERT)) {
    engine::ThrowCudaRequired();
  }
}

engine::EncryptedTokens Client::DispatchIngestCentroids(const std::vector<uint64_t>& id_hashes,
                                                        const std::vector<uint32_t>& centroid_ids,
                                                        const std::vector<uint32_t>& positions) {
  if (nivora::HasFlag(static_cast<nivora::GPUConfig>(gpu_config_), nivora::GPUConfig::UPSERT)) {
    engine::ThrowCudaRequired();
  }
  return engine::cpu::IngestCentroids(centroid_ids, id_hashes, salts_and_seeds_, tree_depth_,
                                      positions);
}

// The sealed records of one slice, ready to store.
struct Client::SliceRecords {
  std::vector<uint64_t> id_hashes;  // of the slice's items
  engine::ItemKeys keys;            // of their new versions
  std::vector<uint32_t> centroids;  // where the items go
  std::vector<uint32_t> positions;
  engine::EncryptedTokens tokens;   // their new tokens
  nivora::Array2D<unsigned char> index_values;
  nivora::Array2D<unsigned char> payloads;
  std::vector<std::vector<uint8_t>> metadata;
  std::vector<std::vector<uint8_t>> ids;
  std::vector<std::vector<uint8_t>> contents;  // empty when the batch has none
};

// What the stores held for a slice's items before it was written, read
// before any of its records.
struct Client::EarlierVersions {
  // One location record per item (empty when none is stored): the location
  // step replaces each only while it is still this.
  std::vector<std::vector<uint8_t>> locations;
  // The version key each item's records are under now (h for an item
  // without a live record), and which of those items have records there.
  std::vector<uint64_t> versions;
  std::vector<size_t> stored;
};

Client::EarlierVersions Client::ReadEarlierVersions(const std::vector<uint64_t>& id_hashes) {
  // From the store itself, never a RAM cache: another process may have
  // written the items since this one's caches were brought up.
  EarlierVersions earlier;
  earlier.locations = index_keystore_->BatchGetVariableImpl(
      list_id_, crypto::DeriveKeystoreKeys(id_hashes, location_key_));
  engine::CheckRowCount(earlier.locations.size(), id_hashes.size());
  const std::vector<engine::Location> places =
      engine::OpenLocations(earlier.locations, id_hashes, location_key_);
  earlier.versions = id_hashes;
  std::vector<size_t> unplaced;  // stored before location records, or never
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].live()) {
      earlier.versions[i] = places[i].version;
      earlier.stored.push_back(i);
    } else if (places[i].state == engine::Location::State::kAbsent) {
      unplaced.push_back(i);
    }
  }
  if (!unplaced.empty()) {
    const nivora::Array2D<unsigned char> rows =
        vectors_keystore_->BatchGetItemsImpl(list_id_, Pick(id_hashes, unplaced));
    CheckPayloadRows(rows, unplaced.size());
    for (size_t j = 0; j < unplaced.size(); ++j) {
      if (!crypto::IsAbsentRecord(rows.row(j))) earlier.stored.push_back(unplaced[j]);
    }
  }
  return earlier;
}

Client::SliceRecords Client::SealSlice(const ItemBatch& batch,
                                       const nivora::Array2DView<uint8_t>& payload,
                                       const std::vector<uint64_t>& id_hashes,
                                       const std::vector<uint32_t>& centroid_ids,
                                       const std::vector<uint32_t>& positions,
                                       const EarlierVersions& earlier, const Slice& slice) {
  SliceRecords records;
  records.id_hashes = Part(id_hashes, slice);
  records.keys = engine::DeriveItemKeys(engine::NewVersionKeys(records.id_hashes, earlier.versions),
                                        metadata_key_, id_key_, contents_key_);
  records.centroids = Part(centroid_ids, slice);
  records.positions = Part(positions, slice);
  // A token names the version: a query reaches the version's records from
  // it, and only the current version's token stands once the write is done.
  records.tokens =
      DispatchIngestCentroids(records.keys.versions, records.centroids, records.positions);
  records.index_values = IndexValues(records.tokens.values, Slice{0, slice.size()});
  records.payloads = SealPayloads(payload, slice.begin, slice.end);
  records.metadata = SealPart(batch.metadata, slice, metadata_key_);
  records.ids = SealPart(batch.ids, slice, id_key_);
  if (!batch.contents.empty()) records.contents = SealPart(batch.contents, slice, contents_key_);
  return records;
}

// One slice's write: its records, what they replace, where the location
// step got to. Kept until the change is logged, so that a change that meets
// a deleted index can be taken back as a failed step is, and the versions
// it replaced removed once it is logged.
struct Client::SliceWrite {
  SliceRecords records;
  EarlierVersions earlier;
  LocationMove move;
  std::vector<size_t> superseded;  // items whose version another write replaced first
  // A claim of version keys was under way when a store failed: which of its
  // keys it stored is not known.
  bool claim_unsure = false;

  // Per item of the slice, whether it is in `superseded`.
  std::vector<bool> IsSuperseded() const {
    std::vector<bool> mask(records.id_hashes.size(), false);
    for (size_t i : superseded) mask[i] = true;
    return mask;
  }
};

void Client::WriteSliceStep(SliceWrite& slice, size_t step) {
  const SliceRecords& records = slice.records;
  const engine::ItemKeys& keys = records.keys;
  switch (step) {
    case kMetadataStep:
      ClaimVersions(slice);
      return;
    case kVectorsStep:
      vectors_keystore_->BatchPushItems(list_id_, keys.versions, records.payloads);
      return;
    case kIdStep:
      id_keystore_->BatchPushVariable(index_id_, keys.id_keys, records.ids);
      return;
    case kContentsStep:
      if (!records.contents.empty()) {
        contents_keystore_->BatchPushVariable(index_id_, keys.contents_keys, records.contents);
      }
      return;
    case kTokenStep:
      index_keystore_->BatchPushItems(list_id_, records.tokens.keys, records.index_values);
      return;
    case kLocationStep:
      // Only once the new version is whole: until then the earlier record
      // names the item's version.
      MoveSliceLocations(records.id_hashes, records.centroids, records.positions, keys.versions,
                         records.tokens, slice.move, &slice.earlier.locations, &slice.superseded);
      NoteReplacedRecords(slice);
      return;
  }
}

void Client::NoteReplacedRecords(SliceWrite& slice) {
  EarlierVersions& earlier = slice.earlier;
  const LocationMove& move = slice.move;
  std::vector<size_t> changed;
  for (size_t i = 0; i < move.keys.size(); ++i) {
    if (move.placed[i] != 0 && move.replaced[i] != earlier.locations[i]) changed.push_back(i);
  }
  if (changed.empty()) return;
  std::vector<bool> stored(earlier.locations.size(), false);
  for (size_t i : earlier.stored) stored[i] = true;
  const std::vector<engine::Location> places = engine::OpenLocations(
      Pick(move.replaced, changed), Pick(slice.records.id_hashes, changed), location_key_);
  for (size_t j = 0; j < changed.size(); ++j) {
    const size_t i = changed[j];
    earlier.locations[i] = move.replaced[i];
    stored[i] = places[j].live();
    if (places[j].live()) earlier.versions[i] = places[j].version;
  }
  earlier.stored.clear();
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i]) earlier.stored.push_back(i);
  }
}

void Client::HandOver(const SliceWrite& slice, const std::vector<size_t>& moved_on) {
  std::vector<bool> stored(slice.earlier.versions.size(), false);
  for (size_t i : slice.earlier.stored) stored[i] = true;
  for (size_t i : moved_on) {
    if (stored[i]) handed_over_.versions.push_back(slice.earlier.versions[i]);
  }
}

void Client::UndoSliceStep(const SliceWrite& slice, size_t step, const std::vector<size_t>& own) {
  // Every record but the token and the location record is under this
  // write's own version keys: an undo deletes it. The token and the
  // location record are put back only where they still hold what this
  // write stored. `own`: the items whose version is still this undo's.
  const SliceRecords& records = slice.records;
  const engine::ItemKeys& keys = records.keys;
  switch (step) {
    case kMetadataStep:
      DeleteKeys(*metadata_keystore_, index_id_,
                 slice.claim_unsure ? OwnMetadataKeys(slice) : Pick(keys.metadata_keys, own));
      return;
    case kVectorsStep:
      DeleteKeys(*vectors_keystore_, list_id_, Pick(keys.versions, own));
      return;
    case kIdStep:
      DeleteKeys(*id_keystore_, index_id_, Pick(keys.id_keys, own));
      return;
    case kContentsStep:
      if (!records.contents.empty()) {
        DeleteKeys(*contents_keystore_, index_id_, Pick(keys.contents_keys, own));
      }
      return;
    case kTokenStep:
      DeleteTokens(TokensNamedByNone(
          Pick(records.id_hashes, own),
          {Pick(records.tokens.keys, own), Pick(records.tokens.values, own)}));
      return;
  }
}

void Client::ClaimVersions(SliceWrite& slice) {
  SliceRecords& records = slice.records;
  std::vector<size_t> pending(records.id_hashes.size());
  std::iota(pending.begin(), pending.end(), size_t{0});
  for (size_t round = 0; !pending.empty(); ++round) {
    if (round == kClaimRounds) {
      throw std::runtime_error("Failed to claim new item versions in " +
                               std::to_string(kClaimRounds) + " rounds");
    }
    const std::vector<std::vector<uint8_t>> absent(pending.size());
    slice.claim_unsure = true;
    // The first round claims every key: no copies of the records for it.
    const std::vector<bool> stored =
        round == 0 ? metadata_keystore_->CompareAndSetItems(index_id_, records.keys.metadata_keys,
                                                            absent, records.metadata)
                   : metadata_keystore_->CompareAndSetItems(
                         index_id_, Pick(records.keys.metadata_keys, pending), absent,
                         Pick(records.metadata, pending));
    slice.claim_unsure = false;
    std::vector<size_t> refused;
    for (size_t j = 0; j < pending.size(); ++j) {
      if (!stored[j]) refused.push_back(pending[j]);
    }
    if (!refused.empty()) StepSliceVersions(slice, refused);
    pending = std::move(refused);
  }
}

void Client::StepSliceVersions(SliceWrite& slice, const std::vector<size_t>& which) {
  SliceRecords& records = slice.records;
  engine::ItemKeys& keys = records.keys;
  const std::vector<uint64_t> before = Pick(keys.versions, which);
  engine::StepVersionKeys(keys.versions, records.id_hashes, slice.earlier.versions, which);
  const std::vector<uint64_t> after = Pick(keys.versions, which);
  const engine::ItemKeys derived =
      engine::DeriveItemKeys(after, metadata_key_, id_key_, contents_key_);
  for (size_t j = 0; j < which.size(); ++j) {
    const size_t i = which[j];
    keys.metadata_keys[i] = derived.metadata_keys[j];
    keys.id_keys[i] = derived.id_keys[j];
    keys.contents_keys[i] = derived.contents_keys[j];
    // The token's value is the version masked by its position's pad.
    records.tokens.values[i] ^= before[j] ^ after[j];
    nivora::StoreLittleEndian<uint64_t>(records.tokens.values[i], records.index_values.row(i));
  }
  // Readers catching up reread the keys the change names.
  tracker_->LogItems(after);
}

std::vector<uint64_t> Client::OwnMetadataKeys(const SliceWrite& slice) {
  // A claimed key is never written by anyone else, so a record that holds
  // these very bytes (each sealed under a fresh IV) is this write's.
  const SliceRecords& records = slice.records;
  const std::vector<std::vector<uint8_t>> held =
      metadata_keystore_->BatchGetVariableImpl(index_id_, records.keys.metadata_keys);
  engine::CheckRowCount(held.size(), records.keys.metadata_keys.size());
  std::vector<uint64_t> own;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i] == records.metadata[i]) own.push_back(records.keys.metadata_keys[i]);
  }
  return own;
}

void Client::UndoSlice(const SliceWrite& slice, size_t last_step, bool lists_only) {
  // Items whose record another client moved on since this write stored it:
  // that client now owns this write's version of them (UndoLocationMove).
  std::vector<size_t> own(slice.records.id_hashes.size());
  std::iota(own.begin(), own.end(), size_t{0});
  for (size_t step = last_step + 1; step-- > 0;) {
    const bool in_lists = step == kTokenStep || step == kVectorsStep || step == kLocationStep;
    if (lists_only && !in_lists) continue;
    if (step == kLocationStep) {
      const std::vector<size_t> moved_on = UndoLocationMove(slice.move, lists_only);
      if (!lists_only) {
        HandOver(slice, moved_on);
        if (!moved_on.empty()) undo_overtaken_ = true;
      }
      own = engine::Others(own.size(), moved_on);
    } else {
      UndoSliceStep(slice, step, own);
    }
  }
}

void Client::ReplaceItems(SliceRecords records, EarlierVersions earlier) {
  // Named before they are written: a write that fails part-way is logged
  // too. The versions it replaces change with it.
  tracker_->LogIndexKeys(records.tokens.keys);
  tracker_->LogItems(records.id_hashes);
  tracker_->LogItems(records.keys.versions);
  tracker_->LogItems(earlier.versions);
  auto slice = std::make_shared<SliceWrite>();
  slice->records = std::move(records);
  slice->earlier = std::move(earlier);
  size_t step = 0;
  try {
    for (; step < kSliceSteps; ++step) {
      WriteSliceStep(*slice, step);
      // Where another client's write of the same items may come in, or
      // this one be killed.
      if (step == kVectorsStep) nivora::internal::ReachTestPoint("item-rows-written");
      if (step == kTokenStep) nivora::internal::ReachTestPoint("item-tokens-written");
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // The failed step may have been stored in part: it is undone too.
    try {
      UndoSlice(*slice, step, /*lists_only=*/false);
    } catch (const std::exception& e) {
      logger_->error(std::string("Failed to restore items after a failed write: ") + e.what());
      // The caller must not read the store's error as "nothing changed".
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& original) {
        throw std::runtime_error(ChangeTracker::NotUndone(original.what()));
      }
    }
    std::rethrow_exception(failure);
  }
  // Kept first: should the removal below fail, the call raises, and the
  // items this slice made current are taken back with the rest.
  if (!building_) slice_writes_.push_back(slice);
  // Versions no record names: this write's, where another came first.
  RemoveVersions(Pick(slice->records.keys.versions, slice->superseded));
}

void Client::RemoveVersions(const std::vector<uint64_t>& versions) {
  if (versions.empty()) return;
  const engine::ItemKeys keys =
      engine::DeriveItemKeys(versions, metadata_key_, id_key_, contents_key_);
  vectors_keystore_->BatchDeleteItems(list_id_, keys.versions);
  id_keystore_->BatchDeleteItems(index_id_, keys.id_keys);
  contents_keystore_->BatchDeleteItems(index_id_, keys.contents_keys);
  // The METADATA record is the version key's claim: once it goes, another
  // write may take the key, so it goes last.
  metadata_keystore_->BatchDeleteItems(index_id_, keys.metadata_keys);
}

void Client::NoteRetriedVersions() {
  for (const auto& slice : slice_writes_) {
    const SliceRecords& records = slice->records;
    const std::vector<bool> superseded = slice->IsSuperseded();
    for (size_t i = 0; i < records.id_hashes.size(); ++i) {
      if (superseded[i]) continue;
      retried_hashes_.push_back(records.id_hashes[i]);
      retried_versions_.push_back(records.keys.versions[i]);
    }
    // And the versions it replaced there: the write made again on the new
    // lists replaces whichever of the two the training took in.
    for (size_t i : slice->earlier.stored) {
      if (superseded[i]) continue;
      retried_hashes_.push_back(records.id_hashes[i]);
      retried_versions_.push_back(slice->earlier.versions[i]);
    }
  }
}

void Client::RemoveReplacedVersions() {
  std::vector<uint64_t> replaced;
  for (const auto& slice : slice_writes_) {
    const std::vector<bool> superseded = slice->IsSuperseded();
    for (size_t i : slice->earlier.stored) {
      if (!superseded[i]) replaced.push_back(slice->earlier.versions[i]);
    }
  }
  try {
    const std::vector<uint64_t> retried = NotCurrent(retried_hashes_, retried_versions_);
    replaced.insert(replaced.end(), retried.begin(), retried.end());
    retried_hashes_.clear();
    retried_versions_.clear();
    RemoveVersions(replaced);
  } catch (const std::exception& e) {
    // The change stands: what is left is named by no record.
    logger_->warning(std::string("Could not remove replaced item versions: ") + e.what());
  }
}

nivora::Array2D<unsigned char> Client::SealPayloads(const nivora::Array2DView<uint8_t>& payload,
                                                    size_t begin, size_t end) {
  const size_t width = payload.cols;
  uint8_t no_payload = 0;  // a valid address for rows of 0 bytes
  return crypto::EncryptItemsFixed(width == 0 ? &no_payload : payload.data + width * begin,
                                   end - begin, width, vectors_key_);
}

void Client::UpdateIndexBackingStore(const engine::EncryptedTokens& tokens) {
  ForEachSlice(tokens.keys.size(), [&](const Slice& slice) {
    if (building_) tracker_->ThrowIfGone();  // as AddListEntries
    index_keystore_->BatchPushItems(list_id_, Part(tokens.keys, slice),
                                    IndexValues(tokens.values, slice));
  });
}

void Client::AddItems(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  const auto threads = ThreadScope();
  logger_->info("Adding " + std::to_string(batch.ids.size()) + " Items");
  ValidateInputSizes(batch, centroid_ids);
  GetSaltsAndSeeds();
  const std::vector<uint64_t> id_hashes = crypto::ComputeSHA3256String(batch.ids, vectors_key_);

  StampedWrite(ChangeKind::kItems, [&] {
    std::vector<uint32_t> assigned = centroid_ids;
    const std::vector<uint32_t> positions = UpdateMap(assigned);
    nivora::Array2DView<uint8_t> payload = batch.payload_view();
    if (batch.payload_empty()) {
      logger_->warning("No token payload provided, using empty payload");
      payload = nivora::Array2DView<uint8_t>(nullptr, batch.ids.size(), 0);
    }
    ForEachSlice(batch.ids.size(), [&](const Slice& slice) {
      RenewLease();
      EarlierVersions earlier = ReadEarlierVersions(Part(id_hashes, slice));
      SliceRecords records =
          SealSlice(batch, payload, id_hashes, centroid_ids, positions, earlier, slice);
      ReplaceItems(std::move(records), std::move(earlier));
    });
  }, /*logged=*/true, [this] { RemoveReplacedVersions(); });
}

void Client::RemoveItems(const std::vector<std::string>& ids) {
  const auto threads = ThreadScope();
  if (ids.empty()) return;
  const std::vector<uint64_t> id_hashes = crypto::ComputeSHA3256String(ids, vectors_key_);
  const size_t carried = deleted_.versions.size();
  StampedWrite(ChangeKind::kItems, [&] { RemoveItemRecords(id_hashes); }, /*logged=*/true,
               [&] { RemoveDeletedVersions(carried); });
}

void Client::RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  const auto threads = ThreadScope();
  logger_->info("Rebuilding index with " + std::to_string(batch.ids.size()) + " items");
  ValidateInputSizes(batch, centroid_ids, /*check_payload_width=*/false);
  StampedWrite(ChangeKind::kItems, [&] {
    const std::vector<uint64_t> id_hashes = crypto::ComputeSHA3256String(batch.ids, vectors_key_);
    // Read before the INDEX store, which holds the location records, is emptied.
    const std::vector<uint64_t> versions = ReadEarlierVersions(id_hashes).versions;
    if (list_id_ == index_id_) tracker_->ExpectRecordRemoved();  // the record goes too
    index_keystore_->DeleteIndex(list_id_);
    token_cache_->clear();
    GetSaltsAndSeeds();
    std::vector<uint32_t> assigned = centroid_ids;
    const std::vector<uint32_t> positions = UpdateMap(assigned);
    UpdateIndexBackingStore(DispatchIngestCentroids(versions, centroid_ids, positions));
    StoreLocations(id_hashes, centroid_ids, positions, versions);
  });
  logger_->info("Index rebuild completed");
}

void Client::AddListEntries(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids) {
  const auto threads = ThreadScope();
  logger_->info("Adding list entries of " + std::to_string(batch.ids.size()) + " items");
  ValidateInputSizes(batch, centroid_ids);
  if (!batch.versions.empty() && batch.versions.size() != batch.ids.size()) {
    RefuseArgument(*logger_, "Mismatch between size of version keys and item IDs",
                   "Mismatch between size of version keys and item IDs");
  }
  GetSaltsAndSeeds();
  // A training overtaken by a deletion stops before its next store: what
  // it wrote so far it removes itself, and a process killed meanwhile
  // leaves at most one store's worth under the deleted ids.
  const auto unless_gone = [&] {
    RenewLease();
    if (building_) tracker_->ThrowIfGone();
  };
  unless_gone();
  std::vector<uint32_t> assigned = centroid_ids;
  const std::vector<uint32_t> positions = UpdateMap(assigned);
  const std::vector<uint64_t> id_hashes = crypto::ComputeSHA3256String(batch.ids, vectors_key_);
  // The versions the items were read at: their other records stay where
  // they are, and the new lists lead to them.
  const std::vector<uint64_t>& versions = batch.versions.empty() ? id_hashes : batch.versions;
  const engine::EncryptedTokens tokens = DispatchIngestCentroids(versions, centroid_ids, positions);
  UpdateIndexBackingStore(tokens);
  nivora::internal::ReachTestPoint("list-tokens-written");
  const nivora::Array2DView<uint8_t> payload =
      batch.payload_empty() ? nivora::Array2DView<uint8_t>(nullptr, batch.ids.size(), 0)
                            : batch.payload_view();
  ForEachSlice(id_hashes.size(), [&](const Slice& slice) {
    unless_gone();
    vectors_keystore_->BatchPushItems(list_id_, Part(versions, slice),
                                      SealPayloads(payload, slice.begin, slice.end));
  });
  unless_gone();
  // An item added again (a reconciled write) leaves its earlier entry,
  // whose row goes too.
  const std::vector<uint64_t> replaced =
      MoveLocations(id_hashes, centroid_ids, positions, versions, tokens);
  DeleteKeys(*vectors_keystore_, list_id_, replaced);
}

void Client::RemoveListEntries(const std::vector<uint64_t>& id_hashes) {
  const auto threads = ThreadScope();
  if (id_hashes.empty()) return;
  ForgetItems(id_hashes);
}

void Client::AddCentroidMetadata(const std::vector<std::string>& names,
                                 const std::vector<std::vector<uint8_t>>& blobs) {
  const auto threads = ThreadScope();
  if (names.size() != blobs.size()) {
    RefuseArgument(*logger_,
                   "Mismatch between centroid metadata names (" + std::to_string(names.size()) +
                       ") and buffers (" + std::to_string(blobs.size()) + ")",
                   "Mismatch between centroid metadata names and buffers");
  }
  if (names.empty()) return;
  const std::vector<uint64_t> keys = crypto::ComputeSHA3256String(names, centroid_metadata_key_);
  index_keystore_->BatchPushVariable(list_id_, keys,
                                     crypto::EncryptItemsVariable(blobs, centroid_metadata_key_));
}

}  // namespace nivora_encrypted_index
