// The fixed points of an encrypted index's stored layout and the keys of an
// item's records in the six stores.
//
// Every item is known to storage only by its id hash h = D64(K_vectors ||
// id), the key of its VECTORS row; its METADATA, ID and CONTENTS records are
// stored under D64(K || LE64(h)) with the sub-key of that store. Token
// entries (INDEX) are keyed by position tokens (position_tree.h); the
// counter map and the change stamp are versioned maps under fixed keys of the
// INDEX store;
// centroid metadata lives in the INDEX store under D64(K_centroid_metadata
// || field name), and the place of an item's current token (its location
// record, below) under D64(K_location || LE64(h)). The METADATA, ID and
// CONTENTS stores keep everything under the index id. The INDEX and VECTORS
// stores (the lists: tokens, location records, counter map, centroid
// metadata, payload rows) keep it under the list id of the current
// generation: the index id for generation 0, else the first 8 bytes of
// HMAC(index key, name || ".lists." || generation) read big-endian. The
// state of generation 0 is config item "<name>.nvs"; of generation g > 0,
// "<name>.nvs.<g>". Only the current generation's state item is kept (so
// a release that reads "<name>.nvs" alone finds a trained index missing);
// "<name>.nei" stays from creation to deletion and names the index to the
// listings.
#ifndef NIVORA_ENCRYPTED_INDEX_STORED_LAYOUT_H_
#define NIVORA_ENCRYPTED_INDEX_STORED_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encrypted_index/cryptography/secret.h"

namespace nivora_encrypted_index::internal::encrypted_index {

// The counter map's map item and version item in the INDEX store.
inline constexpr uint64_t kCounterMapKey = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr uint64_t kCounterMapVersionKey = 42;
// The change stamp's map item and version item in the INDEX store
// (change_stamp.h).
inline constexpr uint64_t kChangeStampKey = 0xFFFFFFFFFFFFFFFEULL;
inline constexpr uint64_t kChangeStampVersionKey = 43;
// Width of an INDEX store value: the masked id hash, little-endian.
inline constexpr size_t kIndexValueSize = 8;

// The generation record's map item and version item in the INDEX store,
// under the index id (beside the change stamp, which names the current
// generation): which generation a training is building and which ones
// trainings left to remove.
inline constexpr uint64_t kGenerationRecordKey = 0xFFFFFFFFFFFFFFFDULL;
inline constexpr uint64_t kGenerationVersionKey = 44;

// A location record's plaintext (location_record.h): the centroid (LE32)
// and position (LE32) of the item's current token, and the version key
// (LE64) its records are stored under. Records of kEarlierLocationSize (the
// centroid and position alone) name version key h. A delete leaves in its
// place a record of centroid kRemovedCentroid, which names no token and no
// version: a writer that read the record before the delete then finds it
// changed. The lists of the next training hold no such records.
inline constexpr size_t kLocationSize = 16;
inline constexpr size_t kEarlierLocationSize = 8;
inline constexpr uint32_t kRemovedCentroid = 0xFFFFFFFFu;

// Suffixes of the two config items of an index.
inline constexpr const char* kEngineConfigSuffix = ".nei";
inline constexpr const char* kIndexStateSuffix = ".nvs";

// The keys of the records of item versions in every store that holds
// them: version key v is the VECTORS key, and the METADATA, ID and CONTENTS
// records are under D64(K || LE64(v)).
struct ItemKeys {
  std::vector<uint64_t> versions;       // VECTORS keys
  std::vector<uint64_t> metadata_keys;  // METADATA keys
  std::vector<uint64_t> id_keys;        // ID keys
  std::vector<uint64_t> contents_keys;  // CONTENTS keys
};

// A config item or the counter map is one record that exists once written,
// so a zero head there (which fixed-size decryption skips as an absent
// item) is a forged or damaged value, not a missing one. Throws
// std::runtime_error "Decryption failed for <n> items" for the n records
// of at least 28 bytes whose first 16 bytes are zero; shorter records are
// left to decryption's size check.
void RequirePresentRecords(const uint8_t* data, size_t rows, size_t record_size);

// The keys of the records of each version, in order.
ItemKeys DeriveItemKeys(const std::vector<uint64_t>& versions,
                        const cryptography::Key& metadata_key, const cryptography::Key& id_key,
                        const cryptography::Key& contents_key);

// Version keys. Each write of an item stores its records under a version
// key of its own, so that a write never touches the records another write
// (or the version readers see) stands on: the high 32 bits of the item's
// id hash h and 32 random bits. Items written before version keys have
// version key h, which a new key never equals. A key drawn is only a
// candidate: the write claims it (Client::ClaimVersions) before it stores
// anything under it, and steps to another where the key is taken.
inline constexpr uint64_t kVersionHighBits = 0xFFFFFFFF00000000ULL;
// One new version key per id hash, none equal to current[i] (the version
// the item has now; any value when it has none), to h, or to another key
// of the batch.
std::vector<uint64_t> NewVersionKeys(const std::vector<uint64_t>& id_hashes,
                                     const std::vector<uint64_t>& current);
// Moves versions[i], for each i in `which`, to the next key of its item's
// 2^32 that is neither h, avoid[i] nor any other key of `versions`.
void StepVersionKeys(std::vector<uint64_t>& versions, const std::vector<uint64_t>& id_hashes,
                     const std::vector<uint64_t>& avoid, const std::vector<size_t>& which);
// Whether `version` can be a version key of the item of `id_hash`: a record
// read under it whose id hashes elsewhere is not that item's.
inline bool IsVersionOf(uint64_t version, uint64_t id_hash) {
  return ((version ^ id_hash) >> 32) == 0;
}

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_STORED_LAYOUT_H_
