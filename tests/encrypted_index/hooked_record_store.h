// An INDEX store that runs a hook once, right before the next compare-and-
// set of the change record (or of another map: hooked_map) reaches the
// store: the points of a write at which the tests let another client act.
// And a store that does so before its next batch push (HookedPushStore).
#ifndef NIVORA_TESTS_ENCRYPTED_INDEX_HOOKED_RECORD_STORE_H_
#define NIVORA_TESTS_ENCRYPTED_INDEX_HOOKED_RECORD_STORE_H_

#include <functional>
#include <utility>
#include <vector>

#include "backing_store/forwarding_keystore.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_test {

class HookedRecordStore : public ForwardingKeystore {
  static constexpr uint64_t kRecordKey =
      nivora_encrypted_index::internal::encrypted_index::kChangeStampKey;

 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_record_push;
  uint64_t hooked_map = kRecordKey;  // the map whose next push runs the hook
  // What each compare-and-set of the change record returned, in turn.
  std::vector<bool> record_pushes;

  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    if (map_key == hooked_map && before_next_record_push) {
      std::exchange(before_next_record_push, nullptr)();
    }
    const bool stored = ForwardingKeystore::CompareAndSetMapImpl(
        index, map_key, data, size, version_key, expected_version, expected_map);
    if (map_key == kRecordKey) record_pushes.push_back(stored);
    return stored;
  }
};

// A store that runs a hook once, right before its next batch of fixed-width
// rows (tokens, payload rows) reaches the store.
class HookedPushStore : public ForwardingKeystore {
 public:
  using ForwardingKeystore::ForwardingKeystore;
  std::function<void()> before_next_push;

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    if (before_next_push) std::exchange(before_next_push, nullptr)();
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
  }
};

}  // namespace nivora_test

#endif  // NIVORA_TESTS_ENCRYPTED_INDEX_HOOKED_RECORD_STORE_H_
