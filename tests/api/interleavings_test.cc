// Every interleaving of two clients, one store call at a time. Client A runs
// one operation; at each of its store calls i in turn, in one run each:
//   before  client B's whole operation runs right before call i;
//   fail    call i throws, as a store failure would; B runs afterwards;
//   die     A's process dies at call i (every later call of it fails, its
//           caches are dropped); B runs afterwards.
// After each run the outcomes of A and B (returned or raised) select the
// states the model of acknowledged writes admits, and the checker
// (interleaving_checker.h) holds readers and stores to them: a fresh
// client, B's cached client, B's client reopened, the raw stores, and a
// late write by a client that opened the index before the run.
//
// Indexes stay small: four stored items and four new ids, in one list; the
// pairs that train use 64 untouched items more and two lists, with the
// fewest items a training takes lowered from 10,000 to those 64 (a run
// costs what every client reads: the size is bounded, not the calls).
// Set NIVORA_INTERLEAVING_STRIDE=n (sanitizer builds) to run every n-th
// call of each operation only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/test_points.h"
#include "tests/api/interleaving_checker.h"
#include "tests/api/interleaving_model.h"
#include "tests/api/interleaving_world.h"

namespace nivora_test::interleavings {
namespace {

using nivora::EncryptedIndex;

constexpr char kName[] = "interleaved";
// Untouched items of the bases that train; the training minimum while
// their pairs run (TrainingAtFillers).
constexpr size_t kFillers = 64;

std::array<uint8_t, 32> KeyOf(int which) { return TestIndexKey(static_cast<uint8_t>(which)); }

enum class Op {
  kUpsertNew,
  kUpsertAgain,
  kDelete,
  kGet,
  kListIds,
  kQuery,
  kQueryFiltered,
  kTrain,
  kDeleteIndex,
  kCreateSameKey,
  kCreateOtherKey,
  kLoadIndex,
};
constexpr Op kOps[] = {Op::kUpsertNew, Op::kUpsertAgain,    Op::kDelete,         Op::kGet,
                       Op::kListIds,   Op::kQuery,          Op::kQueryFiltered,  Op::kTrain,
                       Op::kDeleteIndex, Op::kCreateSameKey, Op::kCreateOtherKey, Op::kLoadIndex};

// The index a pair starts from.
enum class Base { kSmall, kLarge, kLargeTrained };

std::string OpName(Op op, Base base) {
  switch (op) {
    case Op::kUpsertNew: return "upsert_new_ids";
    case Op::kUpsertAgain: return "upsert_again";
    case Op::kDelete: return "delete";
    case Op::kGet: return "get";
    case Op::kListIds: return "list_ids";
    case Op::kQuery: return "query";
    case Op::kQueryFiltered: return "query_filtered";
    case Op::kTrain: return base == Base::kLargeTrained ? "train_again" : "train_first";
    case Op::kDeleteIndex: return "delete_index";
    case Op::kCreateSameKey: return "create_index_same_key";
    case Op::kCreateOtherKey: return "create_index_other_key";
    case Op::kLoadIndex: return "load_index";
  }
  return "?";
}

bool IsRead(Op op) {
  return op == Op::kGet || op == Op::kListIds || op == Op::kQuery || op == Op::kQueryFiltered;
}

// What op does to the index when it takes effect, written by `by`.
Effect EffectOf(Op op, const std::string& by) {
  Effect e;
  switch (op) {
    case Op::kUpsertNew:
    case Op::kUpsertAgain:
      e.kind = Effect::Kind::kWrite;
      for (const std::string& id : op == Op::kUpsertNew ? kNewIds : kStoredIds) e.writes[id] = by;
      return e;
    case Op::kDelete:
      e.kind = Effect::Kind::kWrite;
      for (const std::string& id : kDeletedIds) e.writes[id] = kAbsent;
      return e;
    case Op::kTrain:
      e.kind = Effect::Kind::kTrain;
      return e;
    case Op::kDeleteIndex:
      e.kind = Effect::Kind::kDeleteIndex;
      return e;
    case Op::kCreateSameKey:
    case Op::kCreateOtherKey:
      e.kind = Effect::Kind::kCreate;
      e.key = op == Op::kCreateSameKey ? 1 : 2;
      return e;
    default:
      return e;
  }
}

nivora::Array2D<float> VectorsOf(const std::vector<std::string>& ids, const std::string& by) {
  nivora::Array2D<float> m(ids.size(), kDim);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Version v = VersionOf(ids[i], by);
    std::copy(v.vector.begin(), v.vector.end(), m.row(i));
  }
  return m;
}

// `by`'s upsert of ids; B's carries no contents.
void UpsertAs(EncryptedIndex& index, const std::vector<std::string>& ids, const std::string& by) {
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  for (const std::string& id : ids) {
    const Version v = VersionOf(id, by);
    if (by != "B") contents.push_back(v.contents);
    metadata.push_back(v.metadata);
  }
  index.Upsert(ids, VectorsOf(ids, by), contents, metadata);
}

nivora::TrainParams Training() {
  nivora::TrainParams params;
  params.n_lists = 2;
  params.max_iters = 2;
  return params;
}

// One client: a process and the index object it works with.
struct Party {
  std::unique_ptr<Process> process;
  std::unique_ptr<EncryptedIndex> index;
  int key = 1;  // of the index object
};

// What an operation returned or raised.
struct Done {
  bool raised = false;
  std::string error;
  std::vector<nivora::GetResultItem> got;
  std::vector<std::string> listed;
  nivora::QueryResult queried;
};

// A prepared index and what the stores held of its untouched items.
struct Prepared {
  Base base;
  SharedStores stores;
  StoredRecords baseline;
  size_t fillers = 0;
  uint64_t lists = 1;  // lists a query probes: every list the index may have
};

void Prepare(Prepared& p) {
  Process setup(p.stores, "setup");
  nivora::IndexIVFFlat config(kDim);
  auto index = CreateIndexIn(setup, kName, KeyOf(1), config);
  UpsertAs(*index, kStoredIds, "old");
  if (p.base != Base::kSmall) {
    p.fillers = kFillers;
    p.lists = 2;
    std::vector<std::string> ids;
    nivora::Array2D<float> vectors(kFillers, kDim);
    for (size_t i = 0; i < kFillers; ++i) {
      ids.push_back(FillerId(i));
      const std::vector<float> v = FillerVector(i);
      std::copy(v.begin(), v.end(), vectors.row(i));
    }
    index->Upsert(ids, vectors, {}, {});
  }
  if (p.base == Base::kLargeTrained) {
    index->TrainIndex(Training());
    if (!index->is_trained()) throw std::runtime_error("the prepared index did not train");
  }
  p.baseline = Inspect(p.stores, kName, KeyOf(1));
}

Model StartingModel() {
  State s;
  for (const std::string& id : AllIds()) s.items[id] = {kAbsent};
  for (const std::string& id : kStoredIds) s.items[id] = {"old"};
  return {s};
}

// One cell of the table: A, B, the index, the mode and the call.
struct Run {
  Op a;
  Op b;
  const Prepared* prepared;
  Mode mode;
  size_t at;

