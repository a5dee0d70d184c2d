// Location records: where an item's current token is and which version its
// records are, in one sealed record per item under D64(K_location ||
// LE64(h)) in the INDEX store (stored_layout.h gives the layout). The
// record is the item's commit point: a write makes its version current by
// one compare-and-set of it (client.h, ReplaceItems), and every reader
// takes the item's version from it (get) or checks against it (a query's
// results), so an item is always the one version its record names.
#ifndef NIVORA_ENCRYPTED_INDEX_LOCATION_RECORD_H_
#define NIVORA_ENCRYPTED_INDEX_LOCATION_RECORD_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "encrypted_index/cryptography/secret.h"

namespace nivora_encrypted_index::internal::encrypted_index {

// What a location record says of its item.
struct Location {
  enum class State {
    kAbsent,   // no record (or a malformed one): never stored, or stored
               // before location records, under version key h
    kLive,     // the item's token and version
    kRemoved,  // deleted
  };
  State state = State::kAbsent;
  uint32_t centroid = 0;
  uint32_t position = 0;
  uint64_t version = 0;  // the version key of its records (kLive only)

  bool live() const { return state == State::kLive; }
};

// Opens sealed records (one per id hash, empty when absent); a record of
// the earlier form names version key id_hashes[i].
std::vector<Location> OpenLocations(const std::vector<std::vector<uint8_t>>& records,
                                    const std::vector<uint64_t>& id_hashes,
                                    const cryptography::Key& key);

// The version key an item's records are under, as its location says: its
// version when live, h when it has no record (an item stored before
// location records: reading finds nothing when there is none), nothing
// when it was deleted.
std::optional<uint64_t> CurrentVersion(const Location& location, uint64_t id_hash);

// Sealed records of items at centroids[i], positions[i], of versions[i].
std::vector<std::vector<uint8_t>> SealLocations(const std::vector<uint32_t>& centroids,
                                                const std::vector<uint32_t>& positions,
                                                const std::vector<uint64_t>& versions,
                                                const cryptography::Key& key);
// Sealed records of n removed items.
std::vector<std::vector<uint8_t>> SealRemovedLocations(size_t n, const cryptography::Key& key);

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_LOCATION_RECORD_H_
