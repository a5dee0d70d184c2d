// A deterministic simulation of two or three clients on shared stores. A
// run draws from its seed: the index it starts from, the clients (each a
// process of its own with RAM caches, or an index object on the in-process
// stores that reads them itself; one or two cpu threads), one operation of
// the interleaving test's list for each, the order of all their store
// calls (simulation_scheduler.h) and the events among them: a call that
// fails before the store applies it, one the store applies and whose answer
// is lost, the death of a client's process. The model of acknowledged
// writes then judges the outcomes, and the checker the readers and stores
// at the end (interleavings_test.cc does the same for the tables).
//
// A third of the runs make every write of an item draw the same version
// key bits (two writes then compete for one key). Half the runs lower the
// sizes writes are cut by (two items a slice, two
// entries in the record, four keys an entry), so that they write several
// slices, move entries to the external log and log bulk entries. A stopped
// deletion is taken over at once: once every deletion of the run ended (a
// creation beside a running one finds it running); not in the pause
// families below, where it takes the standard 60 s.
//
// Seeds after the first kFixedSeeds hold one client in two runs of three:
// most often the last one, at its first store call, for a stretch of the
// others' steps or until they end, so that it starts at any step of
// theirs (a creation in the middle of a deletion, a writer between a
// reader's catch-up steps).
//
// Half the runs drawn as above (not those below) whose first client (a
// writer) and another are cached put those two in one process: they share its RAM
// caches and its death, and the step between a compare-and-set's store
// answer and its write-through is one of theirs (simulation_scheduler.h).
// Seeds from 3,000,000 always do, with two writers of the same items, most
// holding one at a write-through while the other, started later, writes
// the items: CI runs 500 of them (NIVORA_SIMULATION_SEED=3000500-3999999
// runs more).
//
// Seeds from 1,000,000 meet a refill (DrawRefill): CI runs 200 of them
// (NIVORA_SIMULATION_SEED=1000200-1000999 runs more). Seeds from
// 2,000,000 meet a running deletion (DrawDeletion: a deletion, a creation
// of the name under either key held for a stretch of its steps, at times
// a third client deleting or creating): CI runs 600 of them
// (NIVORA_SIMULATION_SEED=2000600-2001999 runs more). Seeds from
// 4,000,000 meet a query's checks of its winners (DrawQueryBeside): CI
// runs 300 of them (NIVORA_SIMULATION_SEED=4000300-4999999 runs more).
// Seeds from 5,000,000 meet a first opening of the index in a process
// (DrawOpening): CI runs 200 of them (NIVORA_SIMULATION_SEED=5000200-5999999
// runs more).
//
// Seeds from 11,000,000 run a creation for longer than the takeover time
// (its store calls slow) while another creation of the name starts on
// the way and must find it running (DrawLongCreation): CI runs 200
// (NIVORA_SIMULATION_SEED=11000200-11999999 runs more).
//
// Seeds from 12,000,000 run, one after the other, a deletion, a creation
// under the index's key that dies once its index is whole but for its
// marker, a load of the name under that key that writes, and a creation
// of the name, which finishes the dead one (DrawUnfinishedCreation): CI
// runs 50 (NIVORA_SIMULATION_SEED=12000050-12999999 runs more).
//
// Seeds from 13,000,000 run readers beside writers of other ids and
// beside trainings (DrawReadsBeside): queries at a filler's own vector
// (filtered or not, top_k 1 to 3, four in a row through one index object),
// at the origin, gets and listings, started at drawn steps of the writer
// or training and held after their first reads; each answer is judged
// against the model, and a read beside a training of a live index must
// answer. CI runs 800 (NIVORA_SIMULATION_SEED=13000800-13999999 runs
// more). Seeds from 14,000,000 run its queries, gets and listings on an
// index of some 1,500 fillers, whose lists a cached reader fills its
// caches from in several store calls, beside three trainings, the reader
// held inside its fill while the next training commits its lists and
// removes those it fills from (DrawWideReadsBeside): CI runs 100
// (NIVORA_SIMULATION_SEED=14000100-14999999 runs more). Which rows the
// fill reads before the removal follows the order of the lists' keys,
// which each training draws afresh: a replay keeps the schedule, but an
// answer taken from half of the lists misses the asked item in some
// replays only.
// NIVORA_SIMULATION_TRACE set names, in a replayed schedule, the
// store and index id (and key count) of every store call.
//
// Seeds from 10,000,000 hold an uncached get between its read of the
// items' location records and its read of their versions' records while a
// writer replaces or deletes them (DrawWholeRead): CI runs 300
// (NIVORA_SIMULATION_SEED=10000300-10999999 runs more).
//
// Four families pause a client's process (simulation_scheduler.h, steps 8
// to 10): the others' clocks pass every lease, marker and takeover time
// meanwhile, and it then goes on or dies. Seeds from 6,000,000 pause a
// deletion at any call, a writer or training past its lease, or a creation
// taking over a stopped deletion, while the others, started once it is
// paused, delete the index, create the name under either key and write
// (DrawPause): CI runs 3,000 of them (NIVORA_SIMULATION_SEED=6003000-6999999
// runs more). Seeds from 7,000,000 pause a writer, training or deletion
// inside a store call that is one transaction on PostgreSQL: the others'
// writes of its rows fail with the store's timeout meanwhile
// (DrawHeldTransaction): CI runs 1,500 (NIVORA_SIMULATION_SEED=7001500-7999999
// runs more). Seeds from 8,000,000 pause a creation that takes over a
// stopped deletion at its call numbered by the seed, most until it dies
// there (DrawTakeoverDeath): CI runs 1,000 (NIVORA_SIMULATION_SEED=8001000-8999999
// runs more). Seeds from 9,000,000 are the runs of DrawPause with the
// client woken around the takeover time, to the millisecond, and the
// clients' clocks apart by up to 20 s (the README's bound) and a fraction
// of a second into a second, so that the others' whole-second dating and
// judging of leases and markers shows (DrawAroundTakeover): CI runs 500
// (NIVORA_SIMULATION_SEED=9000500-9999999 runs more). These runs end,
// after the checks below, by letting every
// lease and marker expire: a listed name must then load under the key of
// its index, or create_index under another key finish it, and after its
// deletion nothing of any index of the name may be left (Ending::Finish),
// but what the README names as the one limit: the rows of a store call
// that a paused writer had begun, made when it woke, when it died after
// (before its next store write could notice that its index was gone).
//
// Besides the model, each run's end checks the claims of versions (no
// record under a key without its METADATA record), that a client that
// opens the index again reads what the stores hold (but what the README
// lets it read as before: the items a killed delete removed, and those a
// killed upsert wrote whose positions its caches counted before the upsert
// stored its tokens), and
// that an index the model says stands takes a fresh client's write, and
// that a write acknowledged at the end to a client that created the index
// is found by a fresh reader under its key.
//
// A failed run prints its seed. NIVORA_SIMULATION_SEED=s replays seed s
// alone and prints its schedule (s-t runs seeds s to t, judged as the
// fixed ones); NIVORA_SIMULATION_RUNS=n runs n seeds more, drawn at random
// (NIVORA_SIMULATION_OPS narrows the operations every run draws from,
// but those of the deletion runs).
// NIVORA_INTERLEAVING_STRIDE=n runs every n-th of the fixed seeds only
// (sanitizer builds: every 5th unless set).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/test_points.h"
#include "encrypted_index/deletion_marker.h"
#include "tests/api/interleaving_checker.h"
#include "tests/api/interleaving_model.h"
#include "tests/api/interleaving_ops.h"
#include "tests/api/interleaving_world.h"
#include "tests/api/simulation_scheduler.h"

namespace nivora_test::interleavings {
namespace {

constexpr uint64_t kFixedSeeds = 2000;
// Seeds after those that hold a client (two in three): CI runs the first
// kHeldSeeds of them too.
constexpr uint64_t kHeldSeeds = 300;
bool HoldsAClient(uint64_t seed) { return seed > kFixedSeeds && seed % 3 != 0; }
constexpr uint64_t kStandardTakeover = 60;  // seconds
// How far apart the clients' clocks may be (the README's bound: a third of
// the takeover time), seconds.
constexpr int64_t kClockSpread = kStandardTakeover / 3;
// The store calls of a creation that takes over a stopped deletion of the
// small index, about.
constexpr uint64_t kTakeoverCalls = 44;
// The first call of a deletion after it stored its marker, about: paused
// from there on, it is a deletion a creation takes over.
constexpr size_t kMarkerStored = 9;

constexpr int64_t kSecond = 1000000000;  // nanoseconds

// Milliseconds, as seconds with three decimals.
std::string Seconds(int64_t millis) {
  char out[32];
  std::snprintf(out, sizeof(out), "%.3f", static_cast<double>(millis) / 1000);
  return out;
}

void SetTakeover(uint64_t seconds) {
  nivora_encrypted_index::internal::encrypted_index::SetDeletionTakeoverSeconds(seconds);
}
constexpr const char* kWriters[] = {"A", "B", "C", "D"};
// Fillers of a wide index: more rows in its lists than a fill of a RAM
// cache reads in one store call (1,000).
constexpr size_t kWideFillers = 1500;
// The store calls of a training of the wide index, about.
constexpr size_t kWideTraining = 150;

// The prepared bases, made once: each with its fillers labelled or not,
// kFillers of them or kWideFillers.
class Bases {
 public:
  const Prepared& Get(Base base, bool labelled, bool wide) {
    auto& slot = prepared_[static_cast<int>(base)][labelled ? 1 : 0][wide ? 1 : 0];
    if (!slot) {
      slot = std::make_unique<Prepared>();
      slot->base = base;
      slot->labelled = labelled;
      if (wide) slot->fillers = kWideFillers;
      Prepare(*slot);
    }
    return *slot;
  }

