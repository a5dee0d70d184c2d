// Every interleaving of two clients, one store call at a time. Client A runs
// one operation; at each of its store calls i in turn, in one run each:
//   before  client B's whole operation runs right before call i;
//   fail    call i throws, as a store failure would; B runs afterwards;
//   lose    the store applies call i, and A gets an error; B runs afterwards;
//   die     A's process dies at call i (every later call of it fails, its
//           caches are dropped); B runs afterwards.
// And every pair of events: B whole before call i of A, then A fails or
// dies at each later call j; B's call j fails or its process dies while A
// is held at call i, for every i and j.
// After each run the outcomes of A and B (returned or raised) select the
// states the model of acknowledged writes admits, and the checker
// (interleaving_checker.h) holds readers and stores to them: fresh
// clients (cached and not), A's and B's clients as they are and opened
// again, the raw stores, and a late write by a client that opened the
// index before the run.
//
// Indexes stay small: four stored items and four new ids, in one list; the
// pairs that train use 64 untouched items more and two lists, with the
// fewest items a training takes lowered from 10,000 to those 64 (a run
// costs what every client reads: the size is bounded, not the calls).
// Set NIVORA_INTERLEAVING_STRIDE=n (sanitizer builds) to run every n-th
// call of each operation only. The tables of two events run every
// NIVORA_INTERLEAVING_PAIR_STRIDE-th call i and j (default 5, and 20 for
// the pairs with a training, four times that in sanitizer builds; 1 runs
// them whole).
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

#include "tests/api/interleaving_checker.h"
#include "tests/api/interleaving_model.h"
#include "tests/api/interleaving_ops.h"
#include "tests/api/interleaving_world.h"

namespace nivora_test::interleavings {
namespace {

constexpr size_t kNone = SIZE_MAX;

// One cell of a table: A, B, the index, and the events: A's at call `at`
// (kBefore: B runs whole there), A's second at call then_at, B's at its
// call b_at (while A is held at `at`).
struct Run {
  Op a;
  Op b;
  const Prepared* prepared;
  Mode mode;
  size_t at;
  Mode then_mode = Mode::kFail;
  size_t then_at = kNone;
  Mode b_mode = Mode::kFail;
  size_t b_at = kNone;

  std::string Describe() const {
    std::string out = "A=" + OpName(a, prepared->base) + " B=" + OpName(b, prepared->base) + " call " +
                      std::to_string(at) + " mode " + ModeName(mode);
    if (then_at != kNone) out += ", then A " + std::string(ModeName(then_mode)) + " at call " + std::to_string(then_at);
    if (b_at != kNone) out += ", B " + std::string(ModeName(b_mode)) + " at its call " + std::to_string(b_at);
    return out;
  }
};

class Interleaving {
 public:
  explicit Interleaving(const Run& run)
      : run_(run), checker_(findings_, run.prepared->fillers, run.prepared->baseline) {}

  // False when A (or B) made fewer store calls than the run acts at.
  bool Play(size_t serial) {
    stores_.CopyFrom(const_cast<SharedStores&>(run_.prepared->stores));
    prefix_ = "run" + std::to_string(serial) + "/";
    a_ = Open(stores_, prefix_ + "A");
    b_ = Open(stores_, prefix_ + "B");
    late_ = Open(stores_, prefix_ + "late");
    if (run_.b_at != kNone) b_.process->steps.Arm(run_.b_at, run_.b_mode, nullptr);
    a_.process->steps.Arm(run_.at, run_.mode, [&] { b_done_ = Perform(run_.b, b_, "B", lists()); });
    if (run_.then_at != kNone) a_.process->steps.ArmThen(run_.then_at, run_.then_mode);
    a_done_ = Perform(run_.a, a_, "A", lists());
    if (!a_.process->steps.fired) return false;
    if (run_.then_at != kNone && a_.process->steps.armed) return false;  // the second act never came
    if (run_.b_at != kNone && !b_.process->steps.fired) return false;
    if (a_.process->steps.dead) a_.process->DropCaches();
    if (b_.process->steps.dead) b_.process->DropCaches();
    if (run_.mode != Mode::kBefore) b_done_ = Perform(run_.b, b_, "B", lists());
    Judge();
    return true;
  }
  const Findings& findings() const { return findings_; }
  // The store call of A the run acted at.
  const std::string& acted_at() const { return a_.process->steps.fired_call; }

 private:
  uint64_t lists() const { return run_.prepared->lists; }
  bool Died(const Party& c) const { return c.process->steps.dead; }
  bool ALost() const {
    return run_.mode == Mode::kLose || (run_.then_at != kNone && run_.then_mode == Mode::kLose) ||
           a_done_.NotUndone();
  }
  bool AFaulted() const { return run_.mode != Mode::kBefore || run_.then_at != kNone; }
  bool BFaulted() const { return run_.b_at != kNone; }
  // B's answer was lost, or it could not take its change back.
  bool BLost() const { return (BFaulted() && run_.b_mode == Mode::kLose) || b_done_.NotUndone(); }

