// Two clients writing one item: two re-upserts interleaved call by call, an
// upsert after a delete that failed part-way, and the undo of a failed
// upsert while another client's upsert of the item was acknowledged. After
// each, the item is one version: its location record names it, it has
// exactly one token, in that version's list, and no token or record of
// another version of it is left (a delete then leaves none).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backing_store/forwarding_keystore.h"
#include "encrypted_index/stored_layout.h"
#include "ingest_fixture.h"
#include "thread_gates.h"

namespace nivora_test {
namespace {

namespace engine = nivora_encrypted_index::internal::encrypted_index;

constexpr size_t kWidth = 4;
constexpr int32_t kLists = 3;

// Version `seed` of item "x": payload, metadata and contents of its own.
ItemBatch VersionOf(size_t seed) {
  ItemBatch batch = MakeBatch(1, kWidth, "x", seed, true, true);
  batch.ids = {"x"};
  return batch;
}

// The keys of each store that keeps an item's records per version.
using RecordKeys = std::vector<std::set<uint64_t>>;

// What an operation that failed part-way may have left of a version of "x"
// that no location record names any more: its token and its records. A
// completed write leaves nothing of the versions it replaced.
struct Leftovers {
  std::optional<uint64_t> version;
  RecordKeys records = RecordKeys(4);
};

class ConcurrentWritesTest : public EngineTest {
 protected:
  void SetUp() override {
    Create(kLists, kWidth);
    ItemBatch v0 = VersionOf(0);
    Open()->AddItems(v0, {0});
  }

  // The tokens of "x" that a query of every list finds: those of the
  // version its location record names, and the version keys of any others
  // (which a query drops).
  struct Token {
    uint32_t list;
    uint64_t version;
    std::vector<uint8_t> payload;
  };
  struct TokensOfX {
    std::vector<Token> current;
    std::vector<uint64_t> stale;
  };
  TokensOfX RowsOfX() {
    auto reader = Open();
    std::vector<uint32_t> lists = {0, 1, 2};
    RetrieveNeighborsResult result;
    reader->RetrieveNeighbors(lists, result);
    TokensOfX tokens;
    for (size_t r = 0; r < result.matching_ids.size(); ++r) {
      const uint64_t version = result.matching_ids[r];
      if (!engine::IsVersionOf(version, Hash("x"))) continue;
      if (!reader->CurrentOf({"x"}, {version})[0]) {
        tokens.stale.push_back(version);
        continue;
      }
      uint32_t list = 0;
      while (r >= result.centroid_to_matching_indices[list + 1]) ++list;
      tokens.current.push_back({list, version, Row(result.payloads, r)});
    }
    return tokens;
  }

  // The keys held by each store that keeps an item's records per version
  // (VECTORS, METADATA, ID, CONTENTS). "x" is the only item.
  RecordKeys StoredRecords() {
    RecordKeys keys;
    for (BackingStoreType type : {BackingStoreType::VECTORS, BackingStoreType::METADATA,
                                  BackingStoreType::ID, BackingStoreType::CONTENTS}) {
      const std::vector<uint64_t> all = Store(type).GetAllKeys(index_id());
      keys.emplace_back(all.begin(), all.end());
    }
    return keys;
  }

  // How many records of "x" each store holds, leftovers aside.
  std::vector<size_t> RecordCounts(const Leftovers& left) {
    std::vector<size_t> counts;
    const RecordKeys stored = StoredRecords();
    for (size_t s = 0; s < stored.size(); ++s) {
      size_t n = 0;
      for (uint64_t key : stored[s]) n += left.records[s].count(key) == 0;
      counts.push_back(n);
    }
    return counts;
  }

  // Expects no token of "x" but the leftovers' (if any) of a version no
  // record names.
  void ExpectNoStaleToken(const TokensOfX& tokens, const Leftovers& left, const char* when) {
    for (uint64_t version : tokens.stale) {
      EXPECT_EQ(std::optional<uint64_t>(version), left.version)
          << "a token of a version no record names, " << when;
    }
  }

