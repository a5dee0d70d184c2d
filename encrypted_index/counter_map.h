// CounterMap: the next free position of every centroid of one index's
// lists, stored as one encrypted versioned map in the INDEX store.
//
// Compare-and-set with the RAM cache:
// - The store's map is the counters' one truth. It changes only by
//   compare-and-set of its version (Store), and every stored record has a
//   fresh IV, so equal bytes mean one and the same store.
// - A writer (Update, Resize) reads the map from the store itself, never
//   from the RAM cache, adjusts it and stores it on the version it read; a
//   refusal (another writer came first) pauses 30 to 70 ms and starts again.
// - The RAM cache's copy is written only by an accepted store (written
//   through) and by CatchUpCache (and the cache layer's eager load), one
//   version at a time by compare-and-set: it never pairs an old map with a
//   version the store could still accept, and a copy from another history
//   (the index was deleted and counted up again) is dropped.
// - A reader (Load) may be served by the cache: its counters may be behind
//   the store's, fit for reading what is stored, not for handing positions
//   out. A Store on top of such a load stores only when the store still
//   holds that very record.
//
// Ownership: borrows the INDEX keystore, the index key and the logger,
// which must outlive it. Thread safety: none of its own (it belongs to one
// engine Client). Failures are exceptions; keystore exceptions pass through.
#ifndef NIVORA_ENCRYPTED_INDEX_COUNTER_MAP_H_
#define NIVORA_ENCRYPTED_INDEX_COUNTER_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backing_store/keystore.h"
#include "core/logger.h"
#include "encrypted_index/cryptography/secret.h"

namespace nivora_encrypted_index {

class CounterMap {
 public:
  // How often Update and Resize try a refused store.
  static constexpr int kRetries = 100;

  // Borrows the INDEX keystore, the index key and the logger. Holds no
  // counters until told its list and vocabulary (Use, then Zero or Load).
  CounterMap(internal::backing_store::Keystore* store, const internal::cryptography::Key* key,
             nivora::Logger* logger);

  // The list (the index argument of the INDEX calls) and the number of
  // centroids the counters belong to. Changes nothing in memory.
  void Use(uint64_t list_id, size_t vocab_size);
  // vocab_size zeros in memory; the version and record last loaded stay.
  void Zero();
  // vocab_size zeros at version 0, as for lists never loaded.
  void Forget();

  // The counters in memory.
  const std::vector<uint32_t>& counters() const { return counters_; }
  // The map of the list as `store` (the INDEX store or its RAM cache) holds it.
  internal::backing_store::VersionedMap Read(internal::backing_store::Keystore& store) const;

  // Replaces the counters and their version by the stored map (from the
  // RAM cache when the list is loaded there and it holds the map). No
  // stored map gives vocab_size zeros at version 0 and a WARNING.
  void Load();
  // Whether the map, read again where Load would read it (the RAM cache's
  // copy, or the store's), is at another version than the one last loaded.
  bool MovedOn() const;
  // One compare-and-set of the counters against the version last loaded;
  // true when stored. Zeroes the counters in memory whatever the outcome.
  // After a load served by the RAM cache it stores only when the store
  // still holds that very map (not merely one of the same version), else
  // returns false. An empty map throws std::invalid_argument "Data size
  // must be a multiple of the number of columns".
  bool Store();
  // Hands out one position per entry of centroid_ids (its centroid), in
  // input order, by load / assign / compare-and-set, a refused store retried
  // up to 100 times (std::runtime_error "Failed to update map in 100
  // retries."); a failed load or store is thrown at once with its cause.
  // Before anything is stored: an id at or past vocab_size or past the
  // loaded map throws std::out_of_range, a counter at 2^32 - 1 throws
  // std::overflow_error; neither is retried.
  std::vector<uint32_t> Update(const std::vector<uint32_t>& centroid_ids);
  // Stores the map at the vocabulary size n (Use) by compare-and-set: a
  // stored map of n counters is kept, else n zeros. Retries as Update
  // (std::runtime_error "Failed to resize vocabulary in 100 retries.").
  void Resize();

  // The record of the map this object stored last (empty before any), and
  // whether it was stored where no map was.
  const std::vector<uint8_t>& last_stored() const { return last_stored_; }
  // The store's counters that the last stored map counted on from.
  const std::vector<uint32_t>& counted_from() const { return counted_from_; }
  bool last_stored_first() const { return last_stored_first_; }

  // Installs a read map as the counters (vocab_size zeros for no map). A
  // map that does not decrypt throws std::runtime_error "The stored counter
  // map does not decrypt with this index key: ...".
  void Adopt(const internal::backing_store::VersionedMap& stored);
  // Brings the RAM cache's copy up to `stored` (as read from the store).
  // Best effort: failures are logged as WARNING, not thrown.
  void CatchUpCache(const internal::backing_store::VersionedMap& stored);

 private:
  // Load from the store itself, then CatchUpCache.
  void LoadFromStore();
  // Whether the store still holds, at the loaded version, the record that
  // Load took from the RAM cache.
  bool CachedIsTheStored();
  // Loads from the store, runs adjust on the counters, stores; retries a
  // refusal kRetries times, then throws std::runtime_error failure_message.
  // Failures of the load, adjust or the store are not retried.
  void CompareAndSet(const std::function<void()>& adjust, const std::string& failure_message);

  internal::backing_store::Keystore* store_;
  const internal::cryptography::Key* key_;
  nivora::Logger* logger_;
  uint64_t list_id_ = 0;
  size_t vocab_size_ = 0;
  std::vector<uint32_t> counters_;  // next free position per centroid
  uint64_t version_ = 0;            // of the map last loaded
  // The record of the map last loaded, when Load took it from the RAM
  // cache; Store then stores only if the store still holds that record.
  std::optional<std::vector<uint8_t>> cached_record_;
  std::vector<uint8_t> last_stored_;  // see last_stored()
  std::vector<uint32_t> counted_from_;  // see counted_from()
  bool last_stored_first_ = false;
  // The record and counters Adopt last decrypted: a read of the same bytes
  // (every query reads the map) reuses the counters instead of decrypting
  // them again.
  std::vector<uint8_t> adopted_record_;
  size_t adopted_rows_ = 0;
  std::vector<uint32_t> adopted_;
};

}  // namespace nivora_encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_COUNTER_MAP_H_
