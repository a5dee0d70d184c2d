// WrittenMaps: the versioned maps (counter map, centroid summaries) that one
// change of an engine client stored where no map was, so that the change can
// take them back when it meets a deleted index or replaced lists. A map
// stored on top of another holds that one's counts or values too and is
// never taken back (callers note only first maps). An index created anew
// under the same name and key keeps its maps under the same keys: a map is
// taken back only while the store still holds the very record this change
// stored (known by the first bytes of its random IV), never one another
// write stored on top of it.
//
// Thread safety: none; it belongs to the one change being written.
#ifndef NIVORA_ENCRYPTED_INDEX_WRITTEN_MAPS_H_
#define NIVORA_ENCRYPTED_INDEX_WRITTEN_MAPS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "backing_store/keystore.h"

namespace nivora_encrypted_index::internal::encrypted_index {

class WrittenMaps {
 public:
  // Bytes of a record that tell it apart: the start of its IV.
  static constexpr size_t kMarkSize = 8;

  void Clear() { maps_.clear(); }

  // Notes that `record` was stored as the map under map_key of `index` in
  // `store`, its version under version_key. A record shorter than
  // kMarkSize is not noted.
  void Note(backing_store::Keystore* store, uint64_t index, uint64_t map_key,
            uint64_t version_key, const std::vector<uint8_t>& record);

  // Which maps Remove takes back: those of `index` in `store`.
  using Selection = std::function<bool(const backing_store::Keystore* store, uint64_t index)>;
  // Removes each noted map (of the selection; all without one), map and
  // version, that its store still holds as noted, read from the store
  // itself. Store failures pass on.
  void Remove(const Selection& which = nullptr) const;

 private:
  struct Map {
    backing_store::Keystore* store = nullptr;
    uint64_t index = 0;
    uint64_t map_key = 0;
    uint64_t version_key = 0;
    std::vector<uint8_t> mark;
  };
  std::vector<Map> maps_;
};

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_WRITTEN_MAPS_H_