  // "x" has one token, in list `list`, and it is the one its location
  // record names: no token of a version it replaced is left, and deleting
  // the item leaves no token or record behind.
  void ExpectOneToken(uint32_t list, const Leftovers& left = {}) {
    const TokensOfX tokens = RowsOfX();
    ASSERT_EQ(tokens.current.size(), 1u);
    EXPECT_EQ(tokens.current[0].list, list);
    ExpectNoStaleToken(tokens, left, "after the writes");
    Open()->RemoveItems({"x"});
    const TokensOfX after = RowsOfX();
    EXPECT_TRUE(after.current.empty());
    ExpectNoStaleToken(after, left, "after a delete");
    EXPECT_EQ(RecordCounts(left), std::vector<size_t>(4, 0)) << "records of a deleted item";
  }

  // ... and "x" is wholly version `seed`, whose records are the only ones
  // stored.
  void ExpectOnlyVersion(size_t seed, uint32_t list, const Leftovers& left = {}) {
    const auto items = Open()->RetrieveItems({"x"}, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].vector, ExpectedPayload(seed, kWidth));
    EXPECT_EQ(items[0].metadata, VersionOf(seed).metadata[0]);
    EXPECT_EQ(items[0].contents, VersionOf(seed).contents[0]);
    EXPECT_EQ(RecordCounts(left), std::vector<size_t>(4, 1)) << "records of another version";
    const TokensOfX tokens = RowsOfX();
    ASSERT_EQ(tokens.current.size(), 1u);
    EXPECT_EQ(tokens.current[0].payload, ExpectedPayload(seed, kWidth));
    ExpectOneToken(list, left);
  }

  std::unique_ptr<Client> OpenOver(Stores& stores) {
    ExistingIndexConfig config = OpenConfig(stores, name_, key_);
    return std::make_unique<Client>(config, logger_);
  }

  // A client whose INDEX store is an `Index` over the shared one.
  template <typename Index>
  struct Wrapped {
    explicit Wrapped(Keystore& shared) : stores(nivora::Location::THREADSAFEMEMORY), index(shared) {
      stores.Replace(BackingStoreType::INDEX, &index);
    }
    Stores stores;
    Index index;
    std::unique_ptr<Client> client;
  };
  template <typename Index>
  std::unique_ptr<Wrapped<Index>> OpenWrapped() {
    auto wrapped = std::make_unique<Wrapped<Index>>(Store(BackingStoreType::INDEX));
    wrapped->client = OpenOver(wrapped->stores);
    return wrapped;
  }

  // A client whose six stores fail as `plan` says; `wrappers` keeps them.
  template <typename Wrapper, typename Plan>
  std::unique_ptr<Client> OpenInterrupted(Plan& plan,
                                          std::vector<std::unique_ptr<Wrapper>>& wrappers,
                                          Stores& stores) {
    for (int t = 0; t < 6; ++t) {
      const auto type = static_cast<BackingStoreType>(t);
      wrappers.push_back(std::make_unique<Wrapper>(Store(type), plan));
      stores.Replace(type, wrappers.back().get());
    }
    return OpenOver(stores);
  }
};

// ---- Two re-upserts, interleaved call by call ------------------------------

// Hands out turns on the INDEX store to two client threads: each waits
// before every token write and every read or write of location records for
// the driver to let it go, so that the driver chooses the order. (The
// deletes of tokens run in the turn of the read before them.)
class Turns {
 public:
  struct Call {
    int who;
    char kind;  // 't' token write, 'r' location read, 'w' location write
  };