  std::string Describe() const {
    return "A=" + OpName(a, prepared->base) + " B=" + OpName(b, prepared->base) + " call " +
           std::to_string(at) + " mode " + ModeName(mode);
  }
};

class Interleaving {
 public:
  explicit Interleaving(const Run& run)
      : run_(run), checker_(findings_, run.prepared->fillers, run.prepared->baseline) {}

  // False when A made fewer store calls than run.at.
  bool Play(size_t serial) {
    stores_.CopyFrom(const_cast<SharedStores&>(run_.prepared->stores));
    prefix_ = "run" + std::to_string(serial) + "/";
    a_ = Open(process_name("A"));
    b_ = Open(process_name("B"));
    late_ = Open(process_name("late"));
    a_.process->steps.Arm(run_.at, run_.mode, [&] { b_done_ = Perform(run_.b, b_, "B"); });
    a_done_ = Perform(run_.a, a_, "A");
    if (!a_.process->steps.fired) return false;
    if (run_.mode == Mode::kDie) a_.process->DropCaches();
    if (run_.mode != Mode::kBefore) b_done_ = Perform(run_.b, b_, "B");
    Judge();
    return true;
  }
  const Findings& findings() const { return findings_; }
  // The store call of A the run acted at.
  const std::string& acted_at() const { return a_.process->steps.fired_call; }

