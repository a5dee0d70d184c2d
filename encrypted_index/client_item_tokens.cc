// Location records and the removal of superseded tokens.
//
// Each ingest records where the item's token is and which version its
// records are (location_record.h; D64(K_location || LE64(h)) in the INDEX
// store, so a rebuild, which empties that store, drops the records with the
// tokens), and replacing or removing the item deletes the token the record
// named, once the record has moved. A token is deleted only while it still
// holds the masked version key, so a stale record can never take another
// item's token.
#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/little_endian.h"
#include "core/test_points.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/ingest_tokens.h"
#include "encrypted_index/item_slices.h"
#include "encrypted_index/location_record.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

using engine::Location;

// The location records under `keys`, read from the store itself: another
// client may have written them since a RAM cache was filled.
std::vector<std::vector<uint8_t>> ReadLocationRecords(Keystore& store, uint64_t list_id,
                                                      const std::vector<uint64_t>& keys) {
  std::vector<std::vector<uint8_t>> records = store.BatchGetVariableImpl(list_id, keys);
  engine::CheckRowCount(records.size(), keys.size());
  return records;
}

// Of the places of a batch, the last one of each key, in order; `earlier`
// gets the others (an id given twice: its last place stands).
std::vector<size_t> LastPlaces(const std::vector<uint64_t>& keys, std::vector<size_t>& earlier) {
  std::unordered_set<uint64_t> seen;
  std::vector<size_t> last;
  for (size_t i = keys.size(); i-- > 0;) {
    (seen.insert(keys[i]).second ? last : earlier).push_back(i);
  }
  std::reverse(last.begin(), last.end());
  return last;
}

// Of `tokens`, those whose keys `named` does not hold.
engine::EncryptedTokens NotNamedBy(const engine::EncryptedTokens& tokens,
                                   const engine::EncryptedTokens& named) {
  const std::unordered_set<uint64_t> standing(named.keys.begin(), named.keys.end());
  engine::EncryptedTokens unnamed;
  for (size_t i = 0; i < tokens.keys.size(); ++i) {
    if (standing.count(tokens.keys[i]) != 0) continue;
    unnamed.keys.push_back(tokens.keys[i]);
    unnamed.values.push_back(tokens.values[i]);
  }
  return unnamed;
}

// A record compare-and-set refused `rounds` times in a row: other writes
// of the items keep coming first.
void ThrowAfterMoveRounds(size_t round, size_t rounds) {
  if (round < rounds) return;
  throw std::runtime_error("Items kept changing while they were written: gave up after " +
                           std::to_string(rounds) + " rounds");
}

}  // namespace

engine::EncryptedTokens Client::FindCurrentTokens(const std::vector<uint64_t>& id_hashes) {
  if (id_hashes.empty()) return {};
  return TokensNamedBy(
      id_hashes, ReadLocationRecords(*index_keystore_, list_id_,
                                     crypto::DeriveKeystoreKeys(id_hashes, location_key_)));
}

engine::EncryptedTokens Client::TokensNamedBy(const std::vector<uint64_t>& id_hashes,
                                              const std::vector<std::vector<uint8_t>>& records) {
  if (id_hashes.empty()) return {};
  GetSaltsAndSeeds();
  std::vector<uint64_t> versions;
  std::vector<uint32_t> centroids;
  std::vector<uint32_t> positions;
  for (const Location& place : engine::OpenLocations(records, id_hashes, location_key_)) {
    if (!place.live() || place.centroid >= salts_and_seeds_.size()) continue;
    versions.push_back(place.version);
    centroids.push_back(place.centroid);
    positions.push_back(place.position);
  }
  if (versions.empty()) return {};
  return engine::cpu::IngestCentroids(centroids, versions, salts_and_seeds_, tree_depth_,
                                      positions);
}

void Client::StoreLocations(const std::vector<uint64_t>& id_hashes,
                            const std::vector<uint32_t>& centroid_ids,
                            const std::vector<uint32_t>& positions,
                            const std::vector<uint64_t>& versions) {
  if (id_hashes.empty()) return;
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<std::vector<uint8_t>> records =
      engine::SealLocations(centroid_ids, positions, versions, location_key_);
  // In the slices of the other ingest writes, bounding each batch.
  engine::ForEachSlice(keys.size(), [&](const engine::Slice& slice) {
    index_keystore_->BatchPushVariable(list_id_, engine::Part(keys, slice),
                                       engine::Part(records, slice));
  });
}

