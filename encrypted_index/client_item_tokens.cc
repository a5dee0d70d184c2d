// Location records and the removal of superseded tokens.
//
// The INDEX store only ever gains tokens, and every token of an id leads to
// the id's current records: without these steps an item upserted again into
// another list (or deleted and upserted again) would still be found in the
// list it left, ranked there. Each ingest therefore records where the
// item's token is (D64(K_location || LE64(h)) in the INDEX store, so a
// rebuild, which empties that store, drops the records with the tokens),
// and replacing or removing the item deletes that token. A token is deleted
// only while it still holds the item's masked hash, so a stale record can
// never take another item's token.
#include <algorithm>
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

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

// Decrypted or to-be-encrypted location records; wiped when the scope ends.
struct Locations {
  std::vector<std::vector<uint8_t>> plain;
  ~Locations() {
    for (auto& record : plain) crypto::Cleanse(record);
  }
};

// Where a location record puts its item.
struct Location {
  bool present = false;  // false for an absent or malformed record
  uint32_t centroid = 0;
  uint32_t position = 0;
};

// Where the sealed location records (one per item, empty when absent) put
// their items.
std::vector<Location> OpenLocations(const std::vector<std::vector<uint8_t>>& records,
                                    const crypto::Key& key) {
  Locations locations;
  locations.plain = crypto::DecryptItemsVariable(records, key);
  std::vector<Location> out(records.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::vector<uint8_t>& plain = locations.plain[i];
    if (plain.size() != engine::kLocationSize) continue;
    out[i] = {true, nivora::LoadLittleEndian<uint32_t>(plain.data()),
              nivora::LoadLittleEndian<uint32_t>(plain.data() + 4)};
  }
  return out;
}

// The location records under `keys`, read from the store itself: another
// client may have written them since a RAM cache was filled.
std::vector<std::vector<uint8_t>> ReadLocationRecords(Keystore& store, uint64_t list_id,
                                                      const std::vector<uint64_t>& keys) {
  std::vector<std::vector<uint8_t>> records = store.BatchGetVariableImpl(list_id, keys);
  engine::CheckRowCount(records.size(), keys.size());
  return records;
}

// The sealed location records of items at centroid_ids[i], positions[i].
std::vector<std::vector<uint8_t>> SealLocations(const std::vector<uint32_t>& centroid_ids,
                                                const std::vector<uint32_t>& positions,
                                                const crypto::Key& key) {
  Locations locations;
  locations.plain.assign(centroid_ids.size(), std::vector<uint8_t>(engine::kLocationSize));
  for (size_t i = 0; i < centroid_ids.size(); ++i) {
    nivora::StoreLittleEndian<uint32_t>(centroid_ids[i], locations.plain[i].data());
    nivora::StoreLittleEndian<uint32_t>(positions[i], locations.plain[i].data() + 4);
  }
  return crypto::EncryptItemsVariable(locations.plain, key);
}

// Sealed location records of removed items, one per item.
std::vector<std::vector<uint8_t>> SealRemovedLocations(size_t n, const crypto::Key& key) {
  return SealLocations(std::vector<uint32_t>(n, engine::kRemovedCentroid),
                       std::vector<uint32_t>(n, 0xFFFFFFFFu), key);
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
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> centroids;
  std::vector<uint32_t> positions;
  const std::vector<Location> locations = OpenLocations(records, location_key_);
  for (size_t i = 0; i < locations.size(); ++i) {
    if (!locations[i].present || locations[i].centroid >= salts_and_seeds_.size()) continue;
    hashes.push_back(id_hashes[i]);
    centroids.push_back(locations[i].centroid);
    positions.push_back(locations[i].position);
  }
  if (hashes.empty()) return {};
  return engine::cpu::IngestCentroids(centroids, hashes, salts_and_seeds_, tree_depth_, positions);
}

void Client::StoreLocations(const std::vector<uint64_t>& id_hashes,
                            const std::vector<uint32_t>& centroid_ids,
                            const std::vector<uint32_t>& positions) {
  if (id_hashes.empty()) return;
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<std::vector<uint8_t>> records =
      SealLocations(centroid_ids, positions, location_key_);
  // In the slices of the other ingest writes, bounding each batch.
  engine::ForEachSlice(keys.size(), [&](const engine::Slice& slice) {
    index_keystore_->BatchPushVariable(list_id_, engine::Part(keys, slice),
                                       engine::Part(records, slice));
  });
}