  void Wait(int who, char kind) {
    std::unique_lock lock(mutex_);
    waiting_[who] = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kBound, [&] { return granted_ == who || abandoned_; })) {
      abandoned_ = true;
    }
    waiting_[who] = false;
    granted_ = -1;
    trace_.push_back({who, kind});
    changed_.notify_all();
  }
  void Finish(int who) {
    std::lock_guard lock(mutex_);
    done_[who] = true;
    changed_.notify_all();
  }
  // Lets the threads run to the end; at each point where both wait, the
  // next entry of `prefix` (then 0) chooses. Returns the choices made, or
  // nothing when a thread did not reach its next call in time.
  std::optional<std::vector<int>> Drive(const std::vector<int>& prefix) {
    std::vector<int> choices;
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool settled = changed_.wait_for(lock, kBound, [&] {
        return granted_ == -1 && (waiting_[0] || done_[0]) && (waiting_[1] || done_[1]);
      });
      if (!settled) {
        abandoned_ = true;
        changed_.notify_all();
        return std::nullopt;
      }
      if (done_[0] && done_[1]) return choices;
      int next = waiting_[0] ? 0 : 1;
      if (waiting_[0] && waiting_[1]) {
        next = choices.size() < prefix.size() ? prefix[choices.size()] : 0;
        choices.push_back(next);
      }
      granted_ = next;
      changed_.notify_all();
    }
  }
  std::vector<Call> trace() const { return trace_; }
  // A location write of `who` stored (a compare-and-set may refuse).
  void Stored(int who) {
    std::lock_guard lock(mutex_);
    stored_.push_back(who);
  }
  // Who stored the location record last; -1 when nobody did.
  int LastStored() {
    std::lock_guard lock(mutex_);
    return stored_.empty() ? -1 : stored_.back();
  }

 private:
  static constexpr std::chrono::seconds kBound{10};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_[2] = {false, false};
  bool done_[2] = {false, false};
  int granted_ = -1;
  bool abandoned_ = false;
  std::vector<Call> trace_;
  std::vector<int> stored_;
};

class TurnTakingKeystore : public ForwardingKeystore {
 public:
  TurnTakingKeystore(Keystore& target, Turns& turns, int who)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), turns_(turns), who_(who) {}
  bool armed = false;

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Turn('t');
    ForwardingKeystore::BatchPushItemsImpl(index, keys, values);
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Turn('w');
    ForwardingKeystore::BatchPushVariableImpl(index, keys, values);
    if (armed) turns_.Stored(who_);
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    Turn('w');
    std::vector<bool> stored =
        ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
    if (armed && std::find(stored.begin(), stored.end(), true) != stored.end()) turns_.Stored(who_);
    return stored;
  }
  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Turn('r');
    return ForwardingKeystore::BatchGetVariableImpl(index, keys);
  }

 private:
  void Turn(char kind) {
    if (armed) turns_.Wait(who_, kind);
  }
  Turns& turns_;
  int who_;
};

TEST_F(ConcurrentWritesTest, TwoReUpsertsLeaveOneTokenWhateverTheInterleaving) {
  const std::string base = name_;
  std::vector<std::vector<int>> pending = {{}};
  for (int run = 0; !pending.empty(); ++run) {
    const std::vector<int> prefix = pending.back();
    pending.pop_back();
    name_ = base + "_" + std::to_string(run);
    SetUp();

    Turns turns;
    std::vector<std::unique_ptr<TurnTakingKeystore>> gates;
    std::vector<std::unique_ptr<Stores>> stores;
    std::vector<std::unique_ptr<Client>> clients;
    for (int who = 0; who < 2; ++who) {
      stores.push_back(std::make_unique<Stores>(nivora::Location::THREADSAFEMEMORY));
      gates.push_back(
          std::make_unique<TurnTakingKeystore>(Store(BackingStoreType::INDEX), turns, who));
      stores[who]->Replace(BackingStoreType::INDEX, gates[who].get());
      clients.push_back(OpenOver(*stores[who]));
      gates[who]->armed = true;
    }
    std::vector<std::thread> threads;
    for (int who = 0; who < 2; ++who) {
      threads.emplace_back([&, who] {
        ItemBatch batch = VersionOf(1 + who);
        try {
          clients[who]->AddItems(batch, {static_cast<uint32_t>(1 + who)});
        } catch (const std::exception& e) {
          ADD_FAILURE() << "writer " << who << ": " << e.what();
        }
        turns.Finish(who);
      });
    }
    const std::optional<std::vector<int>> choices = turns.Drive(prefix);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(choices) << "a writer did not reach its next call in time";
    for (size_t d = prefix.size(); d < choices->size(); ++d) {
      if ((*choices)[d] != 0) continue;
      std::vector<int> child(choices->begin(), choices->begin() + d);
      child.push_back(1);
      pending.push_back(child);
    }

    const std::vector<Turns::Call> trace = turns.trace();
    std::string order;
    for (const Turns::Call& call : trace) order += std::string(1, 'A' + call.who) + call.kind + ' ';
    SCOPED_TRACE("calls: " + order);
    // The write whose compare-and-set of the location record succeeded last
    // stands, whole: one that read the record before the other stored it is
    // refused and leaves no token or record of its own. Among the
    // interleavings, one where a writer reads the record, the other reads,
    // writes and stores its own, and only then the first tries to store.
    const int last = turns.LastStored();
    ASSERT_GE(last, 0);
    ExpectOnlyVersion(1 + last, 1 + last);
    if (HasFailure()) return;
  }
}