std::vector<uint64_t> Client::MoveLocations(const std::vector<uint64_t>& id_hashes,
                                            const std::vector<uint32_t>& centroid_ids,
                                            const std::vector<uint32_t>& positions,
                                            const std::vector<uint64_t>& versions,
                                            const engine::EncryptedTokens& tokens) {
  std::vector<uint64_t> replaced;
  engine::ForEachSlice(id_hashes.size(), [&](const engine::Slice& slice) {
    LocationMove move;
    const std::vector<uint64_t> part = engine::Part(versions, slice);
    MoveSliceLocations(engine::Part(id_hashes, slice), engine::Part(centroid_ids, slice),
                       engine::Part(positions, slice), part,
                       {engine::Part(tokens.keys, slice), engine::Part(tokens.values, slice)},
                       move);
    const std::unordered_set<uint64_t> ours(part.begin(), part.end());
    const std::vector<Location> places =
        engine::OpenLocations(move.replaced, move.id_hashes, location_key_);
    for (const Location& place : places) {
      if (place.live() && ours.count(place.version) == 0) replaced.push_back(place.version);
    }
  });
  return replaced;
}

void Client::MoveSliceLocations(const std::vector<uint64_t>& id_hashes,
                                const std::vector<uint32_t>& centroid_ids,
                                const std::vector<uint32_t>& positions,
                                const std::vector<uint64_t>& versions,
                                const engine::EncryptedTokens& tokens, LocationMove& move,
                                const std::vector<std::vector<uint8_t>>* read_before,
                                std::vector<size_t>* superseded) {
  if (id_hashes.empty()) return;
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<std::vector<uint8_t>> records =
      engine::SealLocations(centroid_ids, positions, versions, location_key_);
  std::vector<size_t> twice;  // earlier places of an id given twice
  std::vector<size_t> pending = LastPlaces(keys, twice);
  std::vector<std::vector<uint8_t>> expected =
      read_before ? engine::Pick(*read_before, pending)
                  : ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(keys, pending));
  // Known before the first compare-and-set: an undo finds what it stored.
  move = {id_hashes, keys, records, std::vector<std::vector<uint8_t>>(keys.size()),
          std::vector<uint8_t>(keys.size(), 0)};
  for (size_t j = 0; j < pending.size(); ++j) move.replaced[pending[j]] = expected[j];
  std::vector<size_t> moved;
  std::vector<std::vector<uint8_t>> replaced;
  for (size_t round = 0; !pending.empty(); ++round) {
    ThrowAfterMoveRounds(round, kMoveRounds);
    // A record is replaced only while it still holds what was read: of two
    // clients that read one record, one replaces it and the other learns.
    const std::vector<bool> stored = index_keystore_->CompareAndSetItems(
        list_id_, engine::Pick(keys, pending), expected, engine::Pick(records, pending));
    engine::CheckRowCount(stored.size(), pending.size());
    std::vector<size_t> refused;
    for (size_t j = 0; j < pending.size(); ++j) {
      if (!stored[j]) {
        refused.push_back(pending[j]);
        continue;
      }
      move.placed[pending[j]] = 1;
      if (!expected[j].empty()) {
        moved.push_back(pending[j]);
        replaced.push_back(std::move(expected[j]));
      }
    }
    pending.clear();
    expected.clear();
    if (refused.empty()) break;
    // Another client's write or delete stored its record after the read, or
    // an undo took one back. This write replaces whatever is there now: it
    // is the later one. Stepping aside instead would leave the item to a
    // write that may still be taken back, and lose this one, which returns.
    std::vector<std::vector<uint8_t>> now =
        ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(keys, refused));
    // Readers catching up reread the version it replaces now.
    for (const Location& place :
         engine::OpenLocations(now, engine::Pick(id_hashes, refused), location_key_)) {
      if (place.live()) tracker_->LogItems({place.version});
    }
    for (size_t j = 0; j < refused.size(); ++j) {
      move.replaced[refused[j]] = now[j];
      pending.push_back(refused[j]);
      expected.push_back(std::move(now[j]));
    }
  }
  if (superseded != nullptr) *superseded = twice;
  DeleteTokens({engine::Pick(tokens.keys, twice), engine::Pick(tokens.values, twice)});
  // Only this client saw the records it replaced: their tokens go.
  DeleteTokens(TokensNamedBy(engine::Pick(id_hashes, moved), replaced));
}