 private:
  std::unique_ptr<Prepared> prepared_[3][2][2];
};

// Sizes lowered for one run, the standard ones again after it.
class LoweredSizes {
 public:
  explicit LoweredSizes(bool lowered) {
    if (!lowered) return;
    nivora::internal::SetTestSliceSize(2);
    nivora::internal::SetTestRecentEntries(2);
    nivora::internal::SetTestEntryKeyLimit(4);
  }
  ~LoweredSizes() {
    nivora::internal::SetTestSliceSize(0);
    nivora::internal::SetTestRecentEntries(0);
    nivora::internal::SetTestEntryKeyLimit(0);
  }
  LoweredSizes(const LoweredSizes&) = delete;
  LoweredSizes& operator=(const LoweredSizes&) = delete;
};

struct Client {
  Op op;
  bool cached = true;
  int cpu_threads = 1;
  uint64_t top_k = 2;  // of a query
  size_t filler = 0;  // of a query at a filler
  bool query_metadata = false;  // a query asks for its hits' metadata
  // Its process has not opened the index before its operation (a load):
  // its caches are filled from nothing.
  bool fresh = false;
  Party party;
  Done done;
};

bool IsQuery(Op op) { return IsRead(op) && op != Op::kGet && op != Op::kListIds; }

// What a seed draws, before the run.
struct Draw {
  Base base = Base::kSmall;
  bool lowered = false;
  bool same_bits = false;  // every write of an item draws the same version key
  bool labelled = false;  // the fillers carry metadata (FillerMetadata)
  bool wide = false;  // kWideFillers fillers, not kFillers
  std::vector<Client> clients;
  std::vector<std::vector<PlannedEvent>> events;
  // One client held at a call while the others run a stretch, or whole.
  std::optional<size_t> held;
  size_t held_at = 0;
  size_t held_steps = 0;
  std::string held_after;  // held_at counts from its first call of this name
  bool held_named = false;  // held at its call named held_after numbered held_at
  // A client that takes its first step after that many steps of the others.
  std::optional<std::pair<size_t, size_t>> starts_late;
  // Clients that start once the last one has ended.
  std::vector<size_t> late_starters;
  // Two cached clients in one process: the second opens its index object
  // in the first's process (its caches, its quantizer entry, its death).
  std::optional<std::pair<size_t, size_t>> one_process;
  // Pauses of clients' processes (Scheduler's steps 8 to 10), each at a
  // call of its client (named: its call of that name numbered `at`) for a
  // stretch of the others' steps; clients that start once another's pause
  // began (client, other), or once another ended.
  struct Paused {
    size_t client = 0;
    size_t at = 0;
    size_t steps = SIZE_MAX;
    std::string named;
    Pause pause;
  };
  std::vector<Paused> pauses;
  std::vector<std::pair<size_t, size_t>> start_once_paused;
  std::vector<std::pair<size_t, size_t>> start_after;
  // Each client starts once the one before has ended (start_after): the
  // model takes their effects in that order alone.
  bool in_order = false;
  // Stopped deletions are taken over after the standard time only (never
  // at once): the pauses move the clocks past it.
  bool standard_takeover = false;

  // A client whose store calls each take this long (Scheduler::SlowCalls),
  // milliseconds.
  std::optional<std::pair<size_t, int64_t>> slow;
  // The clocks of the run (Scheduler::SetClocks): its start and each
  // client's offset, nanoseconds; unset: the scheduler's.
  std::optional<int64_t> clock_start;
  std::vector<int64_t> clock_offsets;

  std::string Describe() const {
    std::string out = std::string(base == Base::kSmall ? "small" : base == Base::kLarge ? "large" : "trained") +
                      " index" + (labelled ? " of labelled fillers" : "") + (wide ? ", wide" : "") + (lowered ? ", lowered sizes" : "") + (same_bits ? ", same version bits" : "") + ";";
    if (clock_start) {
      out += " starts " + Seconds((*clock_start % kSecond) / 1000000) + " s into a second;";
      for (size_t c = 0; c < clock_offsets.size(); ++c) {
        out += std::string(" ") + kWriters[c] + "'s clock " + Seconds(clock_offsets[c] / 1000000) + " s ahead;";
      }
    }
    for (size_t c = 0; c < clients.size(); ++c) {
      out += std::string(" ") + kWriters[c] + "=" + OpName(clients[c].op, base) +
             (clients[c].cached ? " cached" : " uncached") +
             (clients[c].cpu_threads > 1 ? " 2 threads" : "") +
             (clients[c].op == Op::kQueryFiller || clients[c].op == Op::kQueryFillerFiltered
                  ? " at " + FillerId(clients[c].filler)
                  : "") +
             (clients[c].top_k != 2 && IsQuery(clients[c].op) ? " top_k " + std::to_string(clients[c].top_k) : "") +
             (clients[c].query_metadata && IsQuery(clients[c].op) ? " with metadata" : "") +
             (clients[c].fresh ? " in a new process" : "");
      for (const PlannedEvent& e : events[c]) {
        out += std::string(" (") + ModeName(e.mode) + " at call " + std::to_string(e.at) +
               (e.after.empty() ? "" : " after " + e.after + " " + std::to_string(e.nth)) + ")";
      }
      if (std::count(late_starters.begin(), late_starters.end(), c)) out += " (starts once C has ended)";
      if (slow && slow->first == c) out += " (each call " + Seconds(slow->second) + " s)";
      if (one_process && one_process->second == c) out += std::string(" (in ") + kWriters[one_process->first] + "'s process)";
      if (starts_late && starts_late->first == c) {
        out += starts_late->second == SIZE_MAX ? std::string(" (starts once another is held)")
                                               : " (starts after " + std::to_string(starts_late->second) + " steps)";
      }
      for (const Paused& p : pauses) {
        if (p.client != c) continue;
        // A pause of no time is a hold.
        const bool held = p.pause.millis == 0;
        out += std::string(held ? " (held" : " (paused") + (p.pause.in_call ? " inside" : "") + " at its " +
               (p.named.empty() ? "call " + std::to_string(p.at) : p.named + " " + std::to_string(p.at)) + " for " +
               (p.steps == SIZE_MAX ? std::string("the others whole") : std::to_string(p.steps) + " steps") +
               (held ? std::string()
                     : ", " + Seconds(p.pause.millis) + " s; " +
                           (p.pause.dies_at == SIZE_MAX ? std::string("goes on")
                                                        : "dies " + std::to_string(p.pause.dies_at) + " calls on")) +
               ")";
      }
      for (const auto& [late, other] : start_once_paused) {
        if (late == c) out += std::string(" (starts once ") + kWriters[other] + " is paused)";
      }
      for (const auto& [late, other] : start_after) {
        if (late == c) out += std::string(" (starts once ") + kWriters[other] + " has ended)";
      }
      if (held == c) {
        out += (held_named ? " (held at its " + held_after + " " + std::to_string(held_at)
                           : " (held at call " + std::to_string(held_at) + (held_after.empty() ? "" : " after " + held_after)) +
               " for " +
               (held_steps == SIZE_MAX ? std::string("the others whole") : std::to_string(held_steps) + " steps") + ")";
      }
      out += ";";
    }
    return out;
  }
};

// The operations runs draw from: NIVORA_SIMULATION_OPS="<op>,<op>,..."
// (names as printed; train_first and train_again are one) narrows them,
// to search for runs of a few kinds.
std::vector<Op> DrawnOps() {
  const char* wanted = std::getenv("NIVORA_SIMULATION_OPS");
  std::set<std::string> names;
  std::istringstream list(wanted == nullptr ? "" : wanted);
  for (std::string name; std::getline(list, name, ',');) names.insert(name);
  std::vector<Op> ops;
  for (Op op : kOps) {
    if (wanted == nullptr || names.count(OpName(op, Base::kSmall)) || names.count(OpName(op, Base::kLargeTrained))) {
      ops.push_back(op);
    }
  }
  if (ops.empty()) throw std::runtime_error("NIVORA_SIMULATION_OPS names no operation");
  return ops;
}

// For each client, three runs in five: a call that fails, loses its
// answer or kills the process, and at times a second one after it.
void DrawEvents(std::mt19937_64& rng, Draw& d) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Mode kEvents[] = {Mode::kFail, Mode::kLose, Mode::kDie};
  for (size_t c = 0; c < d.clients.size(); ++c) {
    std::vector<PlannedEvent> events;
    if (below(5) < 3) {
      // Early calls more often: most operations make a few dozen.
      const size_t at = below(2) ? below(16) : below(120);
      events.push_back({at, kEvents[below(3)], "", 0});
      if (events.back().mode != Mode::kDie && below(4) == 0) {
        events.push_back({at + 1 + below(40), kEvents[below(3)], "", 0});
      }
    }
    d.events.push_back(std::move(events));
  }
}

// The index a run starts from (a larger one when a client trains), whether
// its sizes are lowered and its version bits the same, and its events.
void DrawIndexAndEvents(std::mt19937_64& rng, bool training, Draw& d) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  d.base = training ? (below(2) ? Base::kLarge : Base::kLargeTrained)
                    : (below(3) == 0 ? Base::kLargeTrained : Base::kSmall);
  d.lowered = below(2) == 1;
  d.same_bits = below(3) == 0;
  DrawEvents(rng, d);
}

