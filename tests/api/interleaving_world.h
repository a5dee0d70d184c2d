// Simulated processes on shared stores, for the interleaving test.
//
// A SharedStores is one deployment's storage: six private in-process
// stores that only the processes of one run reach (so every run starts
// from its own copy of a prepared index, under the same name and key). A
// cached Process reaches them through wrappers of its own that report an
// external location, so it gets RAM caches of its own, as a separate
// process on a shared store would; an uncached one's wrappers report the
// in-process location, so its index objects read the stores themselves.
// Two clients may run in one Process (index objects of one process on two
// threads): they share its RAM caches and quantizer entry, its Steps, and
// so its death.
// Every store call of a process is a step: its Steps number them and act
// at one chosen step:
//   kBefore  another process's whole operation runs first, then the call;
//   kFail    the call throws, as a store failure would;
//   kLose    the store applies the call, and the caller gets an error (its
//            answer was lost);
//   kDie     the call and every later one throw: the process is dead, so
//            no undo of its reaches the stores;
//   kTimeout the call throws the store's timeout error, unapplied: another
//            process holds its rows in a transaction left open (as a
//            PostgreSQL batch call does while its client is paused).
// A StepGate (the simulator's scheduler) may instead decide each step: the
// process's thread waits at every store call until the gate lets it on.
#ifndef NIVORA_TESTS_API_INTERLEAVING_WORLD_H_
#define NIVORA_TESTS_API_INTERLEAVING_WORLD_H_

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "api/encrypted_index.h"
#include "api/encrypted_quantizer_cache.h"
#include "backing_store/forwarding_keystore.h"
#include "backing_store/thread_safe_memory_keystore.h"
#include "core/test_points.h"
#include "encrypted_index/client.h"
#include "encrypted_index/engine_fixture.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_test::interleavings {

using nivora_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

// The six stores of one run, and what a copy of them needs: every index id
// and config item name any process used.
class SharedStores {
 public:
  SharedStores() {
    for (int t = 0; t < 6; ++t) {
      stores_[t] = ThreadSafeMemoryKeystore::NewPrivate(static_cast<BackingStoreType>(t));
    }
  }
  Keystore& raw(BackingStoreType t) { return *stores_[static_cast<int>(t)]; }

  void NoteIndex(uint64_t index) {
    std::lock_guard lock(mutex_);
    indexes_.insert(index);
  }
  void NoteConfig(const std::string& name) {
    std::lock_guard lock(mutex_);
    config_names_.insert(name);
  }
  std::set<uint64_t> indexes() const {
    std::lock_guard lock(mutex_);
    return indexes_;
  }
  std::set<std::string> config_names() const {
    std::lock_guard lock(mutex_);
    return config_names_;
  }

  // Makes these stores a copy of `other`'s (which no one writes meanwhile).
  void CopyFrom(SharedStores& other) {
    for (uint64_t index : other.indexes()) {
      NoteIndex(index);
      for (int t = 0; t < 6; ++t) {
        Keystore& from = *other.stores_[t];
        Keystore& to = *stores_[t];
        const std::vector<uint64_t> keys = from.GetAllKeys(index);
        to.SetValueSizeImpl(index, from.GetValueSizeImpl(index));
        if (!keys.empty()) to.BatchPushVariableImpl(index, keys, from.BatchGetVariableImpl(index, keys));
      }
    }
    Keystore& config = *other.stores_[static_cast<int>(BackingStoreType::CONFIG)];
    for (const std::string& name : other.config_names_) {
      NoteConfig(name);
      if (!config.ConfigItemExists(name)) continue;
      const nivora::Array2D<unsigned char> item = config.LoadConfigItem(name);
      raw(BackingStoreType::CONFIG).PushConfigItem(name, item.data, item.rows * item.cols);
    }
  }