engine::EncryptedTokens Client::TokensNamedByNone(const std::vector<uint64_t>& id_hashes,
                                                  const engine::EncryptedTokens& tokens) {
  return NotNamedBy(tokens, FindCurrentTokens(id_hashes));
}

std::vector<size_t> Client::UndoLocationMove(const LocationMove& move, bool lists_replaced) {
  if (move.keys.empty()) return {};
  const std::vector<std::vector<uint8_t>> now =
      ReadLocationRecords(*index_keystore_, list_id_, move.keys);
  std::vector<size_t> back;    // put back what it replaced
  std::vector<size_t> absent;  // replaced none
  // Stored, and replaced since by another client's record. A record gone
  // (the index deleted, the item dropped by a training) took nothing over.
  std::vector<size_t> moved_on;
  for (size_t i = 0; i < move.keys.size(); ++i) {
    if (now[i] != move.ours[i]) {
      if (move.placed[i] != 0 && !now[i].empty()) moved_on.push_back(i);
      continue;
    }
    (move.replaced[i].empty() ? absent : back).push_back(i);
  }
  std::vector<std::vector<uint8_t>> earlier_records = move.replaced;
  RemoveRecordsOfUnplaced(move, absent, lists_replaced, back, earlier_records);
  if (back.empty()) {
    std::sort(moved_on.begin(), moved_on.end());
    return moved_on;
  }
  // The earlier token first, as the record to put back names it (deleted
  // by the move, or still there: storing it again changes nothing): an
  // undo that fails after it leaves this write's record, whole, and one
  // that fails after the record never a record without its token.
  const engine::EncryptedTokens earlier =
      TokensNamedBy(engine::Pick(move.id_hashes, back), engine::Pick(earlier_records, back));
  tracker_->LogIndexKeys(earlier.keys);
  UpdateIndexBackingStore(earlier);
  const std::vector<bool> restored =
      index_keystore_->CompareAndSetItems(list_id_, engine::Pick(move.keys, back),
                                          engine::Pick(move.ours, back),
                                          engine::Pick(earlier_records, back));
  engine::CheckRowCount(restored.size(), back.size());
  std::vector<size_t> changed;  // since the read above
  for (size_t j = 0; j < back.size(); ++j) {
    if (!restored[j]) changed.push_back(back[j]);
  }
  if (!changed.empty()) {
    const std::vector<uint64_t> hashes = engine::Pick(move.id_hashes, changed);
    const std::vector<std::vector<uint8_t>> later =
        ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(move.keys, changed));
    for (size_t j = 0; j < changed.size(); ++j) {
      if (!later[j].empty()) moved_on.push_back(changed[j]);
    }
    // Not put back: the earlier token goes again, unless the record there
    // now names it.
    DeleteTokens(NotNamedBy(TokensNamedBy(hashes, engine::Pick(earlier_records, changed)),
                            TokensNamedBy(hashes, later)));
  }
  std::sort(moved_on.begin(), moved_on.end());
  return moved_on;
}

void Client::RemoveRecordsOfUnplaced(const LocationMove& move, const std::vector<size_t>& absent,
                                     bool lists_replaced, std::vector<size_t>& back,
                                     std::vector<std::vector<uint8_t>>& earlier_records) {
  if (absent.empty()) return;
  if (lists_replaced || tracker_->taking_back_from_deleted()) {
    // Lists nobody reads or writes again (replaced by a training, or of a
    // deleted index): a collection that has passed them, or the deletion,
    // never looks again, so nothing of the write may stay there.
    index_keystore_->BatchDeleteItems(list_id_, engine::Pick(move.keys, absent));
    return;
  }
  // An item stored before location records (its VECTORS row under h) reads
  // as that row again once its record is gone.
  const nivora::Array2D<unsigned char> rows =
      vectors_keystore_->BatchGetItemsImpl(list_id_, engine::Pick(move.id_hashes, absent));
  engine::CheckRowCount(rows.rows, absent.size());
  const bool rows_held = rows.cols >= crypto::kRecordOverhead;
  std::vector<uint64_t> unplaced;
  std::vector<size_t> fresh;
  for (size_t j = 0; j < absent.size(); ++j) {
    if (rows_held && !crypto::IsAbsentRecord(rows.row(j))) {
      unplaced.push_back(move.keys[absent[j]]);
    } else {
      fresh.push_back(absent[j]);
    }
  }
  if (!unplaced.empty()) index_keystore_->BatchDeleteItems(list_id_, unplaced);
  // A new item's record is marked removed instead, by compare-and-set: the
  // stores delete by no compare, and a write of the item may store its
  // record after the read above.
  const std::vector<std::vector<uint8_t>> marks =
      engine::SealRemovedLocations(fresh.size(), location_key_);
  for (size_t j = 0; j < fresh.size(); ++j) earlier_records[fresh[j]] = marks[j];
  back.insert(back.end(), fresh.begin(), fresh.end());
  std::sort(back.begin(), back.end());
}