 private:
  Party Open(const std::string& identity) {
    Party c;
    c.process = std::make_unique<Process>(stores_, identity);
    c.index = LoadIndexIn(*c.process, kName, KeyOf(1));
    return c;
  }

  Done Perform(Op op, Party& c, const std::string& by) {
    Done done;
    try {
      const QueryAsk ask{op == Op::kQueryFiltered, 2, run_.prepared->lists};
      switch (op) {
        case Op::kUpsertNew: UpsertAs(*c.index, kNewIds, by); break;
        case Op::kUpsertAgain: UpsertAs(*c.index, kStoredIds, by); break;
        case Op::kDelete: c.index->Delete(kDeletedIds); break;
        case Op::kGet: done.got = c.index->Get(AllIds(), {}); break;
        case Op::kListIds: done.listed = c.index->ListIDs(); break;
        case Op::kQuery:
        case Op::kQueryFiltered: done.queried = RunQuery(*c.index, ask); break;
        case Op::kTrain: c.index->TrainIndex(Training()); break;
        case Op::kDeleteIndex: c.index->DeleteIndex(); break;
        case Op::kCreateSameKey:
        case Op::kCreateOtherKey: {
          const int key = op == Op::kCreateSameKey ? 1 : 2;
          nivora::IndexIVFFlat config(kDim);
          auto created = CreateIndexIn(*c.process, kName, KeyOf(key), config);
          c.index = std::move(created);
          c.key = key;
          break;
        }
        case Op::kLoadIndex: c.index = LoadIndexIn(*c.process, kName, KeyOf(1)); break;
      }
    } catch (const std::exception& e) {
      done.raised = true;
      done.error = e.what();
    }
    return done;
  }

  Outcome OutcomeOfA() const {
    if (!a_done_.raised) return Outcome::kApplied;
    // A deletion takes effect when it marks the change record; one that
    // raised after that is finished by the next deletion or creation.
    if (run_.mode == Mode::kDie || run_.a == Op::kDeleteIndex) return Outcome::kInDoubt;
    return Outcome::kNotApplied;
  }
  Outcome OutcomeOfB() const { return b_done_.raised ? Outcome::kNotApplied : Outcome::kApplied; }

  // Whether a raise of op is explained: a fault met it, or a state it may
  // have met makes it fail (the index gone or taken, a training beside it).
  bool RaiseExplained(Op op, const Model& window, bool concurrent, Op other) const {
    const Allowed live = LiveView(window);
    if (op == Op::kCreateSameKey || op == Op::kCreateOtherKey) {
      return std::any_of(window.begin(), window.end(),
                         [](const State& s) { return s.fate != Fate::kGone; });
    }
    if (!live.all_live) return true;
    return concurrent && (other == Op::kTrain || op == Op::kTrain);
  }

  void JudgeOperation(const std::string& who, Op op, const Done& done, const Model& window,
                      bool faulted, bool concurrent, Op other) {
    if (done.raised) {
      if (!faulted && !RaiseExplained(op, window, concurrent, other)) {
        findings_.Add("operations on a stored index do not fail",
                      who + " raised: " + done.error + " (model: " + Describe(window) + ")");
      }
      return;
    }
    if (!IsRead(op)) return;
    const Allowed allowed = LiveView(window);
    if (!allowed.any_live) {
      findings_.Add("operations on a deleted index fail", who + " returned");
      return;
    }
    if (op == Op::kGet) checker_.Get(who, done.got, allowed);
    if (op == Op::kListIds) checker_.ListIds(who, done.listed, allowed);
    if (op == Op::kQuery || op == Op::kQueryFiltered) {
      checker_.Query(who, done.queried, {op == Op::kQueryFiltered, 2, run_.prepared->lists}, allowed);
    }
  }