// ---- A delete or upsert that a store fails, and what comes after -----------

// Fails one write call of a client (counted over the stores that share a
// plan, or over one store kind), running `meanwhile` first: before the call
// reaches the store, or after it stored.
struct Interruption {
  std::optional<BackingStoreType> store;  // only this kind's writes count
  size_t fail_at = SIZE_MAX;
  bool after_storing = false;
  std::function<void()> meanwhile = [] {};
  size_t writes = 0;
  bool fired = false;
};

class InterruptingKeystore : public ForwardingKeystore {
 public:
  InterruptingKeystore(Keystore& target, Interruption& plan)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY), plan_(plan) {}

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    Write([&] { ForwardingKeystore::BatchPushItemsImpl(index, keys, values); });
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Write([&] { ForwardingKeystore::BatchPushVariableImpl(index, keys, values); });
  }
  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    std::vector<bool> stored;
    Write([&] {
      stored = ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
    });
    return stored;
  }
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    Write([&] { ForwardingKeystore::BatchDeleteItemsImpl(index, keys); });
  }

 private:
  template <typename Op>
  void Write(const Op& op) {
    const bool counted = !plan_.store || *plan_.store == GetBackingStoreType();
    if (!counted || plan_.fired || plan_.writes++ != plan_.fail_at) return op();
    plan_.fired = true;
    if (plan_.after_storing) op();
    plan_.meanwhile();
    throw std::runtime_error("injected store failure");
  }
  Interruption& plan_;
};

TEST_F(ConcurrentWritesTest, UpsertAfterAFailedDeleteLeavesOneToken) {
  const std::string base = name_;
  for (size_t fail_at = 0;; ++fail_at) {
    SCOPED_TRACE("failing write " + std::to_string(fail_at));
    name_ = base + "_" + std::to_string(fail_at);
    SetUp();
    Interruption plan;
    plan.fail_at = fail_at;
    Stores stores(nivora::Location::THREADSAFEMEMORY);
    std::vector<std::unique_ptr<InterruptingKeystore>> wrappers;
    auto deleter = OpenInterrupted(plan, wrappers, stores);
    const TokensOfX before = RowsOfX();
    ASSERT_EQ(before.current.size(), 1u);
    const RecordKeys records_before = StoredRecords();
    bool failed = false;
    try {
      deleter->RemoveItems({"x"});
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "injected store failure");
      failed = true;
    }
    if (!plan.fired) break;  // every write of the delete has failed once
    // A failure before the delete is logged fails the call; one while it
    // removes what its records named, once logged, leaves it standing and
    // is only logged.
    if (!failed) {
      EXPECT_TRUE(Open()->RetrieveItems({"x"}, {}).empty());
    }
    // A delete that marked the location record removed has taken effect,
    // whatever failed after: what it had still to delete of the version it
    // removed is named by nothing and stays out of sight. One that failed
    // before leaves the item as it was, for the upsert to replace whole.
    Leftovers left;
    if (Open()->RetrieveItems({"x"}, {}).empty()) {
      left = {before.current[0].version, records_before};
      const TokensOfX removed = RowsOfX();
      EXPECT_TRUE(removed.current.empty());
      ExpectNoStaleToken(removed, left, "of the delete");
    } else {
      ASSERT_EQ(RowsOfX().current.size(), 1u);
    }
    ItemBatch v1 = VersionOf(1);
    Open()->AddItems(v1, {1});
    ExpectOnlyVersion(1, 1, left);
  }
}