  // What is stored: a line per store and index id holding keys, and per
  // config item, but for those named in `except`. Empty when nothing is.
  std::vector<std::string> Remains(const std::set<uint64_t>& except_indexes = {},
                                   const std::set<std::string>& except_names = {}) {
    std::vector<std::string> left;
    for (uint64_t index : indexes()) {
      if (except_indexes.count(index)) continue;
      for (int t = 0; t < 6; ++t) {
        const size_t n = stores_[t]->GetAllKeys(index).size();
        if (n == 0) continue;
        left.push_back(std::to_string(n) + " records in the " +
                       nivora_encrypted_index::BackingStoreTypeToString(static_cast<BackingStoreType>(t)) +
                       " store");
      }
    }
    for (const std::string& name : config_names()) {
      if (except_names.count(name)) continue;
      if (raw(BackingStoreType::CONFIG).ConfigItemExists(name)) left.push_back("config item " + name);
    }
    return left;
  }

 private:
  std::array<std::unique_ptr<ThreadSafeMemoryKeystore>, 6> stores_;
  mutable std::mutex mutex_;
  std::set<uint64_t> indexes_;
  std::set<std::string> config_names_;
};

enum class Mode { kBefore, kFail, kLose, kDie, kTimeout };

inline const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kBefore: return "before";
    case Mode::kFail: return "fail";
    case Mode::kLose: return "lose";
    case Mode::kDie: return "die";
    case Mode::kTimeout: return "timeout";
  }
  return "?";
}

// The store's error for a call that waited on rows another transaction
// holds.
inline constexpr char kStoreTimeout[] = "PostgreSQL server did not answer within 30 s";

// Decides the steps of the processes it gates: Turn is called on the
// thread of a process's operation at each of its store calls, returns once
// the call may go on, and says what happens to it (kBefore: nothing).
// `rows` names the rows a call writes ("<store>/<index id>", "config/<item
// name>"), empty for a read; `detail` what it reads or writes, for a trace
// (set only where NIVORA_SIMULATION_TRACE asks for it).
class StepGate {
 public:
  virtual ~StepGate() = default;
  virtual Mode Turn(const char* call, const std::string& rows, const std::string& detail) = 0;
};

// Whether traces name what each store call reads or writes
// (NIVORA_SIMULATION_TRACE set).
inline bool DetailedTrace() {
  static const bool detailed = std::getenv("NIVORA_SIMULATION_TRACE") != nullptr;
  return detailed;
}

// The clock of leases and deletion markers on every thread while it lives
// (core/test_points.h): the checks after a simulated run read the stores at
// the time the run ended (nanoseconds since the epoch), or later.
class ClockAhead {
 public:
  explicit ClockAhead(int64_t now) {
    Now() = now;
    nivora::internal::SetTestClock([] { return Now().load(); });
  }
  ~ClockAhead() { nivora::internal::SetTestClock(nullptr); }
  ClockAhead(const ClockAhead&) = delete;
  ClockAhead& operator=(const ClockAhead&) = delete;
  void MoveOn(int64_t seconds) { Now() += seconds * 1000000000; }

 private:
  static std::atomic<int64_t>& Now() {
    static std::atomic<int64_t> now{0};
    return now;
  }
};

// The store calls of one process, numbered from when it is armed.
struct Steps {
  bool armed = false;
  size_t calls = 0;
  size_t at = SIZE_MAX;
  Mode mode = Mode::kBefore;
  std::function<void()> before;  // kBefore: the other process's operation
  bool fired = false;
  std::string fired_call;  // the store call the plan acted at
  // A second act of the same process after the first (at a later call).
  size_t then_at = SIZE_MAX;
  Mode then_mode = Mode::kFail;
  std::atomic<bool> dead{false};
  // Set by the simulator: it decides every step taken on the thread of
  // the process's operation (calls from the engine's own worker threads
  // run within that step).
  StepGate* gate = nullptr;