void Client::DeleteTokens(const engine::EncryptedTokens& tokens) {
  if (tokens.keys.empty()) return;
  // From the store itself: a token another process wrote may not have
  // reached this process's RAM cache yet, and would be left behind.
  const nivora::Array2D<unsigned char> stored =
      index_keystore_->BatchGetItemsImpl(list_id_, tokens.keys);
  engine::CheckRowCount(stored.rows, tokens.keys.size());
  if (stored.cols != engine::kIndexValueSize) return;  // not token entries: touch nothing
  std::vector<uint64_t> doomed;
  for (size_t i = 0; i < tokens.keys.size(); ++i) {
    if (nivora::LoadLittleEndian<uint64_t>(stored.row(i)) == tokens.values[i]) {
      doomed.push_back(tokens.keys[i]);
    }
  }
  tracker_->LogIndexKeys(doomed);
  if (!doomed.empty()) index_keystore_->BatchDeleteItems(list_id_, doomed);
}

void Client::RemoveItemRecords(const std::vector<uint64_t>& id_hashes) {
  std::vector<size_t> twice;
  const std::vector<uint64_t> location_keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<size_t> items = LastPlaces(location_keys, twice);
  const std::vector<uint64_t> hashes = engine::Pick(id_hashes, items);
  const std::vector<uint64_t> keys = engine::Pick(location_keys, items);
  // What each item is now, from the stores themselves: its location record,
  // and for an item without one (written before location records, or never)
  // its VECTORS row under h.
  const std::vector<std::vector<uint8_t>> read =
      ReadLocationRecords(*index_keystore_, list_id_, keys);
  const std::vector<Location> places = engine::OpenLocations(read, hashes, location_key_);
  // A record marked removed is marked again: the mark may be another
  // delete's that is still to be taken back, and this one returns.
  std::vector<size_t> stored, unplaced;
  for (size_t j = 0; j < places.size(); ++j) {
    if (places[j].state == Location::State::kAbsent) {
      unplaced.push_back(j);
    } else {
      stored.push_back(j);
    }
  }
  if (!unplaced.empty()) {
    const nivora::Array2D<unsigned char> rows =
        vectors_keystore_->BatchGetItemsImpl(list_id_, engine::Pick(hashes, unplaced));
    engine::CheckRowCount(rows.rows, unplaced.size());
    // Rows narrower than any record: the store knows no row width for these
    // lists (a training collected them since), so it holds no row there.
    const bool rows_held = rows.cols >= crypto::kRecordOverhead;
    for (size_t u = 0; u < unplaced.size() && rows_held; ++u) {
      if (!crypto::IsAbsentRecord(rows.row(u))) stored.push_back(unplaced[u]);
    }
  }
  if (stored.empty()) return;
  // A delete takes a version of the counter map too, handing out no
  // position: a cache that has not seen that version knows that a write it
  // was not told of may stand (CatchUpUnloggedWrites).
  std::vector<uint32_t> no_items;
  UpdateMap(no_items);
  std::vector<std::optional<uint64_t>> versions;
  for (size_t j : stored) {
    versions.push_back(engine::CurrentVersion(places[j], hashes[j]));
    if (versions.back()) tracker_->LogItems({*versions.back()});
  }
  tracker_->LogItems(engine::Pick(hashes, stored));
  MarkRemoved(engine::Pick(hashes, stored), engine::Pick(keys, stored), engine::Pick(read, stored),
              std::move(versions));
  nivora::internal::ReachTestPoint("item-rows-removed");
}