struct UndoCase {
  BackingStoreType store;  // whose first write of the failed upsert fails
  bool after_storing;
  bool fresh;  // the item was not stored before
};

class UndoTest : public ConcurrentWritesTest, public ::testing::WithParamInterface<UndoCase> {
 protected:
  void SetUp() override {
    Create(kLists, kWidth);
    if (!GetParam().fresh) {
      ItemBatch v0 = VersionOf(0);
      Open()->AddItems(v0, {0});
    }
  }
};

TEST_P(UndoTest, UndoLeavesAnotherClientsAcknowledgedUpsert) {
  const UndoCase c = GetParam();
  Interruption plan;
  plan.store = c.store;
  plan.fail_at = 0;
  plan.after_storing = c.after_storing;
  // The other client's upsert is acknowledged while the failed one is
  // still to be undone.
  plan.meanwhile = [&] {
    ItemBatch v2 = VersionOf(2);
    Open()->AddItems(v2, {2});
  };
  Stores stores(nivora::Location::THREADSAFEMEMORY);
  std::vector<std::unique_ptr<InterruptingKeystore>> wrappers;
  auto writer = OpenInterrupted(plan, wrappers, stores);
  ItemBatch v1 = VersionOf(1);
  EXPECT_THROW(writer->AddItems(v1, {1}), std::runtime_error);
  ASSERT_TRUE(plan.fired);
  ExpectOnlyVersion(2, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UndoTest,
    ::testing::ValuesIn([] {
      std::vector<UndoCase> cases;
      for (BackingStoreType store :
           {BackingStoreType::INDEX, BackingStoreType::VECTORS, BackingStoreType::METADATA,
            BackingStoreType::ID, BackingStoreType::CONTENTS}) {
        for (bool after : {false, true}) {
          for (bool fresh : {false, true}) cases.push_back({store, after, fresh});
        }
      }
      return cases;
    }()),
    [](const ::testing::TestParamInfo<UndoCase>& info) {
      return nivora_encrypted_index::BackingStoreTypeToString(info.param.store) +
             (info.param.after_storing ? "_FailsAfterStoring" : "_FailsBeforeStoring") +
             (info.param.fresh ? "_Fresh" : "_Stored");
    });

// ---- A write that read the record of a write taken back ---------------------

// An INDEX store that runs `before_location_write` once, right before the
// first compare-and-set of items (location records) reaches the store.
class HeldLocationStore : public ForwardingKeystore {
 public:
  explicit HeldLocationStore(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  std::function<void()> before_location_write;

  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    if (before_location_write) std::exchange(before_location_write, nullptr)();
    return ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
  }
};

// An INDEX store whose first map read after a compare-and-set of location
// records (the change record's, to log the write) runs `before_failing`,
// then fails: the write is taken back.
class UnloggedWriteStore : public ForwardingKeystore {
 public:
  explicit UnloggedWriteStore(Keystore& target)
      : ForwardingKeystore(target, nivora::Location::THREADSAFEMEMORY) {}
  std::function<void()> before_failing;

  std::vector<bool> CompareAndSetItemsImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys,
      const std::vector<std::vector<uint8_t>>& expected,
      const std::vector<std::vector<uint8_t>>& values) override {
    std::vector<bool> stored =
        ForwardingKeystore::CompareAndSetItemsImpl(index, keys, expected, values);
    moved_ = true;
    return stored;
  }
  VersionedMap GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override {
    if (moved_ && before_failing) {
      std::exchange(before_failing, nullptr)();
      throw std::runtime_error("injected store failure");
    }
    return ForwardingKeystore::GetMapImpl(index, map_key, version_key);
  }

 private:
  bool moved_ = false;
};