Draw DrawRun(std::mt19937_64& rng, bool hold) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  Draw d;
  const size_t n = 2 + below(2);
  bool training = false;
  // The first client writes (when the operations drawn from hold a
  // write): runs of reads alone find little.
  std::vector<Op> writes;
  for (Op op : ops) {
    if (!IsRead(op) && op != Op::kLoadIndex) writes.push_back(op);
  }
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0 && !writes.empty() ? writes[below(writes.size())] : ops[below(ops.size())];
    client.cached = below(3) != 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    training = training || client.op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  DrawIndexAndEvents(rng, training, d);
  if (hold) {
    // Most often the last client starts late: it meets the others at any
    // step of theirs.
    d.held = below(2) ? n - 1 : below(n);
    d.held_at = below(2) ? 0 : below(2) ? below(16) : below(120);
    d.held_steps = below(4) == 0 ? SIZE_MAX : 1 + below(below(3) ? 60 : 8);
  }
  return d;
}

// A run that meets a refill: a writer whose change the others log, a
// cached client that catches up after it (its sizes lowered, the log
// names no keys it can patch by: it refills), held at a read of its
// refill while a third writer takes positions and stores its tokens, and
// dies right after.
Draw DrawRefill(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  std::vector<Op> writes, others;
  for (Op op : ops) {
    if (op == Op::kUpsertNew || op == Op::kUpsertAgain) writes.push_back(op);
    if (op != Op::kTrain && op != Op::kDeleteIndex && op != Op::kCreateSameKey && op != Op::kCreateOtherKey) {
      others.push_back(op);
    }
  }
  if (writes.empty()) writes = ops;
  if (others.empty()) others = ops;
  Draw d;
  d.lowered = true;
  d.same_bits = below(3) == 0;
  d.base = below(3) == 0 ? Base::kLargeTrained : Base::kSmall;
  for (size_t c = 0; c < 3; ++c) {
    Client client;
    client.op = c == 1 ? others[below(others.size())] : writes[below(writes.size())];
    client.cached = c == 1 || below(2) == 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    d.clients.push_back(std::move(client));
  }
  // Its payload rows, then its tokens, are stored by the same call.
  d.events = {{{1, Mode::kDie, "BatchPushItems", 1 + below(3)}}, {}, {}};
  d.held = 1;
  d.held_after = "GetAllKeys";
  d.held_at = 1 + below(2);
  d.held_steps = 4 + below(12);
  d.late_starters = {0, 1};
  return d;
}

// A run that meets a running deletion: a deletion of the index, and a
// creation of its name (under the index's key or another) held at its
// first call for a stretch of the deletion's steps, so that it finds the
// deletion's marker at any step of it (stored and running, the name gone
// or not, the marker gone); at times a third client deletes or creates
// too.
Draw DrawDeletion(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kCreations[] = {Op::kCreateSameKey, Op::kCreateOtherKey};
  constexpr Op kThirds[] = {Op::kDeleteIndex, Op::kCreateSameKey, Op::kCreateOtherKey};
  Draw d;
  const size_t n = 2 + below(2);
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0 ? Op::kDeleteIndex : c == 1 ? kCreations[below(2)] : kThirds[below(3)];
    client.cached = below(3) != 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    d.clients.push_back(std::move(client));
  }
  d.base = below(3) == 0 ? Base::kLargeTrained : Base::kSmall;
  d.lowered = below(2) == 1;
  d.same_bits = below(3) == 0;
  DrawEvents(rng, d);
  // A deletion of the small index makes some sixty calls.
  d.held = 1;
  d.held_steps = 1 + below(70);
  return d;
}

// Half the runs whose first client (a writer) and another are cached put
// those two in one process, so that they share its RAM caches: two
// threads of a process set one key (SharedCache, Key order). Drawn from a
// generator of its own, so that runs of separate processes stay as they
// were. Both run on one thread: a worker thread's store call or lock wait
// could not be told apart from its partner's.
void DrawOneProcess(uint64_t seed, Draw& d) {
  std::mt19937_64 rng(seed ^ 0x6f6e652070726f63ULL);
  std::vector<size_t> others;
  for (size_t c = 1; c < d.clients.size(); ++c) {
    if (d.clients[c].cached) others.push_back(c);
  }
  if (!d.clients[0].cached || others.empty() || rng() % 2 == 0) return;
  const size_t second = others[rng() % others.size()];
  d.one_process = {0, second};
  d.clients[0].cpu_threads = 1;
  d.clients[second].cpu_threads = 1;
}

// A run of two writers of the same items in one process, the first two
// clients (at times a third client beside them, of any operation): one
// writes, the other writes or deletes the same items (one in four: any
// operation). Events come more rarely than elsewhere, so that more runs
// reach the readers with the process standing. Uniform picks seldom keep
// a client between its store's answer and its write-through for the
// half-dozen steps another's write of the item takes: most runs hold it
// there.
Draw DrawOneProcessRun(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  std::vector<Op> writes;
  for (Op op : ops) {
    if (op == Op::kUpsertNew || op == Op::kUpsertAgain || op == Op::kDelete) writes.push_back(op);
  }
  if (writes.empty()) writes = ops;
  Draw d;
  const size_t n = below(3) == 0 ? 3 : 2;
  bool training = false;
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0 || (c == 1 && below(4) != 0) ? writes[below(writes.size())] : ops[below(ops.size())];
    client.cached = c < 2 || below(3) != 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    training = training || client.op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  // One thread each, as in DrawOneProcess.
  d.clients[0].cpu_threads = 1;
  d.clients[1].cpu_threads = 1;
  DrawIndexAndEvents(rng, training, d);
  for (std::vector<PlannedEvent>& events : d.events) {
    if (below(2) == 0) events.clear();
  }
  d.one_process = {0, 1};
  // Two runs in three hold one of the two at a write-through: the other,
  // started some steps later, reads, sets and writes its items through
  // meanwhile.
  if (below(3) != 0) {
    d.held = below(2);
    d.starts_late = {1 - *d.held, below(16)};
    d.held_named = true;
    d.held_after = Scheduler::kWriteThrough;
    // An upsert's compare-and-sets alternate: a slice's claim of versions,
    // then its items' location records (the keys two writers share).
    d.held_at = below(4) == 0 ? 2 * below(3) : 1 + 2 * below(3);
    d.held_steps = below(2) == 0 ? SIZE_MAX : 4 + below(16);
  }
  return d;
}

