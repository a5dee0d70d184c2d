/*
 * Notes, per written map, its store, index, keys and first kMarkSize record bytes; Remove later
 * reads each map back and batch-deletes map and version only when the stored record still begins
 * with those bytes, so Note must precede Remove.
 */
#include "encrypted_index/written_maps.h"

#include <algorithm>

namespace nivora_encrypted_index::internal::encrypted_index {

void WrittenMaps::Note(backing_store::Keystore* store, uint64_t index, uint64_t map_key,
                       uint64_t version_key, const std::vector<uint8_t>& record) {
  if (record.size() < kMarkSize) return;
  maps_.push_back({store, index, map_key, version_key,
                   std::vector<uint8_t>(record.begin(), record.begin() + kMarkSize)});
}

void WrittenMaps::Remove(const Selection& which) const {
  for (const Map& map : maps_) {
    if (which && !which(map.store, map.index)) continue;
    const backing_store::VersionedMap stored =
        map.store->GetMapImpl(map.index, map.map_key, map.version_key);
    const size_t size = stored.map.size();
    // The size check comes first so std::equal never reads past a shorter stored record.
    if (size < kMarkSize || !std::equal(map.mark.begin(), map.mark.end(), stored.map.data)) {
      continue;  // gone, or another write's record by now
    }
    map.store->BatchDeleteItems(map.index, {map.map_key, map.version_key});
  }
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