// An UnloggedWriteStore whose next token write after the failure fails
// too: the undo of the write taken back cannot store the earlier token.
class FailedUndoStore : public UnloggedWriteStore {
 public:
  explicit FailedUndoStore(Keystore& target) : UnloggedWriteStore(target) {
    before_failing = [this] { fail_token_write_ = true; };
  }
  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const nivora::Array2D<unsigned char>& values) override {
    if (std::exchange(fail_token_write_, false)) throw std::runtime_error("injected store failure");
    UnloggedWriteStore::BatchPushItemsImpl(index, keys, values);
  }

 private:
  bool fail_token_write_ = false;
};

// An upsert of "x" cannot be logged, and its undo cannot put the earlier
// token back: it says the change could not be undone, and "x" is wholly
// one version, which a query finds by the one token of "x" it reads.
TEST_F(ConcurrentWritesTest, AnUndoThatCannotStoreTheEarlierTokenLeavesOneVersionWhole) {
  auto writer = OpenWrapped<FailedUndoStore>();
  ItemBatch v1 = VersionOf(1);
  try {
    writer->client->AddItems(v1, {1});
    ADD_FAILURE() << "the write was logged";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("could not be undone"), std::string::npos) << e.what();
  }
  const auto items = Open()->RetrieveItems({"x"}, {});
  ASSERT_EQ(items.size(), 1u);
  const size_t seed = items[0].vector == ExpectedPayload(1, kWidth) ? 1 : 0;
  EXPECT_EQ(items[0].vector, ExpectedPayload(seed, kWidth));
  const TokensOfX tokens = RowsOfX();
  ASSERT_EQ(tokens.current.size(), 1u) << "a query misses the version get reads";
  EXPECT_EQ(tokens.current[0].list, seed);
  EXPECT_EQ(tokens.current[0].payload, ExpectedPayload(seed, kWidth));
}

class NewItemWritesTest : public ConcurrentWritesTest {
 protected:
  void SetUp() override { Create(kLists, kWidth); }
};

// B's upsert of the new item "x" made its version current and cannot be
// logged; A reads the record B stored before writing its own version, and
// B takes itself back ("x" was new: the record is marked removed) before
// A's compare-and-set of the record. A's upsert returns, so it must stand:
// the record that A read was taken back, not replaced by a later write.
TEST_F(NewItemWritesTest, AWriteThatReadARecordOfAWriteTakenBackStands) {
  auto a = OpenWrapped<HeldLocationStore>();
  auto b = OpenWrapped<UnloggedWriteStore>();
  Gate a_held, b_taken_back;
  a->index.before_location_write = [&] {
    a_held.Open();
    EXPECT_TRUE(b_taken_back.Wait()) << "B did not take its write back in time";
  };
  std::thread writer_a;
  b->index.before_failing = [&] {
    writer_a = std::thread([&] {
      ItemBatch v2 = VersionOf(2);
      try {
        a->client->AddItems(v2, {2});
      } catch (const std::exception& e) {
        ADD_FAILURE() << "A: " << e.what();
      }
    });
    EXPECT_TRUE(a_held.Wait()) << "A did not reach its location write in time";
  };
  ItemBatch v1 = VersionOf(1);
  EXPECT_THROW(b->client->AddItems(v1, {1}), std::runtime_error);
  b_taken_back.Open();
  ASSERT_TRUE(writer_a.joinable());
  writer_a.join();
  ExpectOnlyVersion(2, 2);
}

