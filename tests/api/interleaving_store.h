// A keystore for step-by-step interleavings of two clients: it hands every
// call to a real in-process keystore, and runs another client's whole
// operation once, right before one chosen call of this one reaches it.
#ifndef NIVORA_TESTS_API_INTERLEAVING_STORE_H_
#define NIVORA_TESTS_API_INTERLEAVING_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/forwarding_keystore.h"

namespace nivora::testing {

using nivora_encrypted_index::internal::backing_store::Keystore;
using nivora_encrypted_index::internal::backing_store::VersionedMap;

// A store that runs `action` once, right before one chosen call reaches
// the store: the other client's steps at that point.
class InterleavingStore : public nivora_test::ForwardingKeystore {
 public:
  explicit InterleavingStore(Keystore& target)
      : ForwardingKeystore(target, Location::THREADSAFEMEMORY) {}

 protected:
  // A store reporting `location`: a remote one gets the process's RAM
  // caches, kept apart from other stores' by `identity`.
  InterleavingStore(Keystore& target, Location location, std::string identity)
      : ForwardingKeystore(target, location, std::move(identity)) {}

 public:
  // Before the first compare-and-set of items (location records).
  void BeforeItemSet(std::function<void()> action) { Arm(set_plan_, SIZE_MAX, action); }
  // Before the first batch read of at most `most_keys` variable records
  // that follows `skipped` such reads.
  void BeforeVariableRead(size_t most_keys, std::function<void()> action, size_t skipped = 0) {
    Arm(read_plan_, most_keys, action);
    read_plan_.skipped = skipped;
  }
  // Within the first batch read of exactly `keys` variable records: the
  // first key is read, then the action runs, then the others are read.
  void AfterFirstKeyOfRead(size_t keys, std::function<void()> action) {
    Arm(split_plan_, keys, action);
  }
  // Before the first batch read of fixed-width rows (a query's tokens, or
  // on the VECTORS store its rows).
  void BeforeRowRead(std::function<void()> action) { Arm(row_plan_, SIZE_MAX, action); }
  // Before the first batch store of fixed-width rows (on the INDEX store, a
  // write's tokens).
  void BeforeRowStore(std::function<void()> action) { Arm(push_plan_, SIZE_MAX, action); }
  // Before the first map read (the change record, a counter map) that
  // follows `skipped` such reads.
  void BeforeMapRead(std::function<void()> action, size_t skipped = 0) {
    Arm(map_plan_, SIZE_MAX, action);
    map_plan_.skipped = skipped;
  }
  bool fired() const {
    return set_plan_.fired || read_plan_.fired || split_plan_.fired || row_plan_.fired ||
           push_plan_.fired || map_plan_.fired;
  }

  VersionedMap GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override {
    Step(map_plan_, 0);
    return ForwardingKeystore::GetMapImpl(index, map_key, version_key);
  }

  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    Step(row_plan_, keys.size());
    return ForwardingKeystore::BatchGetItemsImpl(index, keys);
  }

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Step(push_plan_, keys.size());
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
  }

  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    Step(set_plan_, keys.size());
    return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
  }
  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Step(read_plan_, keys.size());
    if (!split_plan_.action || keys.size() != split_plan_.most_keys || keys.size() < 2) {
      return ForwardingKeystore::BatchGetVariableImpl(index, keys);
    }
    std::vector<std::vector<uint8_t>> values =
        ForwardingKeystore::BatchGetVariableImpl(index, {keys.front()});
    Step(split_plan_, keys.size());
    const std::vector<std::vector<uint8_t>> rest = ForwardingKeystore::BatchGetVariableImpl(
        index, std::vector<uint64_t>(keys.begin() + 1, keys.end()));
    values.insert(values.end(), rest.begin(), rest.end());
    return values;
  }

 private:
  struct Plan {
    size_t most_keys = 0;
    size_t skipped = 0;
    std::function<void()> action;
    std::atomic<bool> fired{false};
  };
  static void Arm(Plan& plan, size_t most_keys, std::function<void()> action) {
    plan.most_keys = most_keys;
    plan.skipped = 0;
    plan.fired = false;
    plan.action = std::move(action);
  }
  static void Step(Plan& plan, size_t keys) {
    if (!plan.action || keys > plan.most_keys) return;
    if (plan.skipped != 0) {
      --plan.skipped;
      return;
    }
    plan.fired = true;
    std::exchange(plan.action, nullptr)();
  }
  Plan set_plan_;
  Plan read_plan_;
  Plan split_plan_;
  Plan row_plan_;
  Plan push_plan_;
  Plan map_plan_;
};

}  // namespace nivora::testing

#endif  // NIVORA_TESTS_API_INTERLEAVING_STORE_H_