void Client::MoveLocations(const std::vector<uint64_t>& id_hashes,
                           const std::vector<uint32_t>& centroid_ids,
                           const std::vector<uint32_t>& positions,
                           const engine::EncryptedTokens& tokens) {
  engine::ForEachSlice(id_hashes.size(), [&](const engine::Slice& slice) {
    LocationMove move;
    MoveSliceLocations(engine::Part(id_hashes, slice), engine::Part(centroid_ids, slice),
                       engine::Part(positions, slice),
                       {engine::Part(tokens.keys, slice), engine::Part(tokens.values, slice)},
                       move);
  });
}

void Client::MoveSliceLocations(const std::vector<uint64_t>& id_hashes,
                                const std::vector<uint32_t>& centroid_ids,
                                const std::vector<uint32_t>& positions,
                                const engine::EncryptedTokens& tokens, LocationMove& move,
                                const std::vector<std::vector<uint8_t>>* read_before,
                                std::vector<size_t>* unsettled) {
  if (id_hashes.empty()) return;
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  const std::vector<std::vector<uint8_t>> records =
      SealLocations(centroid_ids, positions, location_key_);
  std::vector<size_t> overtaken;
  std::vector<size_t> pending = LastPlaces(keys, overtaken);
  std::vector<std::vector<uint8_t>> expected =
      read_before ? engine::Pick(*read_before, pending)
                  : ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(keys, pending));
  // Known before the first compare-and-set: an undo finds what it stored.
  move = {id_hashes, keys, records, std::vector<std::vector<uint8_t>>(keys.size())};
  for (size_t j = 0; j < pending.size(); ++j) move.replaced[pending[j]] = expected[j];
  std::vector<size_t> moved;
  std::vector<std::vector<uint8_t>> replaced;
  while (!pending.empty()) {
    // A record is replaced only while it still holds what was read: of two
    // clients that read one record, one replaces it and the other learns.
    const std::vector<bool> stored = index_keystore_->CompareAndSetItems(
        list_id_, engine::Pick(keys, pending), expected, engine::Pick(records, pending));
    engine::CheckRowCount(stored.size(), pending.size());
    std::vector<size_t> refused;
    for (size_t j = 0; j < pending.size(); ++j) {
      if (!stored[j]) {
        refused.push_back(pending[j]);
      } else if (!expected[j].empty()) {
        moved.push_back(pending[j]);
        replaced.push_back(std::move(expected[j]));
      }
    }
    pending.clear();
    expected.clear();
    if (refused.empty()) break;
    if (unsettled != nullptr) {
      // The caller writes these items again, over what the other client
      // wrote, and moves their records from what is stored then.
      unsettled->insert(unsettled->end(), refused.begin(), refused.end());
      break;
    }
    const std::vector<std::vector<uint8_t>> now =
        ReadLocationRecords(*index_keystore_, list_id_, engine::Pick(keys, refused));
    for (size_t j = 0; j < refused.size(); ++j) {
      if (now[j].empty()) {
        // Removed meanwhile (a delete, or an undo): this write came later.
        pending.push_back(refused[j]);
        expected.emplace_back();
        move.replaced[refused[j]].clear();
      } else {
        // Another client's upsert stored its record after the read: its
        // token stands, and it removes the one that the record read named.
        overtaken.push_back(refused[j]);
      }
    }
  }
  DeleteTokens({engine::Pick(tokens.keys, overtaken), engine::Pick(tokens.values, overtaken)});
  // Only this client saw the records it replaced: their tokens go.
  DeleteTokens(TokensNamedBy(engine::Pick(id_hashes, moved), replaced));
}

engine::EncryptedTokens Client::TokensNamedByNone(const std::vector<uint64_t>& id_hashes,
                                                  const engine::EncryptedTokens& tokens) {
  const engine::EncryptedTokens named = FindCurrentTokens(id_hashes);
  const std::unordered_set<uint64_t> standing(named.keys.begin(), named.keys.end());
  engine::EncryptedTokens unnamed;
  for (size_t i = 0; i < tokens.keys.size(); ++i) {
    if (standing.count(tokens.keys[i]) != 0) continue;
    unnamed.keys.push_back(tokens.keys[i]);
    unnamed.values.push_back(tokens.values[i]);
  }
  return unnamed;
}