// B's upsert of the new item "x" made its version current and cannot be
// logged; its undo reads the record (still B's), having replaced none. A's
// whole upsert of "x" comes right after that read: A returned, so its
// version must stand (the stores delete by no compare: the undo must not
// remove the record it read blindly).
class UndoReadHookStore : public UnloggedWriteStore {
 public:
  explicit UndoReadHookStore(Keystore& target) : UnloggedWriteStore(target) {
    before_failing = [this] { failed_ = true; };
  }
  std::function<void()> after_undo_read;

  std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override {
    std::vector<std::vector<uint8_t>> read = UnloggedWriteStore::BatchGetVariableImpl(index, keys);
    if (failed_ && after_undo_read) std::exchange(after_undo_read, nullptr)();
    return read;
  }

 private:
  bool failed_ = false;
};

TEST_F(NewItemWritesTest, AWriteBetweenTheUndosReadAndRemovalStands) {
  auto b = OpenWrapped<UndoReadHookStore>();
  bool a_wrote = false;
  b->index.after_undo_read = [&] {
    ItemBatch v2 = VersionOf(2);
    Open()->AddItems(v2, {2});
    a_wrote = true;
  };
  ItemBatch v1 = VersionOf(1);
  EXPECT_THROW(b->client->AddItems(v1, {1}), std::runtime_error);
  ASSERT_TRUE(a_wrote);
  ExpectOnlyVersion(2, 2);
}

// ---- A write refused by a write that is then taken back ------------------

// A reads the record of "x" (version 0) and is held before its compare-and-
// set of it; B's write of "x" makes its record current and cannot be
// logged. A goes on (refused: B's record stands) and returns before B takes
// itself back. A returned, so it must stand whatever becomes of B.
struct TakenBackCase {
  const char* name;
  bool a_deletes;
  bool b_deletes;
};

void PrintTo(const TakenBackCase& c, std::ostream* out) { *out << c.name; }

class RefusedByATakenBackWriteTest : public ConcurrentWritesTest,
                                     public ::testing::WithParamInterface<TakenBackCase> {
 protected:
  // A's write of "x" returned: it stands, whatever became of B's.
  void ExpectAsWritten(bool a_deletes) {
    if (!a_deletes) {
      ExpectOnlyVersion(2, 2);
      return;
    }
    EXPECT_TRUE(Open()->RetrieveItems({"x"}, {}).empty()) << "A's delete was lost";
    const TokensOfX tokens = RowsOfX();
    EXPECT_TRUE(tokens.current.empty());
    ExpectNoStaleToken(tokens, {}, "after the delete");
    EXPECT_EQ(RecordCounts({}), std::vector<size_t>(4, 0)) << "records of a deleted item";
  }
  void WriteX(Client& client, bool deletes, size_t seed) {
    if (deletes) {
      client.RemoveItems({"x"});
    } else {
      ItemBatch version = VersionOf(seed);
      client.AddItems(version, {static_cast<uint32_t>(seed)});
    }
  }
};

TEST_P(RefusedByATakenBackWriteTest, TheReturnedWriteStands) {
  const TakenBackCase& c = GetParam();
  auto a = OpenWrapped<HeldLocationStore>();
  auto b = OpenWrapped<UnloggedWriteStore>();
  Gate a_held, b_stored, a_returned;
  a->index.before_location_write = [&] {
    a_held.Open();
    EXPECT_TRUE(b_stored.Wait()) << "B did not store its record in time";
  };
  std::thread writer_a([&] {
    try {
      WriteX(*a->client, c.a_deletes, 2);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "A: " << e.what();
    }
    a_returned.Open();
  });
  ASSERT_TRUE(a_held.Wait()) << "A did not reach its location write in time";
  b->index.before_failing = [&] {
    b_stored.Open();
    EXPECT_TRUE(a_returned.Wait()) << "A did not return in time";
  };
  try {
    WriteX(*b->client, c.b_deletes, 1);
    ADD_FAILURE() << "B's write was logged";
  } catch (const std::runtime_error&) {
  }
  b_stored.Open();
  writer_a.join();
  ExpectAsWritten(c.a_deletes);
}