  Outcome OutcomeOf(const Done& done, Op op, bool died, bool lost) const {
    if (!done.raised) return Outcome::kApplied;
    // A deletion takes effect when it marks the change record; one that
    // raised after that is finished by the next deletion or creation.
    if (died || lost || op == Op::kDeleteIndex) return Outcome::kInDoubt;
    return Outcome::kNotApplied;
  }
  Outcome OutcomeOfA() const { return OutcomeOf(a_done_, run_.a, Died(a_), ALost()); }
  Outcome OutcomeOfB() const {
    if (!BFaulted()) return b_done_.raised ? Outcome::kNotApplied : Outcome::kApplied;
    return OutcomeOf(b_done_, run_.b, Died(b_), BLost());
  }
  // A death or a lost answer may leave records behind, and so may a
  // failure that the operation absorbed: a removal of what it replaced
  // fails without failing it.
  static bool MayLeave(bool faulted, bool died, bool lost, const Done& done) {
    return died || lost || (faulted && !done.raised);
  }

  // op's effect on `before`, with the records it may leave in the index
  // it wrote (never in one deleted or replaced before it wrote).
  static Model Step(const Model& before, const Effect& effect, Outcome outcome, bool may_leave) {
    Model after = Apply(before, effect, outcome);
    if (may_leave) {
      for (State& s : after) {
        if (s.fate != Fate::kLive) continue;
        s.leftovers = true;
        s.trained_last = false;  // its removal markers may stay too
      }
    }
    return after;
  }