// A run that meets a query's checks of its winners: an uncached query
// (top_k 2 to 8, one in four filtered) beside a writer of the items it
// ranks, held at a compare-and-set of its location records (its tokens
// stored) for a stretch of the query's steps. The versions it writes
// become current at any step of the query: before it reads its tokens,
// between those reads and its check of its winners' records, or between
// two such checks (a query that finds too few current winners ranks again
// deeper and checks again). At times a third client of any operation.
Draw DrawQueryBeside(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  constexpr Op kWrites[] = {Op::kUpsertAgain, Op::kUpsertAgain, Op::kUpsertNew, Op::kDelete};
  constexpr uint64_t kTopK[] = {2, 3, 4, 8};
  Draw d;
  const size_t n = below(3) == 0 ? 3 : 2;
  bool training = false;
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0   ? kWrites[below(4)]
                : c == 1 ? (below(4) == 0 ? Op::kQueryFiltered : Op::kQuery)
                         : ops[below(ops.size())];
    client.cached = c != 1 && below(2) == 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    if (c == 1) client.top_k = kTopK[below(4)];
    training = training || client.op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  DrawIndexAndEvents(rng, training, d);
  for (std::vector<PlannedEvent>& events : d.events) {
    if (below(2) == 0) events.clear();
  }
  // An upsert's compare-and-sets alternate, slice by slice (two with the
  // sizes lowered): a claim of versions, then the location records. A
  // delete's are location records only.
  const size_t slices = d.lowered ? 2 : 1;
  d.held = 0;
  d.held_named = true;
  d.held_after = "CompareAndSetItems";
  d.held_at = d.clients[0].op == Op::kDelete ? below(slices) : 1 + 2 * below(slices);
  // Most often the query starts once the writer is held (its hold, set
  // first, then lets the query run): it reads the tokens stored.
  d.held_steps = 1 + below(12);
  d.starts_late = {1, below(3) == 0 ? below(16) : SIZE_MAX};
  return d;
}

// A run that meets a first opening: a cached client opens the index in a
// process that never had it open, so that its caches are refilled from
// nothing, and is held at a read of that refill for a stretch of a
// writer's steps. The writer takes positions, stores its tokens and makes
// its items current meanwhile; in two runs of three it dies after a slice
// (its change never logged). At times a third client of any operation.
Draw DrawOpening(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  Draw d;
  const size_t n = below(3) == 0 ? 3 : 2;
  bool training = false;
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0   ? (below(2) ? Op::kUpsertNew : Op::kUpsertAgain)
                : c == 1 ? Op::kLoadIndex
                         : ops[below(ops.size())];
    client.cached = c == 1 || below(2) == 0;
    client.fresh = c == 1;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    training = training || client.op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  d.base = training ? (below(2) ? Base::kLarge : Base::kLargeTrained)
                    : (below(3) == 0 ? Base::kLargeTrained : Base::kSmall);
  d.lowered = true;
  d.same_bits = below(3) == 0;
  // Its payload rows, then its tokens, are stored by the same call: it
  // dies at the call after a slice's tokens, or after its first slice.
  d.events.assign(n, {});
  if (below(3) != 0) d.events[0] = {{1, Mode::kDie, "BatchPushItems", 1 + below(3)}};
  d.held = 1;
  d.held_after = "GetAllKeys";
  d.held_at = 1 + below(3);
  d.held_steps = 2 + below(14);
  d.starts_late = {1, below(12)};
  return d;
}

// A run that meets a whole read's second look at the location records: an
// uncached get of every item, held after its first read of their location
// records (at times after a later round's) for a stretch of the steps of a
// writer that replaces or deletes them. The writer, held at the
// compare-and-set of its location records until the get has read them,
// makes its versions current and removes the versions they replaced
// between the get's read of a location record and its read of the
// version's records. At times a third client of any operation.
Draw DrawWholeRead(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<Op> ops = DrawnOps();
  constexpr Op kWrites[] = {Op::kUpsertAgain, Op::kUpsertAgain, Op::kDelete};
  Draw d;
  const size_t n = below(3) == 0 ? 3 : 2;
  bool training = false;
  for (size_t c = 0; c < n; ++c) {
    Client client;
    client.op = c == 0 ? Op::kGet : c == 1 ? kWrites[below(3)] : ops[below(ops.size())];
    client.cached = c != 0 && below(2) == 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    training = training || client.op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  DrawIndexAndEvents(rng, training, d);
  for (std::vector<PlannedEvent>& events : d.events) {
    if (below(2) == 0) events.clear();
  }
  // The get's hold is set first: it applies while both wait at theirs.
  d.held = 0;
  d.held_named = true;
  d.held_after = "BatchGetItems";
  d.held_at = below(3) == 0 ? below(3) : 0;
  d.held_steps = 1 + below(60);
  // An upsert's compare-and-sets alternate, slice by slice: a claim of
  // versions, then the location records. A delete's are location records
  // only.
  const size_t slices = d.lowered ? 2 : 1;
  Draw::Paused writer;
  writer.client = 1;
  writer.named = "CompareAndSetItems";
  writer.at = d.clients[1].op == Op::kDelete ? below(slices) : 1 + 2 * below(slices);
  writer.steps = 1 + below(8);
  d.pauses.push_back(writer);
  return d;
}

// A run of readers beside writers of other items and beside trainings:
// a reader of the index of labelled fillers (a query at a filler's own
// vector, filtered or not, top_k 1 to 3, with its hits' metadata; a query
// at the origin; a get; a listing) beside a writer of new ids (in several
// slices, most often with the sizes lowered), a deletion of other items,
// a training or three trainings one after the other. The reader starts
// after a drawn number of the other's steps, and is then, at times, held
// at one of its first calls for a stretch of them; at times a third
// client writes, trains or reads. The readers meet no event: they must answer, as the model says.
Draw DrawReadsBeside(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kChanges[] = {Op::kUpsertNew, Op::kUpsertNew, Op::kDelete, Op::kTrain, Op::kTrainRepeatedly};
  constexpr Op kReads[] = {Op::kQueryFiller, Op::kQueryFiller, Op::kQueryFillerFiltered, Op::kQuery,
                           Op::kQueryFiltered, Op::kGet, Op::kListIds, Op::kListIds};
  constexpr uint64_t kTopK[] = {1, 1, 2, 3};
  Draw d;
  d.labelled = true;
  const size_t n = below(3) == 0 ? 3 : 2;
  for (size_t c = 0; c < n; ++c) {
    Client client;
    const bool reads = c == 1 || (c == 2 && below(2) == 0);
    client.op = reads ? kReads[below(8)] : kChanges[below(5)];
    client.cached = below(2) == 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    client.top_k = kTopK[below(4)];
    // Filtered at a filler: one the filter keeps.
    client.filler = below(kFillers) & (client.op == Op::kQueryFillerFiltered ? ~size_t{1} : ~size_t{0});
    client.query_metadata = true;
    d.clients.push_back(std::move(client));
  }
  d.base = below(4) == 0 ? Base::kLarge : Base::kLargeTrained;
  // Lowered sizes cut a training's writes into some ten times the calls.
  const Op first = d.clients[0].op;
  const bool trains = first == Op::kTrain || first == Op::kTrainRepeatedly;
  d.lowered = !trains && below(4) != 0;
  d.same_bits = below(4) == 0;
  d.events.assign(n, {});
  // At times a call of a writer or training fails, loses its answer or
  // kills it: the readers beside it still answer.
  for (size_t c = 0; c < n; ++c) {
    if (IsRead(d.clients[c].op) || below(4) != 0) continue;
    constexpr Mode kEvents[] = {Mode::kFail, Mode::kLose, Mode::kDie};
    d.events[c] = {{below(60), kEvents[below(3)], "", 0}};
  }
  // A training makes some 150 calls, three of them three times that;
  // a write of the new ids a few dozen.
  const size_t span = first == Op::kTrainRepeatedly ? 450 : first == Op::kTrain ? 150 : 40;
  // Beside a training, half the runs start the reader shortly before a
  // commit of its lists (some 110 calls into each training of the
  // prepared index).
  const size_t nth = first == Op::kTrainRepeatedly ? below(3) : 0;
  d.starts_late = {1, trains && below(2) == 0 ? 150 * nth + 80 + below(35) : below(span)};
  // Two runs in three then hold it after its first reads (the change
  // record, the counters, the tokens) while the other goes on: a training
  // commits its lists and removes the old ones some thirty calls apart.
  if (below(3) != 0) {
    d.held = 1;
    d.held_at = 1 + below(5);
    d.held_steps = 1 + below(60);
  }
  return d;
}

// The runs of DrawReadsBeside on a wide index (kWideFillers labelled
// fillers): a fill of a reader's RAM caches from lists it has not read
// yet takes several store calls, between which a training may commit its
// lists and remove those being read. Three trainings one after the
// other; a cached reader on one thread (each of its reads a step of its
// own) that starts shortly before the second or third commits, so that
// it fills its caches from the lists of the one before, and is held at
// one of the fill's reads (most often the second of payload rows) for a
// stretch of the training's steps.
Draw DrawWideReadsBeside(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kReads[] = {Op::kQueryFiller, Op::kQueryFiller, Op::kQueryFiller, Op::kQueryFillerFiltered,
                           Op::kQuery, Op::kGet, Op::kListIds};
  constexpr uint64_t kTopK[] = {1, 1, 2, 3};
  Draw d;
  d.labelled = true;
  d.wide = true;
  d.base = below(4) == 0 ? Base::kLarge : Base::kLargeTrained;
  d.same_bits = below(4) == 0;
  for (size_t c = 0; c < 2; ++c) {
    Client client;
    client.op = c == 0 ? Op::kTrainRepeatedly : kReads[below(7)];
    client.cached = c == 1 || below(2) == 0;
    client.top_k = kTopK[below(4)];
    client.filler = below(kFillers) & (client.op == Op::kQueryFillerFiltered ? ~size_t{1} : ~size_t{0});
    client.query_metadata = true;
    d.clients.push_back(std::move(client));
  }
  d.events.assign(2, {});
  // Each training of the wide index makes some 150 calls, and commits its
  // lists some 110 calls in; the reader's fill of the tokens takes four
  // reads, of the payload rows two (its reads of them numbered 4 and 5).
  d.starts_late = {1, kWideTraining * (1 + below(2)) + 80 + below(40)};
  d.held = 1;
  d.held_named = true;
  d.held_after = "BatchGetVariable";
  d.held_at = below(3) == 0 ? 1 + below(5) : 5;
  d.held_steps = 10 + below(50);
  return d;
}

// What the pause families share: the index (a larger one when a client
// trains), the clients of `ops` (cached or not, one or two threads), the
// standard takeover time, and rarely an event of a client that is not
// paused.
Draw DrawPausedRun(std::mt19937_64& rng, const std::vector<Op>& ops) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Draw d;
  bool training = false;
  for (Op op : ops) {
    Client client;
    client.op = op;
    client.cached = below(3) != 0;
    client.cpu_threads = below(3) == 0 ? 2 : 1;
    training = training || op == Op::kTrain;
    d.clients.push_back(std::move(client));
  }
  DrawIndexAndEvents(rng, training, d);
  for (std::vector<PlannedEvent>& events : d.events) {
    if (below(3) != 0) events.clear();
  }
  d.standard_takeover = true;
  return d;
}

