// A keystore that numbers the item and map calls it forwards, over every
// store that shares one CallPlan, and acts at one chosen call: before it
// reaches the store, or after it was stored. The tests fail that call there
// (a dropped connection, a lost reply) or let another client write there,
// so that every step of an operation meets the fault or the other writer.
#ifndef NIVORA_TESTS_ENCRYPTED_INDEX_PLANNED_CALL_STORE_H_
#define NIVORA_TESTS_ENCRYPTED_INDEX_PLANNED_CALL_STORE_H_

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include <memory>

#include "backing_store/forwarding_keystore.h"
#include "engine_fixture.h"

namespace nivora_test {

// Which call acts, counted from 0, and what it does there.
struct CallPlan {
  std::atomic<size_t> calls{0};
  size_t at = SIZE_MAX;
  bool after = false;  // the call reaches the store, then the action runs
  std::function<void()> action;
  std::atomic<bool> fired{false};
};

class PlannedCallStore : public ForwardingKeystore {
 public:
  PlannedCallStore(Keystore& target, CallPlan& plan)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), plan_(plan) {}

 private:
  // Runs op, with the plan's action before or after it when this call is
  // the planned one.
  template <typename Op>
  auto Call(const Op& op) {
    const bool planned = plan_.calls++ == plan_.at;
    if (planned && !plan_.after) Act();
    if constexpr (std::is_void_v<decltype(op())>) {
      op();
      if (planned && plan_.after) Act();
    } else {
      auto result = op();
      if (planned && plan_.after) Act();
      return result;
    }
  }
  void Act() {
    plan_.fired = true;
    plan_.action();
  }
  CallPlan& plan_;

 public:
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Call([&] { ForwardingKeystore::BatchPushItemsImpl(index, keys, values); });
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Call([&] { ForwardingKeystore::BatchPushVariableImpl(index, keys, values); });
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    return Call(
        [&] { return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values); });
  }
  void PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                size_t size) override {
    Call([&] { ForwardingKeystore::PushItem(index, key, data, size); });
  }
  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    return Call([&] {
      return ForwardingKeystore::CompareAndSetMapImpl(index, map_key, data, size, version_key,
                                                      expected_version, expected_map);
    });
  }
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Call([&] { ForwardingKeystore::BatchDeleteItemsImpl(index, keys); });
  }
  void DeleteItem(const uint64_t& index, const uint64_t& key) override {
    Call([&] { ForwardingKeystore::DeleteItem(index, key); });
  }
  nivora::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override {
    return Call([&] { return ForwardingKeystore::GetItem(index, key); });
  }
  VersionedMap GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override {
    return Call([&] { return ForwardingKeystore::GetMapImpl(index, map_key, version_key); });
  }
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    return Call([&] { return ForwardingKeystore::BatchGetItemsImpl(index, keys); });
  }
  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    return Call([&] { return ForwardingKeystore::BatchGetVariableImpl(index, keys); });
  }
};

// Six PlannedCallStores over the stores of `target`, sharing `plan`: the
// stores of a client whose calls the plan numbers.
class PlannedStores {
 public:
  PlannedStores(Stores& target, CallPlan& plan) {
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      wrappers_.push_back(std::make_unique<PlannedCallStore>(target[type], plan));
      stores_.Replace(type, wrappers_.back().get());
    }
  }
  const Stores& stores() const { return stores_; }

 private:
  Stores stores_{nivora::Location::THREADSAFEMEMORY};
  std::vector<std::unique_ptr<PlannedCallStore>> wrappers_;
};

}  // namespace nivora_test

#endif  // NIVORA_TESTS_ENCRYPTED_INDEX_PLANNED_CALL_STORE_H_