  void Judge() {
    const Model start = StartingModel();
    const Effect a = EffectOf(run_.a, "A");
    const Effect b = EffectOf(run_.b, "B");
    const bool before = run_.mode == Mode::kBefore;
    const bool a_leaves = MayLeave(AFaulted(), Died(a_), ALost(), a_done_);
    const bool b_leaves = MayLeave(BFaulted(), Died(b_), BLost(), b_done_);
    Model end = Step(Step(start, a, OutcomeOfA(), a_leaves), b, OutcomeOfB(), b_leaves);
    if (before) end = Union(end, Step(Step(start, b, OutcomeOfB(), b_leaves), a, OutcomeOfA(), a_leaves));
    // What a fault leaves when nothing ran after it (A's second act came
    // once B had ended) stays, whatever the index became; records a fault
    // beside a training leaves may outlive the training.
    for (State& s : end) {
      if (run_.then_at != kNone && (a_leaves || a_done_.raised)) s.leftovers = true;
      if (a_leaves || b_leaves) s.trained_last = false;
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
    const bool a_beside_training = before && (run_.b == Op::kTrain || run_.a == Op::kTrain);
    JudgeOperation(checker_, findings_, "A", run_.a, a_done_, window_a, AFaulted(), a_beside_training);
    JudgeOperation(checker_, findings_, "B", run_.b, b_done_, window_b, BFaulted(), a_beside_training);
    Ending ending{stores_, findings_, checker_, prefix_, lists(), {}, {}, nullptr, false, false, false, {}, {}, {}, false, false, nullptr, {}};
    // A write whose answer was lost is, to caches, one killed unlogged.
    if (Died(a_) || ALost()) ending.killed_items = KilledItems(a);
    ending.lease_may_stay =
        (WritesUnderALease(run_.a) && AFaulted()) || (WritesUnderALease(run_.b) && BFaulted());
    if (Died(b_) || BLost()) {
      for (const std::string& id : KilledItems(b)) ending.killed_items.insert(id);
    }
    ending.open = {&a_, &b_};
    ending.late = &late_;
    ending.Judge(end);
  }

  static bool WritesUnderALease(Op op) {
    return op == Op::kUpsertNew || op == Op::kUpsertAgain || op == Op::kDelete || op == Op::kTrain;
  }
  static std::set<std::string> KilledItems(const Effect& e) {
    std::set<std::string> ids;
    for (const auto& [id, by] : e.writes) ids.insert(id);
    return ids;
  }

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

size_t EnvCount(const char* name, size_t otherwise) {
  const char* value = std::getenv(name);
  const long n = value ? std::atol(value) : 0;
  return n >= 1 ? static_cast<size_t>(n) : otherwise;
}
size_t Stride() { return EnvCount("NIVORA_INTERLEAVING_STRIDE", 1); }
// Pairs of calls of the tables of two events: every 5th in CI (every
// 20th with a training, whose operations make several times the calls;
// four times fewer in sanitizer builds).
size_t PairStride(bool training) {
  const size_t stride = (training ? 20 : 5) * (kSanitizerBuild ? 4 : 1);
  return Stride() * EnvCount("NIVORA_INTERLEAVING_PAIR_STRIDE", stride);
}

// NIVORA_INTERLEAVING_PAIR="<A>:<B>" (names as printed) plays that pair
// alone, to reproduce a failure.
bool Selected(Op a, Op b, Base base) {
  const char* pair = std::getenv("NIVORA_INTERLEAVING_PAIR");
  return pair == nullptr || OpName(a, base) + ":" + OpName(b, base) == pair;
}

// The tables: one event per run, or two.
enum class Table { kOneEvent, kBeforeThenA, kBHeld };

// Plays one run; false when A (or B) made too few calls for it.
bool PlayOne(const Run& run, Summary& summary) {
  static std::atomic<size_t> serial{0};
  Interleaving interleaving(run);
  if (!interleaving.Play(serial++)) return false;
  summary.Count();
  if (!interleaving.findings().empty()) summary.Record(run, interleaving.acted_at(), interleaving.findings());
  return true;
}

// Every call of A for one pair and mode, in order; in the tables of two
// events, every later call j of A (or every call j of B) for each.
void PlayPair(Op a, Op b, const Prepared& prepared, Table table, Mode mode, Summary& summary) {
  if (table == Table::kOneEvent) {
    for (size_t at = 0; PlayOne({a, b, &prepared, mode, at}, summary); at += Stride()) {
    }
    return;
  }
  const size_t stride = PairStride(a == Op::kTrain || b == Op::kTrain);
  for (size_t at = 0;; at += stride) {
    // Whether A reaches call `at` at all.
    Run first{a, b, &prepared, Mode::kBefore, at};
    bool any = false;
    for (size_t j = table == Table::kBeforeThenA ? at + 1 : 0;; j += stride) {
      Run run = first;
      if (table == Table::kBeforeThenA) {
        run.then_at = j;
        run.then_mode = mode;
      } else {
        run.b_at = j;
        run.b_mode = mode;
      }
      if (!PlayOne(run, summary)) break;
      any = true;
    }
    if (!any) {
      // A made fewer calls than `at`, or none after it: the end of A.
      Summary scratch;
      if (!PlayOne(first, scratch)) return;
      if (table == Table::kBeforeThenA) return;
    }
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
void PlayTable(const std::vector<Base>& bases_wanted, bool with_training, Table table) {
  const QuietErrors quiet;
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
  const std::vector<Mode> modes = table == Table::kOneEvent
                                      ? std::vector<Mode>{Mode::kBefore, Mode::kFail, Mode::kLose, Mode::kDie}
                                      : std::vector<Mode>{Mode::kFail, Mode::kDie};
  std::vector<Job> jobs;
  for (Op a : kOps) {
    for (Op b : kOps) {
      if ((a == Op::kTrain || b == Op::kTrain) != with_training) continue;
      for (const auto& prepared : bases) {
        if (!Selected(a, b, prepared->base)) continue;
        for (Mode mode : modes) jobs.push_back({a, b, prepared.get(), mode});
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
        PlayPair(jobs[j].a, jobs[j].b, *jobs[j].prepared, table, jobs[j].mode, summary);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::cout << summary.Report() << std::endl;
  ::testing::Test::RecordProperty("interleavings", std::to_string(summary.runs()));
  EXPECT_EQ(summary.failed_runs(), 0u);
}

TEST_F(InterleavingsTest, EveryInterleavingOfTwoClientsKeepsTheInvariants) {
  PlayTable({Base::kSmall}, /*with_training=*/false, Table::kOneEvent);
}

TEST_F(InterleavingsTest, EveryInterleavingOfWritesDrawingTheSameVersionKeysKeepsTheInvariants) {
  const SameVersionBits same_bits;
  PlayTable({Base::kSmall}, /*with_training=*/false, Table::kOneEvent);
}

// Training needs the minimum of items: these pairs start from a large
// index, untrained (the first training) and trained (training again).
TEST_F(InterleavingsTest, EveryInterleavingWithATrainingKeepsTheInvariants) {
  const TrainingAtFillers minimum;
  PlayTable({Base::kLarge, Base::kLargeTrained}, /*with_training=*/true, Table::kOneEvent);
}

// Two events: B whole before call i of A, then A fails or dies at a later
// call; and B's call fails or its process dies while A is held.
TEST_F(InterleavingsTest, EveryPairOfEventsKeepsTheInvariants) {
  PlayTable({Base::kSmall}, /*with_training=*/false, Table::kBeforeThenA);
  PlayTable({Base::kSmall}, /*with_training=*/false, Table::kBHeld);
}

TEST_F(InterleavingsTest, EveryPairOfEventsWithATrainingKeepsTheInvariants) {
  const TrainingAtFillers minimum;
  PlayTable({Base::kLarge, Base::kLargeTrained}, /*with_training=*/true, Table::kBeforeThenA);
  PlayTable({Base::kLarge, Base::kLargeTrained}, /*with_training=*/true, Table::kBHeld);
}

}  // namespace
}  // namespace nivora_test::interleavings