  void Judge() {
    const Model start = StartingModel();
    const Effect a = EffectOf(run_.a, "A");
    const Effect b = EffectOf(run_.b, "B");
    const bool before = run_.mode == Mode::kBefore;
    Model end;
    if (before) {
      end = Union(Apply(Apply(start, a, OutcomeOfA()), b, OutcomeOfB()),
                  Apply(Apply(start, b, OutcomeOfB()), a, OutcomeOfA()));
    } else {
      Model after_a = Apply(start, a, OutcomeOfA());
      // A death may leave records behind, and so may a failure that A
      // absorbed: a removal of what it replaced fails without failing A.
      if (run_.mode == Mode::kDie || !a_done_.raised) {
        for (State& s : after_a) s.leftovers = true;
      }
      end = Apply(after_a, b, OutcomeOfB());
    }
    if (end.empty()) {
      findings_.Add("outcomes: some order of A and B explains them",
                    std::string("A ") + (a_done_.raised ? "raised: " + a_done_.error : "returned") +
                        ", B " + (b_done_.raised ? "raised: " + b_done_.error : "returned"));
      return;
    }
    // What each operation may have met while it ran.
    const Model window_a = before ? Union(start, Apply(start, b, OutcomeOfB())) : start;
    const Model window_b = before ? Union(start, Apply(start, a, Outcome::kInDoubt))
                                  : Apply(start, a, OutcomeOfA());
    JudgeOperation("A", run_.a, a_done_, window_a, !before, before, run_.b);
    JudgeOperation("B", run_.b, b_done_, window_b, false, before, run_.a);
    JudgeReaders(end);
    JudgeLateWrite(end);
  }

  void JudgeReaders(const Model& end) {
    const uint64_t lists = run_.prepared->lists;
    Party fresh;
    fresh.process = std::make_unique<Process>(stores_, process_name("fresh"));
    const Allowed under_key = LiveView(end, 1);
    try {
      fresh.index = LoadIndexIn(*fresh.process, kName, KeyOf(1));
    } catch (const std::exception& e) {
      if (under_key.all_live) findings_.Add("acknowledged index found", std::string("load raised: ") + e.what());
    }
    if (fresh.index) {
      if (!under_key.any_live) {
        findings_.Add("a deleted index stays deleted", "it opens under its key; model: " + Describe(end));
        return;
      }
      checker_.ReadAll("fresh client", *fresh.index, under_key, lists);
      JudgeStores(end);
    } else if (std::all_of(end.begin(), end.end(), [](const State& s) {
                 return s.fate == Fate::kGone && !s.leftovers;
               })) {
      std::string left;
      for (const std::string& line : stores_.Remains()) {
        if (!left.empty()) left += ", ";
        left += line;
      }
      if (!left.empty()) findings_.Add("nothing of a deleted index is left", left);
    }
    JudgeOtherKey(end);
    JudgeCachedReaders(end, lists);
  }

  void JudgeOtherKey(const Model& end) {
    const Allowed other = LiveView(end, 2);
    if (!other.all_live) return;
    Process reader(stores_, process_name("other-key"));
    try {
      auto index = LoadIndexIn(reader, kName, KeyOf(2));
      checker_.ListIds("fresh client of the other key", index->ListIDs(), other);
    } catch (const std::exception& e) {
      findings_.Add("acknowledged index found", std::string("other key: load raised: ") + e.what());
    }
  }

  // B's client as it is (its caches from before), and opened again.
  void JudgeCachedReaders(const Model& end, uint64_t lists) {
    if (!b_.index || !b_.index->engine()) return;
    Allowed allowed = LiveView(end, b_.key);
    if (!allowed.all_live) return;
    Allowed strict = allowed;
    // A killed write never logged stays unseen by caches it never reached,
    // until the index is opened again.
    if (run_.mode == Mode::kDie) {
      const Model start = StartingModel();
      const Effect a = EffectOf(run_.a, "A");
      for (const auto& [id, names] : start[0].items) {
        if (a.writes.count(id)) allowed.items[id].insert(names.begin(), names.end());
      }
    }
    checker_.ReadAll("B's cached client", *b_.index, allowed, lists);
    try {
      auto reopened = LoadIndexIn(*b_.process, kName, KeyOf(b_.key));
      checker_.ReadAll("B's client, the index opened again", *reopened, strict, lists);
    } catch (const std::exception& e) {
      findings_.Add("acknowledged index found", std::string("B reopening raised: ") + e.what());
    }
  }