// How long a pause lasts, in milliseconds: past every lease and marker
// (60 s), at times well past.
int64_t PastTakeover(std::mt19937_64& rng) {
  std::uniform_int_distribution<int64_t> minutes(0, 3);
  return 1000 * (minutes(rng) == 0 ? 600 + 60 * minutes(rng) : 61 + 10 * minutes(rng));
}

// Around the takeover time, to the millisecond: from where a client whose
// clock runs the most ahead (kClockSpread) may count the paused one's
// lease or marker expired, to just past where every client does; in half
// the runs within the second before and the half second after it.
int64_t AroundTakeover(std::mt19937_64& rng) {
  const int64_t takeover = 1000 * static_cast<int64_t>(kStandardTakeover);
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    return std::uniform_int_distribution<int64_t>(takeover - 1500, takeover + 500)(rng);
  }
  return std::uniform_int_distribution<int64_t>(takeover - 1000 * kClockSpread - 1000, takeover + 1000)(rng);
}

// Client p paused at call `at` (or its call `named` numbered `at`) for a
// stretch of the others' steps, then going on or dying a few calls on
// (at the call it was held at: unapplied); the others start once it is
// paused. The client it paused, if any, starts the others' wait instead.
void PauseClient(std::mt19937_64& rng, Draw& d, size_t p, size_t at, std::string named, bool in_call,
                 int64_t (*length)(std::mt19937_64&) = PastTakeover) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Draw::Paused paused;
  paused.client = p;
  paused.at = at;
  paused.named = std::move(named);
  paused.steps = below(3) == 0 ? SIZE_MAX : 1 + below(80);
  paused.pause.millis = length(rng);
  paused.pause.in_call = in_call;
  paused.pause.dies_at = below(2) == 0 ? SIZE_MAX : below(4);
  d.pauses.push_back(paused);
  for (size_t c = p + 1; c < d.clients.size(); ++c) d.start_once_paused.emplace_back(c, p);
}

// A run of a client paused between two store calls for longer than every
// lease and marker lasts (Scheduler's step 8), while the others, started
// once it is paused, delete or create the index and write; it then goes
// on or dies. One of:
//   a deletion paused at any call (before it marked the change record,
//   after, inside its removal of rows), while the name is created again
//   under its key or another and written to, at times beside a third
//   client (a writer or training of the old index, a deletion, a
//   creation);
//   a writer or training paused past its lease, while the index is
//   deleted and its name created again and written to;
//   a creation that takes over a deletion paused for good (it dies as it
//   wakes) paused itself, while another creates the name and writes.
Draw DrawPauseOf(std::mt19937_64& rng, int64_t (*length)(std::mt19937_64&)) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kCreations[] = {Op::kCreateSameKeyAndWrite, Op::kCreateSameKeyAndWrite, Op::kCreateOtherKeyAndWrite};
  constexpr Op kWrites[] = {Op::kUpsertNew, Op::kUpsertAgain, Op::kDelete, Op::kTrain};
  constexpr Op kThirds[] = {Op::kUpsertNew, Op::kUpsertAgain, Op::kTrain, Op::kDeleteIndex,
                            Op::kCreateOtherKeyAndWrite, Op::kGet};
  switch (below(3)) {
    case 0: {
      std::vector<Op> ops = {Op::kDeleteIndex, kCreations[below(3)]};
      if (below(2) == 0) ops.push_back(kThirds[below(6)]);
      Draw d = DrawPausedRun(rng, ops);
      // A deletion of the small index makes some sixty calls.
      PauseClient(rng, d, 0, below(d.base == Base::kSmall ? 70 : 120), "", false, length);
      return d;
    }
    case 1: {
      Draw d = DrawPausedRun(rng, {kWrites[below(4)], Op::kDeleteIndex, kCreations[below(3)]});
      PauseClient(rng, d, 0, below(d.clients[0].op == Op::kTrain ? 80 : 30), "", false, length);
      if (below(3) != 0) d.start_after.emplace_back(2, 1);
      return d;
    }
    default: {
      constexpr Op kTakeovers[] = {Op::kCreateSameKey, Op::kCreateOtherKey, Op::kCreateSameKeyAndWrite,
                                   Op::kCreateOtherKeyAndWrite};
      Draw d = DrawPausedRun(rng, {Op::kDeleteIndex, kTakeovers[below(4)], kCreations[below(3)]});
      const bool same = d.clients[1].op == Op::kCreateSameKey || d.clients[1].op == Op::kCreateSameKeyAndWrite;
      if (same && below(2) == 0) d.clients[2].op = Op::kCreateOtherKeyAndWrite;
      PauseClient(rng, d, 0, kMarkerStored + below(40), "", false);
      d.pauses.back().steps = SIZE_MAX;
      d.pauses.back().pause.dies_at = 0;
      d.start_once_paused = {{1, 0}};
      PauseClient(rng, d, 1, below(30), "", false, length);
      return d;
    }
  }
}

Draw DrawPause(std::mt19937_64& rng) { return DrawPauseOf(rng, PastTakeover); }

// The runs of DrawPause with the paused client woken around the takeover
// time (AroundTakeover), each client's clock up to kClockSpread ahead of
// the others', and the run starting at any millisecond of a second: the
// others date and judge the paused one's lease or marker by whole seconds
// of their own clocks, it times its own by its steady clock.
Draw DrawAroundTakeover(std::mt19937_64& rng) {
  Draw d = DrawPauseOf(rng, AroundTakeover);
  std::uniform_int_distribution<int64_t> millis(0, 999);
  std::uniform_int_distribution<int64_t> ahead(0, 1000 * kClockSpread);
  d.clock_start = 2000000000 * kSecond + millis(rng) * 1000000;
  for (size_t c = 0; c < d.clients.size(); ++c) {
    // One in three a clock that agrees with the first client's.
    d.clock_offsets.push_back(c > 0 && millis(rng) % 3 == 0 ? 0 : ahead(rng) * 1000000);
  }
  return d;
}

// A run of a client paused inside a store call that is one transaction on
// PostgreSQL (a batch push, a change record's or counter map's
// compare-and-set, a store's removal of an index's rows), holding its rows
// (Scheduler's step 9): the others' writes of them time out meanwhile. A
// writer or training beside a deletion and a creation of the name, or a
// deletion beside a creation (and at times a writer of the old index).
Draw DrawHeldTransaction(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kCreations[] = {Op::kCreateSameKeyAndWrite, Op::kCreateOtherKeyAndWrite};
  constexpr Op kWrites[] = {Op::kUpsertNew, Op::kUpsertAgain, Op::kDelete, Op::kTrain};
  constexpr const char* kWriterCalls[] = {"BatchPushItems", "BatchPushVariable", "CompareAndSetMap",
                                          "CompareAndSetCounterMap"};
  constexpr const char* kDeletionCalls[] = {"DeleteIndex", "DeleteIndex", "CompareAndSetMap"};
  if (below(2) == 0) {
    Draw d = DrawPausedRun(rng, {kWrites[below(4)], Op::kDeleteIndex, kCreations[below(2)]});
    PauseClient(rng, d, 0, below(3), kWriterCalls[below(4)], true);
    if (below(2) == 0) d.start_after.emplace_back(2, 1);
    return d;
  }
  std::vector<Op> ops = {Op::kDeleteIndex, kCreations[below(2)]};
  if (below(2) == 0) ops.push_back(kWrites[below(4)]);
  Draw d = DrawPausedRun(rng, ops);
  PauseClient(rng, d, 0, below(6), kDeletionCalls[below(3)], true);
  return d;
}