// B's write of "x" made its record current and cannot be logged; A's whole
// write of "x" comes before B takes itself back, reading the record B
// stored (a delete that finds "x" marked removed by B must still mark it:
// B's mark goes with B's undo). A returned, so it must stand.
TEST_P(RefusedByATakenBackWriteTest, AWriteOverTheRecordOfAWriteTakenBackStands) {
  const TakenBackCase& c = GetParam();
  auto b = OpenWrapped<UnloggedWriteStore>();
  bool a_wrote = false;
  b->index.before_failing = [&] {
    try {
      WriteX(*Open(), c.a_deletes, 2);
      a_wrote = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "A: " << e.what();
    }
  };
  EXPECT_THROW(WriteX(*b->client, c.b_deletes, 1), std::runtime_error);
  ASSERT_TRUE(a_wrote);
  ExpectAsWritten(c.a_deletes);
}

// B's write of "x" made its record current and cannot be logged; A's
// write reads B's record, stores its own over it and cannot be logged
// either. B takes itself back first: its record was replaced, so it cannot
// put back what it had replaced (version 0 goes with its undo), and A's
// undo puts B's record back. Both raise; B's call must not say its change
// was undone, and "x" is one whole write: as before both, or as B wrote it.
TEST_P(RefusedByATakenBackWriteTest, TwoWritesTakenBackLeaveTheItemWholeAndSaySo) {
  const TakenBackCase& c = GetParam();
  auto a = OpenWrapped<UnloggedWriteStore>();
  auto b = OpenWrapped<UnloggedWriteStore>();
  Gate a_stored, b_taken_back;
  a->index.before_failing = [&] {
    a_stored.Open();
    EXPECT_TRUE(b_taken_back.Wait()) << "B did not take its write back in time";
  };
  std::thread writer_a;
  b->index.before_failing = [&] {
    writer_a = std::thread([&] {
      EXPECT_THROW(WriteX(*a->client, c.a_deletes, 2), std::runtime_error);
      a_stored.Open();
    });
    EXPECT_TRUE(a_stored.Wait()) << "A did not store its record in time";
  };
  try {
    WriteX(*b->client, c.b_deletes, 1);
    ADD_FAILURE() << "B's write was logged";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("could not be undone"), std::string::npos) << e.what();
  }
  b_taken_back.Open();
  ASSERT_TRUE(writer_a.joinable());
  writer_a.join();
  const auto items = Open()->RetrieveItems({"x"}, {});
  const TokensOfX tokens = RowsOfX();
  if (items.empty()) {
    EXPECT_TRUE(c.b_deletes) << "x is absent, though neither delete may stand";
    EXPECT_TRUE(tokens.current.empty());
    return;
  }
  const size_t seed = items[0].vector == ExpectedPayload(1, kWidth) ? 1 : 0;
  EXPECT_TRUE(seed == 0 || !c.b_deletes);
  EXPECT_EQ(items[0].vector, ExpectedPayload(seed, kWidth));
  EXPECT_EQ(items[0].metadata, VersionOf(seed).metadata[0]);
  ASSERT_EQ(tokens.current.size(), 1u) << "a query misses the version get reads";
  EXPECT_EQ(tokens.current[0].payload, ExpectedPayload(seed, kWidth));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedByATakenBackWriteTest,
    ::testing::Values(TakenBackCase{"UpsertRefusedByUpsert", false, false},
                      TakenBackCase{"DeleteRefusedByUpsert", true, false},
                      TakenBackCase{"UpsertRefusedByDelete", false, true},
                      TakenBackCase{"DeleteRefusedByDelete", true, true}),
    [](const ::testing::TestParamInfo<TakenBackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nivora_test