  void JudgeStores(const Model& end) {
    Model live;
    for (const State& s : end) {
      if (s.fate == Fate::kLive) live.push_back(s);
    }
    if (live.empty()) return;
    Process reader(stores_, process_name("engine"));
    try {
      auto config = reader.EngineConfig<nivora_encrypted_index::ExistingIndexConfig>(kName, KeyOf(1));
      nivora_encrypted_index::Client engine(config, TestLogger());
      std::vector<uint32_t> lists(engine.vocab_size());
      for (uint32_t l = 0; l < lists.size(); ++l) lists[l] = l;
      nivora_encrypted_index::RetrieveNeighborsResult tokens;
      engine.RetrieveNeighbors(lists, tokens);
      checker_.Stored(Inspect(stores_, kName, KeyOf(1)), tokens, live);
    } catch (const std::exception& e) {
      findings_.Add("readers of a stored index do not fail", std::string("engine client: ") + e.what());
    }
  }

  // A client that opened the index before the run writes last: when told
  // it succeeded, a reader of the name under its key finds the write.
  void JudgeLateWrite(const Model& end) {
    if (!late_.index) return;
    try {
      UpsertAs(*late_.index, {kProbeId}, "probe");
    } catch (const std::exception&) {
      return;  // refused: nothing acknowledged
    }
    if (!LiveView(end, 1).any_live) {
      findings_.Add("acknowledged writes are found",
                    "a late write succeeded on an index the model says is gone: " + Describe(end));
      return;
    }
    Process reader(stores_, process_name("late-reader"));
    try {
      auto index = LoadIndexIn(reader, kName, KeyOf(1));
      const auto got = index->Get({kProbeId}, {});
      if (got.size() != 1 || got[0].vector != VersionOf(kProbeId, "probe").vector) {
        findings_.Add("acknowledged writes are found", "a late write succeeded, a fresh get does not find it");
      }
    } catch (const std::exception& e) {
      findings_.Add("acknowledged writes are found",
                    std::string("a late write succeeded, a fresh client cannot open the index: ") + e.what());
    }
  }

  std::string process_name(const std::string& what) const { return prefix_ + what; }

  const Run& run_;
  SharedStores stores_;
  Findings findings_;
  Checker checker_;
  Party a_, b_, late_;
  std::string prefix_;
  Done a_done_, b_done_;
};

// Runs of the whole table, and what failed, per invariant.
class Summary {
 public:
  void Count() { ++runs_; }
  void Record(const Run& run, const std::string& call, const Findings& findings) {
    std::lock_guard lock(mutex_);
    ++failed_runs_;
    std::set<std::string> invariants;
    std::ostringstream out;
    out << run.Describe() << " (" << call << "):";
    for (const auto& [invariant, detail] : findings.lines) {
      invariants.insert(invariant);
      out << "\n    " << invariant << ": " << detail;
    }
    for (const std::string& inv : invariants) {
      auto& [count, first] = per_invariant_[inv];
      if (count++ == 0) first = run.Describe();
    }
    if (printed_++ < kMostPrinted) ADD_FAILURE() << out.str();
  }
  std::string Report() const {
    std::ostringstream out;
    out << runs_ << " interleavings explored, " << failed_runs_ << " failed";
    for (const auto& [inv, entry] : per_invariant_) {
      out << "\n  " << inv << ": " << entry.first << " runs, first " << entry.second;
    }
    return out.str();
  }
  size_t runs() const { return runs_; }
  size_t failed_runs() const { return failed_runs_; }