  void Arm(size_t step, Mode m, std::function<void()> action) {
    armed = true;
    calls = 0;
    at = step;
    mode = m;
    before = std::move(action);
    then_at = SIZE_MAX;
  }
  // After the armed act, act again at call `step` (> the first one).
  void ArmThen(size_t step, Mode m) {
    then_at = step;
    then_mode = m;
  }
  // Runs at the start of every store call of the process; true when the
  // call is to be applied and its answer lost.
  bool Enter(const char* call, const std::string& rows = "", const std::string& detail = "") {
    if (dead) throw std::runtime_error("store unreachable: the process is dead");
    if (gate != nullptr) return Act(gate->Turn(call, rows, detail));
    if (!armed) return false;
    const size_t n = calls++;
    if (n == then_at && fired) {
      armed = false;
      return Act(then_mode);
    }
    if (n != at) return false;
    fired = true;
    fired_call = call;
    if (then_at == SIZE_MAX) armed = false;  // one act per run
    return Act(mode);
  }

 private:
  bool Act(Mode m) {
    switch (m) {
      case Mode::kBefore:
        if (before && gate == nullptr) before();
        return false;
      case Mode::kFail:
        throw std::runtime_error("injected store failure");
      case Mode::kLose:
        return true;
      case Mode::kDie:
        dead = true;
        throw std::runtime_error("store unreachable: the process is dead");
      case Mode::kTimeout:
        throw std::runtime_error(kStoreTimeout);
    }
    return false;
  }
};