// A creation that takes over a stopped deletion (paused for good at any
// call, it dies as it wakes), paused at its call numbered by the seed
// (every call of such a creation, one a seed): in three runs of four until
// the end, so that it dies there, its call unapplied; else for a stretch
// of steps of a creation of the name under another key that writes, then
// going on or dying. A creation that writes, under either key, follows it
// in half the runs of the first kind.
Draw DrawTakeoverDeath(std::mt19937_64& rng, uint64_t nth) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kTakeovers[] = {Op::kCreateSameKey, Op::kCreateOtherKey, Op::kCreateSameKeyAndWrite,
                               Op::kCreateOtherKeyAndWrite};
  constexpr Op kCreations[] = {Op::kCreateSameKeyAndWrite, Op::kCreateOtherKeyAndWrite};
  const bool dies = below(4) != 0;
  std::vector<Op> ops = {Op::kDeleteIndex, kTakeovers[below(4)]};
  if (!dies || below(2) == 0) ops.push_back(dies ? kCreations[below(2)] : Op::kCreateOtherKeyAndWrite);
  Draw d = DrawPausedRun(rng, ops);
  d.events.assign(ops.size(), {});
  PauseClient(rng, d, 0, kMarkerStored + below(40), "", false);
  d.pauses.back().steps = SIZE_MAX;
  d.pauses.back().pause.dies_at = 0;
  d.start_once_paused = {{1, 0}};
  PauseClient(rng, d, 1, nth % kTakeoverCalls, "", false);
  if (dies) {
    d.pauses.back().steps = SIZE_MAX;
    d.pauses.back().pause.dies_at = 0;
  }
  return d;
}

// A creation that runs for longer than the takeover time: it takes over a
// stopped deletion (paused for good after it stored its marker) of a large
// index, each of its store calls taking 2 to 5 s, so that its marker would
// expire on the way unless it stored it again. A creation of the name
// under either key starts after a stretch of its steps (some sixty in
// all) and must find it running. In half the runs the long creation dies
// at one of its calls.
Draw DrawLongCreation(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kTakeovers[] = {Op::kCreateSameKey, Op::kCreateOtherKey, Op::kCreateSameKeyAndWrite,
                               Op::kCreateOtherKeyAndWrite};
  constexpr Op kThirds[] = {Op::kCreateSameKeyAndWrite, Op::kCreateOtherKeyAndWrite};
  Draw d = DrawPausedRun(rng, {Op::kDeleteIndex, kTakeovers[below(4)], kThirds[below(2)]});
  d.base = below(2) ? Base::kLarge : Base::kLargeTrained;
  d.events.assign(3, {});
  PauseClient(rng, d, 0, kMarkerStored + below(40), "", false);
  d.pauses.back().steps = SIZE_MAX;
  d.pauses.back().pause.dies_at = 0;
  d.start_once_paused = {{1, 0}, {2, 0}};
  d.slow = {1, 2000 + static_cast<int64_t>(below(3000))};
  if (below(2) == 0) d.events[1] = {{below(60), Mode::kDie, "", 0}};
  d.starts_late = {2, 10 + below(50)};
  return d;
}

// A creation that dies once it claimed the name, before its index is
// whole, and a load of the name under its key that then writes: the load
// must say the index does not exist, since the next creation of the name
// finishes that creation and removes its index. One after the other: a
// deletion of the index, the creation under its key (dying once its index
// is whole but for its marker), the load, and a creation of the name under
// either key (at once: every deletion of the run has ended).
Draw DrawUnfinishedCreation(std::mt19937_64& rng) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr Op kCreations[] = {Op::kCreateSameKey, Op::kCreateOtherKey};
  Draw d = DrawPausedRun(rng, {Op::kDeleteIndex, Op::kCreateSameKey, Op::kLoadIndexAndWrite, kCreations[below(2)]});
  d.standard_takeover = false;
  d.events.assign(4, {});
  d.events[1] = {{1 + below(2), Mode::kDie, "CompareAndSetMap", 1}};
  d.start_after = {{1, 0}, {2, 1}, {3, 2}};
  d.in_order = true;
  return d;
}

// The families of seeds, a million each from `first`, each drawn by its
// own `draw` (given the seed's number in its family); CI runs the first
// `in_ci` of each. Other seeds are drawn by DrawRun.
struct Family {
  uint64_t first;
  uint64_t in_ci;
  Draw (*draw)(std::mt19937_64&, uint64_t nth);
};
// A draw that does not depend on the seed's number.
template <Draw (*draw)(std::mt19937_64&)>
Draw Any(std::mt19937_64& rng, uint64_t) {
  return draw(rng);
}
constexpr uint64_t kFamilySpan = 1000000;
constexpr Family kFamilies[] = {
    {1 * kFamilySpan, 200, Any<DrawRefill>},         // a refill beside a writer that dies
    {2 * kFamilySpan, 600, Any<DrawDeletion>},       // a creation beside a running deletion
    {3 * kFamilySpan, 500, Any<DrawOneProcessRun>},  // two writers of one process
    {4 * kFamilySpan, 300, Any<DrawQueryBeside>},    // a writer held beside an uncached query
    {5 * kFamilySpan, 200, Any<DrawOpening>},        // a first opening beside a writer
    {6 * kFamilySpan, 3000, Any<DrawPause>},           // a client paused past every lease
    {7 * kFamilySpan, 1500, Any<DrawHeldTransaction>},  // a client paused inside a transaction
    {8 * kFamilySpan, 1000, DrawTakeoverDeath},         // a creation taking over dies at each call
    {9 * kFamilySpan, 500, Any<DrawAroundTakeover>},    // a client woken around the takeover time
    {10 * kFamilySpan, 300, Any<DrawWholeRead>},        // a writer between a whole read's reads
    {11 * kFamilySpan, 200, Any<DrawLongCreation>},     // a creation that runs past the takeover time
    {12 * kFamilySpan, 50, Any<DrawUnfinishedCreation>},  // a load beside a creation that died
    {13 * kFamilySpan, 800, Any<DrawReadsBeside>},        // reads beside writers of other ids, trainings
    {14 * kFamilySpan, 100, Any<DrawWideReadsBeside>},    // reads of several calls beside trainings
};

const Family* FamilyOf(uint64_t seed) {
  for (const Family& family : kFamilies) {
    if (seed >= family.first && seed < family.first + kFamilySpan) return &family;
  }
  return nullptr;
}

// A seed's draw: of its family, else DrawRun, where half the runs put two
// cached clients in one process (DrawOneProcess).
Draw DrawSeed(uint64_t seed, std::mt19937_64& rng) {
  if (const Family* family = FamilyOf(seed)) return family->draw(rng, seed - family->first);
  Draw d = DrawRun(rng, HoldsAClient(seed));
  DrawOneProcess(seed, d);
  return d;
}

class Simulation {
 public:
  Simulation(uint64_t seed, Bases& bases)
      : seed_(seed),
        rng_(seed),
        bases_(bases),
        draw_(DrawSeed(seed, rng_)) {}