 private:
  static constexpr size_t kMostPrinted = 60;
  std::mutex mutex_;
  std::atomic<size_t> runs_{0};
  size_t failed_runs_ = 0;
  size_t printed_ = 0;
  std::map<std::string, std::pair<size_t, std::string>> per_invariant_;
};

size_t Stride() {
  const char* stride = std::getenv("NIVORA_INTERLEAVING_STRIDE");
  const long n = stride ? std::atol(stride) : 0;
  return n > 1 ? static_cast<size_t>(n) : 1;
}

// NIVORA_INTERLEAVING_PAIR="<A>:<B>" (names as printed) plays that pair
// alone, to reproduce a failure.
bool Selected(Op a, Op b, Base base) {
  const char* pair = std::getenv("NIVORA_INTERLEAVING_PAIR");
  return pair == nullptr || OpName(a, base) + ":" + OpName(b, base) == pair;
}

// Every call of A for one pair and mode, in order.
void PlayPair(Op a, Op b, const Prepared& prepared, Mode mode, Summary& summary) {
  static std::atomic<size_t> serial{0};
  for (size_t at = 0;; at += Stride()) {
    const Run run{a, b, &prepared, mode, at};
    Interleaving interleaving(run);
    if (!interleaving.Play(serial++)) return;
    summary.Count();
    if (!interleaving.findings().empty()) summary.Record(run, interleaving.acted_at(), interleaving.findings());
  }
}

class InterleavingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of runs fail on purpose: keep their log lines out of the output.
    TestLogger().configure("critical", true, "/dev/null");
  }
};

// Plays every pair of operations whose training need (none, or the
// training minimum of items) matches the bases, in every mode, at every
// call, on a few threads.
void PlayTable(const std::vector<Base>& bases_wanted, bool with_training) {
  // The error guard prints every raised exception: quiet while the table runs.
  std::streambuf* err = std::cerr.rdbuf(nullptr);
  struct Restore {
    std::streambuf* err;
    ~Restore() {
      std::cerr.rdbuf(err);
      std::cerr.clear();
    }
  } restore{err};

  std::vector<std::unique_ptr<Prepared>> bases;
  for (Base base : bases_wanted) {
    bases.push_back(std::make_unique<Prepared>());
    bases.back()->base = base;
    Prepare(*bases.back());
  }
  struct Job {
    Op a, b;
    const Prepared* prepared;
    Mode mode;
  };
  std::vector<Job> jobs;
  for (Op a : kOps) {
    for (Op b : kOps) {
      if ((a == Op::kTrain || b == Op::kTrain) != with_training) continue;
      for (const auto& prepared : bases) {
        if (!Selected(a, b, prepared->base)) continue;
        for (Mode mode : {Mode::kBefore, Mode::kFail, Mode::kDie}) jobs.push_back({a, b, prepared.get(), mode});
      }
    }
  }
  Summary summary;
  std::atomic<size_t> next{0};
  const size_t workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t j; (j = next++) < jobs.size();) {
        PlayPair(jobs[j].a, jobs[j].b, *jobs[j].prepared, jobs[j].mode, summary);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::cout << summary.Report() << std::endl;
  ::testing::Test::RecordProperty("interleavings", std::to_string(summary.runs()));
  EXPECT_EQ(summary.failed_runs(), 0u);
}

TEST_F(InterleavingsTest, EveryInterleavingOfTwoClientsKeepsTheInvariants) {
  PlayTable({Base::kSmall}, /*with_training=*/false);
}

TEST_F(InterleavingsTest, EveryInterleavingOfWritesDrawingTheSameVersionKeysKeepsTheInvariants) {
  const SameVersionBits same_bits;
  PlayTable({Base::kSmall}, /*with_training=*/false);
}

// Trainings of kFillers items while it lives: the library's minimum
// (10,000) would make each client of a run read 10,000 items.
struct TrainingAtFillers {
  TrainingAtFillers() { nivora::internal::SetTestTrainingMinimum(kFillers); }
  ~TrainingAtFillers() { nivora::internal::SetTestTrainingMinimum(0); }
  TrainingAtFillers(const TrainingAtFillers&) = delete;
  TrainingAtFillers& operator=(const TrainingAtFillers&) = delete;
};

// Training needs the minimum of items: these pairs start from a large
// index, untrained (the first training) and trained (training again).
TEST_F(InterleavingsTest, EveryInterleavingWithATrainingKeepsTheInvariants) {
  const TrainingAtFillers minimum;
  PlayTable({Base::kLarge, Base::kLargeTrained}, /*with_training=*/true);
}

}  // namespace
}  // namespace nivora_test::interleavings