void Client::UndoLocationMove(const LocationMove& move) {
  if (move.keys.empty()) return;
  const std::vector<std::vector<uint8_t>> now =
      ReadLocationRecords(*index_keystore_, list_id_, move.keys);
  std::vector<size_t> back;     // replaced a record: put it back
  std::vector<uint64_t> absent;  // replaced none: removed
  for (size_t i = 0; i < move.keys.size(); ++i) {
    if (now[i] != move.ours[i]) continue;  // never stored, or moved on by another client
    if (move.replaced[i].empty()) {
      absent.push_back(move.keys[i]);
    } else {
      back.push_back(i);
    }
  }
  if (!absent.empty()) index_keystore_->BatchDeleteItems(list_id_, absent);
  if (back.empty()) return;
  const std::vector<bool> restored =
      index_keystore_->CompareAndSetItems(list_id_, engine::Pick(move.keys, back),
                                          engine::Pick(move.ours, back),
                                          engine::Pick(move.replaced, back));
  engine::CheckRowCount(restored.size(), back.size());
  std::vector<size_t> named;
  for (size_t j = 0; j < back.size(); ++j) {
    if (restored[j]) named.push_back(back[j]);
  }
  // The earlier token again, as the record put back names it (deleted by
  // the move, or still there: storing it again changes nothing).
  const engine::EncryptedTokens earlier =
      TokensNamedBy(engine::Pick(move.id_hashes, named), engine::Pick(move.replaced, named));
  tracker_->LogIndexKeys(earlier.keys);
  UpdateIndexBackingStore(earlier);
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

void Client::RemoveItemRecords(const engine::ItemKeys& keys) {
  std::vector<size_t> twice;
  const std::vector<uint64_t> location_keys =
      crypto::DeriveKeystoreKeys(keys.id_hashes, location_key_);
  std::vector<size_t> pending = LastPlaces(location_keys, twice);
  for (size_t round = 0; !pending.empty(); ++round) {
    if (round == kSettleRounds) {
      throw std::runtime_error("Failed to remove items that other clients kept writing, in " +
                               std::to_string(kSettleRounds) + " retries.");
    }
    // What each item is now, from the stores themselves: its location
    // record, and for an item without a live one (written before location
    // records, or by a write under way) its VECTORS row. An item with
    // neither is not stored, or another client's write of it has not begun
    // its records: nothing to do.
    std::vector<std::vector<uint8_t>> read = ReadLocationRecords(
        *index_keystore_, list_id_, engine::Pick(location_keys, pending));
    const std::vector<Location> places = OpenLocations(read, location_key_);
    std::vector<size_t> stored, unplaced;  // of pending
    for (size_t j = 0; j < pending.size(); ++j) {
      const bool live = places[j].present && places[j].centroid != engine::kRemovedCentroid;
      (live ? stored : unplaced).push_back(j);
    }
    if (!unplaced.empty()) {
      const nivora::Array2D<unsigned char> rows = vectors_keystore_->BatchGetItemsImpl(
          list_id_, engine::Pick(keys.id_hashes, engine::Pick(pending, unplaced)));
      engine::CheckRowCount(rows.rows, unplaced.size());
      for (size_t u = 0; u < unplaced.size(); ++u) {
        if (rows.cols != 0 && !crypto::IsAbsentRecord(rows.row(u))) stored.push_back(unplaced[u]);
      }
    }
    const std::vector<size_t> at = engine::Pick(pending, stored);
    if (at.empty()) break;
    std::vector<std::vector<uint8_t>> expected = engine::Pick(read, stored);
    // The records first, then the token the record names, then the record
    // marked removed: a write of the item that read the record before is
    // refused there and writes the item again, whole, after this delete.
    vectors_keystore_->BatchDeleteItems(list_id_, engine::Pick(keys.id_hashes, at));
    nivora::internal::ReachTestPoint("item-rows-removed");
    metadata_keystore_->BatchDeleteItems(index_id_, engine::Pick(keys.metadata_keys, at));
    id_keystore_->BatchDeleteItems(index_id_, engine::Pick(keys.id_keys, at));
    contents_keystore_->BatchDeleteItems(index_id_, engine::Pick(keys.contents_keys, at));
    DeleteTokens(TokensNamedBy(engine::Pick(keys.id_hashes, at), expected));
    pending.clear();
    const std::vector<bool> marked = index_keystore_->CompareAndSetItems(
        list_id_, engine::Pick(location_keys, at), expected,
        SealRemovedLocations(at.size(), location_key_));
    engine::CheckRowCount(marked.size(), at.size());
    for (size_t j = 0; j < at.size(); ++j) {
      if (!marked[j]) pending.push_back(at[j]);  // written meanwhile: removed again
    }
  }
}

void Client::ForgetItems(const std::vector<uint64_t>& id_hashes) {
  if (id_hashes.empty()) return;
  DeleteTokens(FindCurrentTokens(id_hashes));
  index_keystore_->BatchDeleteItems(list_id_, crypto::DeriveKeystoreKeys(id_hashes, location_key_));
}

}  // namespace nivora_encrypted_index