  // Plays the run; its findings after.
  void Play() {
    const LoweredSizes sizes(draw_.lowered);
    std::optional<SameVersionBits> same_bits;
    if (draw_.same_bits) same_bits.emplace();
    const Prepared& prepared = bases_.Get(draw_.base, draw_.labelled, draw_.wide);
    Checker checker(findings_, prepared.fillers, prepared.baseline, prepared.labelled);
    stores_.CopyFrom(const_cast<SharedStores&>(prepared.stores));
    const std::string prefix = "seed" + std::to_string(seed_) + "/";
    std::vector<Client>& clients = draw_.clients;
    for (size_t c = 0; c < clients.size(); ++c) {
      if (draw_.one_process && draw_.one_process->second == c) {
        Party& first = clients[draw_.one_process->first].party;
        clients[c].party.process = first.process;
        clients[c].party.index = LoadIndexIn(*first.process, kName, KeyOf(1));
        continue;
      }
      if (clients[c].fresh) {
        clients[c].party.process =
            std::make_shared<Process>(stores_, prefix + kWriters[c], clients[c].cached, clients[c].cpu_threads);
      } else {
        clients[c].party = Open(stores_, prefix + kWriters[c], clients[c].cached, clients[c].cpu_threads);
      }
      clients[c].party.top_k = clients[c].top_k;
      clients[c].party.filler = clients[c].filler;
      clients[c].party.query_metadata = clients[c].query_metadata;
    }
    Party late = Open(stores_, prefix + "late");
    Scheduler scheduler(clients.size(), rng_);
    if (draw_.clock_start) scheduler.SetClocks(*draw_.clock_start, draw_.clock_offsets);
    if (draw_.slow) scheduler.SlowCalls(draw_.slow->first, draw_.slow->second * 1000000);
    if (draw_.one_process) {
      const auto [first, second] = *draw_.one_process;
      scheduler.ShareProcess(first, second, clients[first].party.process->steps);
    }
    std::vector<std::function<void()>> bodies;
    // A deletion counts as stopped once every deletion of the run has
    // ended (returned, raised or died): a creation then takes it over at
    // once, and not while one runs. Only one client runs at a time, so
    // the switch comes at the same step in every replay.
    size_t deletions = 0;
    for (const Client& client : clients) deletions += client.op == Op::kDeleteIndex ? 1 : 0;
    if (draw_.standard_takeover) deletions = SIZE_MAX;  // never at once
    SetTakeover(deletions == 0 ? 0 : kStandardTakeover);
    for (size_t c = 0; c < clients.size(); ++c) {
      scheduler.Plan(c, draw_.events[c]);
      if (draw_.held == c && draw_.held_named) scheduler.HoldAtNamed(c, draw_.held_after, draw_.held_at, draw_.held_steps);
      if (draw_.held == c && !draw_.held_named) scheduler.Hold(c, draw_.held_at, draw_.held_steps, draw_.held_after);
      if (draw_.starts_late && draw_.starts_late->first == c) scheduler.Hold(c, 0, draw_.starts_late->second);
      for (size_t late : draw_.late_starters) {
        if (late == c) scheduler.StartAfter(c, clients.size() - 1);
      }
      for (const Draw::Paused& p : draw_.pauses) {
        if (p.client != c) continue;
        if (p.named.empty()) scheduler.Hold(c, p.at, p.steps, "", p.pause);
        if (!p.named.empty()) scheduler.HoldAtNamed(c, p.named, p.at, p.steps, p.pause);
      }
      for (const auto& [late, other] : draw_.start_once_paused) {
        if (late == c) scheduler.StartOncePaused(c, other);
      }
      for (const auto& [late, other] : draw_.start_after) {
        if (late == c) scheduler.StartAfter(c, other);
      }
      clients[c].party.process->steps.gate = &scheduler.GateOf(c);
      bodies.push_back([&, c] {
        clients[c].done = Perform(clients[c].op, clients[c].party, kWriters[c], prepared.lists);
        if (clients[c].op == Op::kDeleteIndex && --deletions == 0) SetTakeover(0);
      });
    }
    const bool kept = scheduler.Run(bodies);
    for (Client& client : clients) {
      client.party.process->steps.gate = nullptr;
      if (client.party.process->steps.dead) client.party.process->DropCaches();
    }
    trace_ = scheduler.trace();
    fired_ = scheduler.fired();
    fired_calls_ = scheduler.fired_calls();
    for (const std::string& rows : scheduler.CallsMadeByTheWokenDead()) {
      // "<store>/<index id>"; a config item's rows are named, not kept
      // under an id.
      const std::string id = rows.substr(rows.find('/') + 1);
      if (!id.empty() && std::all_of(id.begin(), id.end(), ::isdigit)) {
        made_by_the_woken_dead_.insert(std::stoull(id));
      }
    }
    // The checks read the stores at the time the clients' clocks reached.
    ClockAhead clock(scheduler.clock_nanoseconds());
    if (scheduler.deadlocked()) {
      findings_.Add("clients of one process never wait for each other for good",
                    "every client left waited for a lock of its process: " + trace_.back());
    } else if (!kept) {
      findings_.Add("a run goes step by step", "a client waited outside the stores: released");
    }
    Judge(checker, prepared.lists, late, clock);
  }

  const Findings& findings() const { return findings_; }
  const Draw& draw() const { return draw_; }
  const std::vector<std::string>& trace() const { return trace_; }

 private:
  bool Fired(size_t c, Mode mode) const {
    return std::count(fired_[c].begin(), fired_[c].end(), mode) > 0;
  }
  // Its process died (at its call, or at its partner's).
  bool Died(size_t c) const { return draw_.clients[c].party.process->steps.dead; }
  // An event met it: at a call of its own, or its process's death.
  bool Faulted(size_t c) const { return !fired_[c].empty() || Died(c); }
  // Its answer was lost, or it could not take its change back.
  bool Lost(size_t c) const { return Fired(c, Mode::kLose) || draw_.clients[c].done.NotUndone(); }
  Outcome OutcomeOf(size_t c) const {
    const Client& client = draw_.clients[c];
    if (!client.done.raised) return Outcome::kApplied;
    if (Died(c) || Lost(c) || client.op == Op::kDeleteIndex) return Outcome::kInDoubt;
    return Outcome::kNotApplied;
  }
  // A death or a lost answer may leave records behind, and so may a
  // failure the operation absorbed, or one of a removal.
  bool MayLeave(size_t c) const {
    const bool failed_removal = std::any_of(fired_calls_[c].begin(), fired_calls_[c].end(), [](const std::string& call) {
      return call.find("Delete") != std::string::npos;
    });
    return Died(c) || Lost(c) || failed_removal ||
           (!fired_[c].empty() && !draw_.clients[c].done.raised);
  }
  Effect EffectOfClient(size_t c) const { return EffectOf(draw_.clients[c].op, kWriters[c]); }

  // c's effect on `before`, with what it may leave in the index it wrote
  // (never in one deleted or replaced before it wrote).
  Model Step(const Model& before, size_t c, Outcome outcome) const {
    Model after = Apply(before, EffectOfClient(c), outcome);
    if (MayLeave(c)) {
      for (State& s : after) {
        if (s.fate != Fate::kLive) continue;
        s.leftovers = true;
        s.trained_last = false;  // its removal markers may stay too
      }
    }
    return after;
  }