// One store of a process: every call is a step of the process.
class StepStore : public ForwardingKeystore {
 public:
  StepStore(Keystore& target, BackingStoreType type, SharedStores& shared, Steps& steps,
            const std::string& identity, bool cached)
      : ForwardingKeystore(target, cached ? nivora::Location::REDIS : nivora::Location::THREADSAFEMEMORY,
                           identity),
        type_(nivora_encrypted_index::BackingStoreTypeToString(type)),
        shared_(shared),
        steps_(steps) {}

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Answer(Step("BatchPushItems", index, kWrites, keys.size()), [&] { ForwardingKeystore::BatchPushItemsImpl(index, keys, values); });
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Answer(Step("BatchPushVariable", index, kWrites, keys.size()), [&] { ForwardingKeystore::BatchPushVariableImpl(index, keys, values); });
  }
  void PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data,
                size_t size) override {
    Answer(Step("PushItem", index, kWrites), [&] { ForwardingKeystore::PushItem(index, key, data, size); });
  }
  bool CompareAndSetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data,
                            size_t size, const uint64_t& version_key,
                            const uint64_t& expected_version, ExpectedMap expected_map) override {
    const bool counters = map_key == nivora_encrypted_index::internal::encrypted_index::kCounterMapKey;
    return Answer(Step(counters ? "CompareAndSetCounterMap" : "CompareAndSetMap", index, kWrites), [&] { return ForwardingKeystore::CompareAndSetMapImpl(index, map_key, data, size, version_key,
                                                    expected_version, expected_map); });
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    return Answer(Step("CompareAndSetItems", index, kWrites, keys.size()), [&] { return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values); });
  }
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Answer(Step("BatchDeleteItems", index, kWrites, keys.size()), [&] { ForwardingKeystore::BatchDeleteItemsImpl(index, keys); });
  }
  void DeleteItem(const uint64_t& index, const uint64_t& key) override {
    Answer(Step("DeleteItem", index, kWrites), [&] { ForwardingKeystore::DeleteItem(index, key); });
  }
  nivora::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override {
    return Answer(Step("GetItem", index), [&] { return ForwardingKeystore::GetItem(index, key); });
  }
  VersionedMap GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override {
    const bool counters = map_key == nivora_encrypted_index::internal::encrypted_index::kCounterMapKey;
    return Answer(Step(counters ? "GetCounterMap" : "GetMap", index), [&] { return ForwardingKeystore::GetMapImpl(index, map_key, version_key); });
  }
  nivora::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override {
    return Answer(Step("BatchGetItems", index, kReads, keys.size()), [&] { return ForwardingKeystore::BatchGetItemsImpl(index, keys); });
  }
  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    return Answer(Step("BatchGetVariable", index, kReads, keys.size()), [&] { return ForwardingKeystore::BatchGetVariableImpl(index, keys); });
  }
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t size) override {
    Answer(ConfigStep("PushConfigItem", name, kWrites), [&] { ForwardingKeystore::PushConfigItem(name, data, size); });
  }
  bool PushConfigItemIfAbsent(const std::string& name, const uint8_t* data,
                              size_t size) override {
    return Answer(ConfigStep("PushConfigItemIfAbsent", name, kWrites), [&] { return ForwardingKeystore::PushConfigItemIfAbsent(name, data, size); });
  }
  nivora::Array2D<unsigned char> LoadConfigItem(const std::string& name) override {
    return Answer(ConfigStep("LoadConfigItem", name), [&] { return ForwardingKeystore::LoadConfigItem(name); });
  }
  bool ConfigItemExists(const std::string& name) override {
    return Answer(ConfigStep("ConfigItemExists", name), [&] { return ForwardingKeystore::ConfigItemExists(name); });
  }
  void DeleteConfigItem(const std::string& name) override {
    Answer(ConfigStep("DeleteConfigItem", name, kWrites), [&] { ForwardingKeystore::DeleteConfigItem(name); });
  }
  bool DeleteConfigItemIf(const std::string& name, const uint8_t* data, size_t size) override {
    return Answer(ConfigStep("DeleteConfigItemIf", name, kWrites), [&] { return ForwardingKeystore::DeleteConfigItemIf(name, data, size); });
  }
  bool ReplaceConfigItemIf(const std::string& name, const uint8_t* expected, size_t expected_size,
                           const uint8_t* data, size_t size) override {
    return Answer(ConfigStep("ReplaceConfigItemIf", name, kWrites), [&] {
      return ForwardingKeystore::ReplaceConfigItemIf(name, expected, expected_size, data, size);
    });
  }
  void DeleteIndexImpl(const uint64_t& index) override {
    Answer(Step("DeleteIndex", index, kWrites), [&] { ForwardingKeystore::DeleteIndexImpl(index); });
  }
  size_t GetTotalSize(const uint64_t& index) override {
    return Answer(Step("GetTotalSize", index), [&] { return ForwardingKeystore::GetTotalSize(index); });
  }
  std::vector<uint64_t> GetAllKeys(const uint64_t& index) override {
    return Answer(Step("GetAllKeys", index), [&] { return ForwardingKeystore::GetAllKeys(index); });
  }
  // Not a numbered step (a Redis keystore keeps it in the client), but a
  // dead process reaches nothing.
  void SetValueSizeImpl(const uint64_t& index, size_t value_size) override {
    if (steps_.dead) throw std::runtime_error("store unreachable: the process is dead");
    shared_.NoteIndex(index);
    ForwardingKeystore::SetValueSizeImpl(index, value_size);
  }

 private:
  static constexpr bool kWrites = true;
  static constexpr bool kReads = false;
  // Each returns whether the call's answer is to be lost.
  bool Step(const char* call, uint64_t index, bool writes = false, size_t keys = SIZE_MAX) {
    const std::string rows = type_ + "/" + std::to_string(index);
    std::string detail;
    if (DetailedTrace()) detail = rows + (keys == SIZE_MAX ? "" : ", " + std::to_string(keys) + " keys");
    const bool lose = steps_.Enter(call, writes ? rows : "", detail);
    shared_.NoteIndex(index);
    return lose;
  }
  bool ConfigStep(const char* call, const std::string& name, bool writes = false) {
    const bool lose = steps_.Enter(call, writes ? "config/" + name : "", DetailedTrace() ? "config/" + name : "");
    shared_.NoteConfig(name);
    return lose;
  }
  // Applies the call; throws after it when its answer is lost.
  template <typename Call>
  auto Answer(bool lose, const Call& call) -> decltype(call()) {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      if (lose) throw std::runtime_error("injected store failure after the store applied the call");
    } else {
      auto answer = call();
      if (lose) throw std::runtime_error("injected store failure after the store applied the call");
      return answer;
    }
  }
  std::string type_;  // of the store, naming the rows a call writes
  SharedStores& shared_;
  Steps& steps_;
};