void Client::MarkRemoved(const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& keys,
                         std::vector<std::vector<uint8_t>> expected,
                         std::vector<std::optional<uint64_t>> versions) {
  std::vector<size_t> pending(hashes.size());
  std::iota(pending.begin(), pending.end(), size_t{0});
  std::vector<size_t> named;  // marked where the record named a version
  std::vector<std::vector<uint8_t>> replaced;
  for (size_t round = 0; !pending.empty(); ++round) {
    ThrowAfterMoveRounds(round, kMoveRounds);
    // The record marked removed first: from then on no reader takes the
    // item for stored, and what it named is left to this delete.
    const std::vector<std::vector<uint8_t>> marks =
        engine::SealRemovedLocations(pending.size(), location_key_);
    const std::vector<bool> marked = index_keystore_->CompareAndSetItems(
        list_id_, engine::Pick(keys, pending), engine::Pick(expected, pending), marks);
    engine::CheckRowCount(marked.size(), pending.size());
    std::vector<size_t> refused;
    for (size_t j = 0; j < pending.size(); ++j) {
      const size_t i = pending[j];
      if (!marked[j]) {
        refused.push_back(i);
        continue;
      }
      // Kept so that a delete that cannot be logged puts the item back.
      removal_.id_hashes.push_back(hashes[i]);
      removal_.keys.push_back(keys[i]);
      removal_.ours.push_back(marks[j]);
      removal_.replaced.push_back(expected[i]);
      removal_.placed.push_back(1);
      if (versions[i]) {
        named.push_back(i);
        replaced.push_back(expected[i]);
      }
    }
    pending.clear();
    if (refused.empty()) break;
    // Another client stored or removed the record after the read: this
    // delete is the later one, and marks what is there now (stepping aside
    // would leave the item to a write that may still be taken back).
    const std::vector<std::vector<uint8_t>> now =
        ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(keys, refused));
    const std::vector<Location> places =
        engine::OpenLocations(now, engine::Pick(hashes, refused), location_key_);
    for (size_t j = 0; j < refused.size(); ++j) {
      const size_t i = refused[j];
      // Gone: a training dropped the item (or the index went), or the undo
      // of a write of an item stored before location records removed it.
      if (now[j].empty()) continue;
      expected[i] = now[j];
      versions[i].reset();
      if (places[j].live()) {
        versions[i] = places[j].version;
        tracker_->LogItems({places[j].version});
      }
      pending.push_back(i);
    }
  }
  // What the records named goes once the delete is logged: until then a
  // client whose caches are not told of it yet still reads the item whole.
  const std::vector<uint64_t> removed_hashes = engine::Pick(hashes, named);
  const engine::EncryptedTokens tokens = TokensNamedBy(removed_hashes, replaced);
  tracker_->LogIndexKeys(tokens.keys);
  std::vector<uint64_t> removed_versions;
  for (size_t i : named) removed_versions.push_back(*versions[i]);
  deleted_.Add(removed_hashes, removed_versions, tokens);
}

void Client::RemoveDeletedVersions(size_t carried) {
  try {
    // Those an earlier call marked removed (in lists a training has replaced
    // since, or in a delete that failed) stay while the lists read now name
    // them again.
    const auto& hashes = deleted_.id_hashes;
    const auto& named = deleted_.versions;
    std::vector<uint64_t> versions = NotCurrent({hashes.begin(), hashes.begin() + carried},
                                                {named.begin(), named.begin() + carried});
    versions.insert(versions.end(), named.begin() + carried, named.end());
    DeleteTokens(deleted_.tokens);
    RemoveVersions(versions);
    deleted_ = {};
  } catch (const std::exception& e) {
    // The delete stands; the next one tries again (what is left is named by
    // no record meanwhile).
    logger_->warning(std::string("Could not remove deleted item versions: ") + e.what());
  }
}

void Client::ForgetItems(const std::vector<uint64_t>& id_hashes) {
  if (id_hashes.empty()) return;
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<std::vector<uint8_t>> records =
      ReadLocationRecords(*index_keystore_, list_id_, keys);
  std::vector<uint64_t> rows = id_hashes;  // rows stored under h too
  for (const Location& place : engine::OpenLocations(records, id_hashes, location_key_)) {
    if (place.live()) rows.push_back(place.version);
  }
  DeleteTokens(TokensNamedBy(id_hashes, records));
  vectors_keystore_->BatchDeleteItems(list_id_, rows);
  index_keystore_->BatchDeleteItems(list_id_, keys);
}

}  // namespace nivora_encrypted_index