  // Every order of the clients (the one drawn, for runs of one client
  // after the other), with their outcomes.
  Model End() const {
    std::vector<size_t> order(draw_.clients.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = c;
    Model end;
    do {
      Model m = StartingModel();
      for (size_t c : order) m = Step(m, c, OutcomeOf(c));
      end = Union(end, m);
    } while (!draw_.in_order && std::next_permutation(order.begin(), order.end()));
    // Records a fault beside a training leaves may outlive the training.
    for (size_t c = 0; c < draw_.clients.size(); ++c) {
      if (!MayLeave(c)) continue;
      for (State& s : end) s.trained_last = false;
    }
    return end;
  }

  // What client c may have met: any of the others, in any order, each
  // either way.
  Model Window(size_t c) const {
    Model window = StartingModel();
    for (size_t round = 1; round < draw_.clients.size(); ++round) {
      Model next = window;
      for (size_t o = 0; o < draw_.clients.size(); ++o) {
        if (o != c) next = Union(next, Apply(window, EffectOfClient(o), Outcome::kInDoubt));
      }
      window = next;
    }
    return window;
  }

  // The clients whose catch-ups may have counted a killed write's
  // positions before it stored its tokens: one that read the counter map
  // after that write took its positions and before its last store of
  // tokens (or of any, when it stored none).
  std::set<size_t> CountedEarly() const {
    std::vector<std::pair<size_t, std::string>> steps;
    for (const std::string& line : trace_) {
      std::istringstream in(line);
      size_t c = 0;
      std::string call;
      in >> c >> call;
      steps.emplace_back(c, call);
    }
    std::set<size_t> early;
    for (size_t w = 0; w < draw_.clients.size(); ++w) {
      if (!Died(w) && !Lost(w)) continue;
      size_t begin = steps.size(), end = steps.size();
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].first != w) continue;
        if (begin == steps.size() && steps[i].second == "CompareAndSetCounterMap") begin = i;
        if (begin != steps.size() && steps[i].second == "BatchPushItems") end = i;
      }
      for (size_t i = begin; i < end && i < steps.size(); ++i) {
        if (steps[i].first != w && steps[i].second == "GetCounterMap") early.insert(steps[i].first);
      }
    }
    return early;
  }

  void Judge(Checker& checker, uint64_t lists, Party& late, ClockAhead& clock) {
    const Model end = End();
    std::vector<Client>& clients = draw_.clients;
    if (end.empty()) {
      std::string outcomes;
      for (size_t c = 0; c < clients.size(); ++c) {
        outcomes += std::string(kWriters[c]) + (clients[c].done.raised ? " raised: " + clients[c].done.error : " returned") + "; ";
      }
      findings_.Add("outcomes: some order of the clients explains them", outcomes);
      return;
    }
    std::set<const Party*> counted_early;
    for (size_t c : CountedEarly()) counted_early.insert(&clients[c].party);
    Ending ending{stores_, findings_, checker, "seed" + std::to_string(seed_) + "/end-", lists, {}, {}, &late,
                  false, true, true, counted_early, {}, {}, true, false, nullptr, {}};
    if (draw_.standard_takeover) {
      ending.sweep = false;
      ending.finish = &clock;
      ending.made_by_the_woken_dead = made_by_the_woken_dead_;
    }
    for (size_t c = 0; c < clients.size(); ++c) {
      bool beside_training = false;
      for (size_t o = 0; o < clients.size(); ++o) {
        const auto trains = [&](size_t t) {
          return clients[t].op == Op::kTrain || clients[t].op == Op::kTrainRepeatedly;
        };
        if (o != c && (trains(o) || trains(c))) beside_training = true;
      }
      JudgeOperation(checker, findings_, kWriters[c], clients[c].op, clients[c].done, Window(c),
                     Faulted(c), beside_training);
      // Where the takeover time stays the standard one, a creation that
      // was never paused and met no event was never held up: however long
      // it ran, it kept its marker fresh, and nobody took it over.
      const bool paused = std::any_of(draw_.pauses.begin(), draw_.pauses.end(), [&](const Draw::Paused& p) {
        return p.client == c && p.pause.millis != 0;
      });
      if (draw_.standard_takeover && IsCreation(clients[c].op) && !paused && !Faulted(c) &&
          clients[c].done.error.find("taken over by another client") != std::string::npos) {
        findings_.Add("a creation that runs is never taken over", std::string(kWriters[c]) + ": " + clients[c].done.error);
      }
      if (Faulted(c)) {
        ending.faulted = true;
        // A writer killed or failed may leave its lease (and so a marker
        // kept for it) until the next creation or deletion of the name.
        ending.lease_may_stay = true;
      }
      // A write whose answer was lost is, to caches, one killed unlogged.
      if (Died(c) || Lost(c)) {
        for (const auto& [id, by] : EffectOfClient(c).writes) {
          ending.killed_items.insert(id);
          if (by == kAbsent) ending.killed_removals.insert(id);
          if (by != kAbsent) ending.killed_versions.insert({id, by});
        }
      }
      ending.open.push_back(&clients[c].party);
    }
    ending.Judge(end);
  }

  // The index ids of CallsMadeByTheWokenDead (config items are named).
  std::set<uint64_t> made_by_the_woken_dead_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  Bases& bases_;
  SharedStores stores_;  // before the clients, which reach it to the end
  Draw draw_;
  Findings findings_;
  std::vector<std::string> trace_;
  std::vector<std::vector<Mode>> fired_;
  std::vector<std::vector<std::string>> fired_calls_;
};

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Fixed seeds that find faults not mended yet, each with what it finds.
// They still run and print their findings, but do not fail the test; any
// other seed that fails does. A seed that passes is printed too, so the
// entry can go once its fault is mended.
// Seeds beyond the fixed ranges that found a fault since mended; they run
// with the fixed seeds.
constexpr uint64_t kMendedSeeds[] = {
    3002246,  // a write failing after a deletion it had not seen marked its records removed
    3658,     // a failed copy-in of passed positions left a process reading items as before
};

const std::map<uint64_t, const char*>& KnownOpen() {
  static const std::map<uint64_t, const char*> known = {};
  return known;
}

class SimulationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs fail on purpose: keep their log lines out of the output.
    TestLogger().configure("critical", true, "/dev/null");
  }
};

// Trainings of the prepared indexes' fillers; the standard takeover time
// again after the runs.
struct SimulationSettings {
  TrainingAtFillers minimum;
  SimulationSettings() = default;
  ~SimulationSettings() { SetTakeover(kStandardTakeover); }
  SimulationSettings(const SimulationSettings&) = delete;
  SimulationSettings& operator=(const SimulationSettings&) = delete;
};

TEST_F(SimulationTest, SeededRunsOfSeveralClientsKeepTheInvariants) {
  const SimulationSettings settings;
  const QuietErrors quiet;
  std::vector<uint64_t> seeds;
  const char* replay = std::getenv("NIVORA_SIMULATION_SEED");
  if (replay != nullptr && *replay != '\0') {
    // One seed, or a range "first-last" (to compare two builds run by run).
    char* end = nullptr;
    const uint64_t first = std::strtoull(replay, &end, 10);
    const uint64_t last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : first;
    for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
    if (last != first) replay = nullptr;  // judged as the fixed seeds are, schedules not printed
  } else {
    const uint64_t stride = std::max<uint64_t>(1, EnvNumber("NIVORA_INTERLEAVING_STRIDE", kSanitizerBuild ? 5 : 1));
    for (uint64_t s = 1; s <= kFixedSeeds + kHeldSeeds; s += stride) seeds.push_back(s);
    for (const Family& family : kFamilies) {
      for (uint64_t s = family.first; s < family.first + family.in_ci; s += stride) seeds.push_back(s);
    }
    seeds.insert(seeds.end(), std::begin(kMendedSeeds), std::end(kMendedSeeds));
    std::random_device device;
    for (uint64_t more = EnvNumber("NIVORA_SIMULATION_RUNS", 0); more > 0; --more) {
      seeds.push_back((static_cast<uint64_t>(device()) << 32) | device());
    }
  }
  Bases bases;
  size_t failed = 0;
  std::map<std::string, std::pair<size_t, uint64_t>> per_invariant;
  std::vector<uint64_t> failed_seeds;
  for (uint64_t seed : seeds) {
    Simulation run(seed, bases);
    run.Play();
    if (replay != nullptr) {
      std::cout << run.draw().Describe() << "\n";
      for (const std::string& step : run.trace()) std::cout << "  " << step << "\n";
    }
    const auto known = KnownOpen().find(seed);
    const bool known_open = known != KnownOpen().end() && replay == nullptr;
    if (run.findings().empty()) {
      if (known_open) std::cout << "known-open seed " << seed << " passes now\n";
      continue;
    }
    if (known_open) {
      std::cout << "known-open seed " << seed << " still fails: " << known->second << "\n";
      continue;
    }
    ++failed;
    failed_seeds.push_back(seed);
    std::ostringstream out;
    out << "seed " << seed << " (NIVORA_SIMULATION_SEED=" << seed << " replays it): " << run.draw().Describe();
    std::set<std::string> invariants;
    for (const auto& [invariant, detail] : run.findings().lines) {
      out << "\n    " << invariant << ": " << detail;
      invariants.insert(invariant);
    }
    for (const std::string& inv : invariants) {
      auto& [count, first] = per_invariant[inv];
      if (count++ == 0) first = seed;
    }
    if (failed <= 30) ADD_FAILURE() << out.str();
  }
  std::cout << seeds.size() << " simulated runs, " << failed << " failed";
  if (!failed_seeds.empty()) {
    std::cout << "\nfailed seeds:";
    for (uint64_t seed : failed_seeds) std::cout << " " << seed;
  }
  for (const auto& [inv, entry] : per_invariant) {
    std::cout << "\n  " << inv << ": " << entry.first << " runs, first seed " << entry.second;
  }
  std::cout << std::endl;
  ::testing::Test::RecordProperty("simulated_runs", std::to_string(seeds.size()));
  EXPECT_EQ(failed, 0u);
}

// Clients of one process that wait for each other's locks (a key stripe,
// the fill lock of a cache, held across store calls) replay alike: a
// blocked client is not picked, and runs again only once its partner let
// the lock go, before the partner goes on.
TEST_F(SimulationTest, ClientsOfOneProcessThatWaitForALockReplayAlike) {
  if (std::getenv("NIVORA_SIMULATION_OPS") != nullptr) GTEST_SKIP() << "its seeds draw from every operation";
  const SimulationSettings settings;
  const QuietErrors quiet;
  Bases bases;
  constexpr const char* kStripe = "waits for a stripe";
  // A refill of a training's caches waits for its partner's refill.
  constexpr const char* kFill = "waits for a cache fill";
  const std::pair<uint64_t, const char*> runs[] = {
      {3000003, kStripe}, {3000011, kStripe}, {3000039, kStripe}, {3000077, kStripe}, {29299, kFill}};
  for (const auto& [seed, wait] : runs) {
    Simulation first(seed, bases);
    first.Play();
    Simulation again(seed, bases);
    again.Play();
    const std::vector<std::string>& trace = first.trace();
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [&](const std::string& step) {
      return step.find(wait) != std::string::npos;
    })) << "seed " << seed << " no longer meets a wait: " << wait;
    EXPECT_EQ(trace, again.trace()) << "seed " << seed;
    EXPECT_TRUE(first.findings().empty()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nivora_test::interleavings