// One simulated process: its stores (and so its RAM caches) and its share
// of the process-wide quantizer cache.
class Process {
 public:
  // cached: its stores report an external location (RAM caches of its
  // own); otherwise the in-process one (no RAM copy). cpu_threads: of its
  // index objects.
  Process(SharedStores& shared, std::string identity, bool cached = true, int cpu_threads = 1)
      : shared_(shared), identity_(std::move(identity)), cpu_threads_(cpu_threads) {
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      stores_[t] = std::make_unique<StepStore>(shared.raw(type), type, shared, steps, identity_, cached);
    }
  }
  ~Process() { DropCaches(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The engine configuration of an index of these stores.
  template <typename Config>
  Config EngineConfig(const std::string& name, const std::array<uint8_t, 32>& key) {
    Config config;
    config.index_name = name;
    config.index_key = key;
    config.index_keystore = stores_[0].get();
    config.config_keystore = stores_[1].get();
    config.contents_keystore = stores_[2].get();
    config.vectors_keystore = stores_[3].get();
    config.metadata_keystore = stores_[4].get();
    config.id_keystore = stores_[5].get();
    config.cpu_threads = cpu_threads_;
    return config;
  }
  std::string quantizer_location() const { return "interleavings|" + identity_; }

  // What a process's death (or end) takes with it: its RAM caches and its
  // quantizer cache entries. The stores are untouched.
  void DropCaches() {
    for (auto& store : stores_) {
      store->EnableCache();  // the process's cache, attached or not
      for (uint64_t index : shared_.indexes()) store->ClearCacheForIndex(index);
    }
    for (const std::string& name : quantizer_names_) {
      nivora::internal::EncryptedQuantizerCache::Instance().Remove({quantizer_location(), name});
    }
  }
  void NoteIndexName(const std::string& name) { quantizer_names_.insert(name); }
  Keystore& config_store() { return *stores_[static_cast<int>(BackingStoreType::CONFIG)]; }

  Steps steps;

 private:
  SharedStores& shared_;
  std::string identity_;
  int cpu_threads_;
  std::array<std::unique_ptr<StepStore>, 6> stores_;
  std::set<std::string> quantizer_names_;
};

// nivora::Client::CreateIndex and LoadIndex build their keystores from
// storage locations, so the test builds the index objects as they do, on
// the process's stores.
inline std::unique_ptr<nivora::EncryptedIndex> CreateIndexIn(Process& process,
                                                             const std::string& name,
                                                             const std::array<uint8_t, 32>& key,
                                                             const nivora::IndexConfig& config) {
  process.NoteIndexName(name);
  auto engine = process.EngineConfig<nivora_encrypted_index::NewIndexConfig>(name, key);
  engine.tree_depth = 32;
  engine.vocab_size = 1;
  engine.payload_size = 4 * config.dimension();
  return std::make_unique<nivora::EncryptedIndex>(name, key, config, engine, &TestLogger(),
                                                  nullptr, process.quantizer_location());
}

inline std::unique_ptr<nivora::EncryptedIndex> LoadIndexIn(Process& process,
                                                           const std::string& name,
                                                           const std::array<uint8_t, 32>& key) {
  process.NoteIndexName(name);
  if (!process.config_store().ConfigItemExists(name + ".nei")) {
    throw std::runtime_error("Index '" + name + "' does not exist.");
  }
  auto engine = process.EngineConfig<nivora_encrypted_index::ExistingIndexConfig>(name, key);
  return std::make_unique<nivora::EncryptedIndex>(name, key, engine, &TestLogger(), nullptr,
                                                  process.quantizer_location());
}

}  // namespace nivora_test::interleavings

#endif  // NIVORA_TESTS_API_INTERLEAVING_WORLD_H_
