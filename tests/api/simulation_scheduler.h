// The simulator's scheduler: several clients, each running one operation on
// a thread of its own, take their store calls one at a time, in an order
// drawn from a seed. Only one client runs at once (the one granted a step
// runs until its next store call or its end), so a seed replays the same
// run: the same order of store calls, the same events.
//
// Steps:
//   1. Every client thread waits for its first grant before it starts.
//   2. The scheduler waits until no client runs (each waits at a store
//      call, or has ended), picks one of the waiting ones with the seeded
//      generator and grants it one step.
//   3. The granted call may meet an event planned from the seed: it fails
//      before the store applies it, the store applies it and the answer is
//      lost, or the client's process dies there.
//      A client held (Hold) is not picked once it waits at its call
//      `at`, while another client waits too, for `steps` steps of the
//      others: they run a stretch (or whole) between two of its calls.
//      A client that starts after another (StartAfter) is not picked
//      before that one has ended, while another client waits.
//      Events and holds may count their call from a client's first call
//      of a name (a step of a catch-up, a store of tokens).
//   4. When every client has ended, Run returns. Store calls of a client's
//      own worker threads (cpu_threads > 1) are part of its step: they run
//      while its operation's thread waits for them.
// Two clients may share one process (ShareProcess): one storage identity,
// so one set of RAM caches, and one death. Its caches have locks a client
// may hold while it waits at a store call (SharedCache): a compare-and-set
// holds its keys' stripes from before its store call until its
// write-through to the cache is done (Key order), a fill, patch or clear
// holds the cache's fill lock across its store reads. The scheduler
// follows them through the engine's test points ("cache-order-*" for the
// stripes, "cache-fill-*" for the fill lock):
//   5. The gap between the store's answer and the write-through
//      ("compare-and-set-stored") is a step of its own, kWriteThrough, for
//      a client that shares its process: the process may die there (after
//      the store applied the call), a failure or lost answer cannot come.
//   6. A client that must wait for a lock ("...-wait") is blocked: never
//      picked, and waited for (as a running one) only once its partner
//      holds no lock of that kind. A stripe is let go before its holder's
//      next call; the fill lock is held across calls, so the holder takes
//      steps while its partner is blocked. The holder, letting the lock go
//      ("...-released"), goes on only once the blocked client took it
//      ("...-held") and reached its next call, ended, or blocked on a lock
//      the holder still holds: so one thread runs at a time.
//   7. When every client left is blocked, the run is a deadlock: it is
//      released and says so (deadlocked()).
// The clocks of leases and deletion markers (core/test_points.h) are the
// scheduler's: each client's reads the run's start (a fraction of a second
// into a second, as SetClocks sets it) plus the time it has seen pass plus
// its offset from the others (SetClocks: a machine whose clock is ahead or
// behind). Time passes only as follows (so a seed replays the same dates):
//   Each step of a client whose store calls are slow (SlowCalls) moves
//   every clock on by their length.
// A hold may be a pause of the client's process (Pause):
//   8. When the hold begins (the client is first left out), the clocks of
//      the others move on by `millis`, around or past the takeover time:
//      to them its lease and marker may have expired. When it is picked
//      again its clock catches up, so its own renewals see the time
//      passed.
//   9. Held inside its call (`in_call`, a call that writes rows), it holds
//      those rows in a transaction left open: another client's call that
//      writes the same rows (same store and index id, or config item)
//      fails with the store's timeout, unapplied, and every clock moves
//      on 30 s. Picked again, its call is applied, unless it dies there.
//  10. It may die at its call `dies_at` calls after the one it was held at
//      (0: that call, unapplied: its transaction rolled back).
// Test points and clock readings reached on other threads (the engine's
// workers) count for the client whose step runs.
// A run in which no client takes a step for kPatience (something outside
// the stores waits) releases every client to run freely, and says so.
#ifndef NIVORA_TESTS_API_SIMULATION_SCHEDULER_H_
#define NIVORA_TESTS_API_SIMULATION_SCHEDULER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/interleaving_world.h"

namespace nivora_test::interleavings {

// An event planned at a client's n-th store call (counted from 0), or,
// `after` named, at the n-th call after its call of that name numbered
// `nth` (from 0).
struct PlannedEvent {
  size_t at = 0;
  Mode mode = Mode::kFail;
  std::string after;
  size_t nth = 0;
};

// A hold that is a pause of the client's process (steps 8 to 10).
struct Pause {
  int64_t millis = 0;  // the others' clocks move on by this
  bool in_call = false;  // its call's rows stay held
  size_t dies_at = SIZE_MAX;  // SIZE_MAX: it goes on
};

class Scheduler {
 public:
  static constexpr std::chrono::seconds kPatience{30};
  // The step between a compare-and-set's store answer and its write-through.
  static constexpr char kWriteThrough[] = "write-through";

  // clients: how many; rng: the run's generator (drawn from its seed).
  Scheduler(size_t clients, std::mt19937_64& rng);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The run's start (nanoseconds since the epoch) and each client's clock
  // offset (nanoseconds; missing ones 0). Default: a fixed start, half a
  // second into its second, no offsets.
  void SetClocks(int64_t start, std::vector<int64_t> offsets);

  // Each store call of client c takes `nanos` (every clock moves on by that
  // when it is granted one): an operation that runs for long.
  void SlowCalls(size_t client, int64_t nanos);

  // Client c's events, in the order of their calls.
  void Plan(size_t client, std::vector<PlannedEvent> events);
  // Holds client c at its call `at` (counted from 0; `after` named, the
  // at-th after its first call of that name) for `steps` steps of the
  // others (SIZE_MAX: until they have ended). Holds of two clients both
  // apply while a third client waits; else the one set first.
  void Hold(size_t client, size_t at, size_t steps, std::string after = "", Pause pause = {});
  // Holds client c at its call named `name` numbered nth (from 0) for
  // `steps` steps of the others (a write-through: the others run between
  // its store's answer and its cache write).
  void HoldAtNamed(size_t client, std::string name, size_t nth, size_t steps, Pause pause = {});
  // Client c takes no step before client `other` has ended (while another
  // client may step).
  void StartAfter(size_t client, size_t other);
  // The rows ("<store>/<index id>") of each write call a paused client was
  // held at, made when it woke, after which it died before its next store
  // write could notice its lease had lapsed: what that call stored stays.
  std::vector<std::string> CallsMadeByTheWokenDead() const;
  // Client c takes no step before the pause of client `other` began (while
  // another client may step).
  void StartOncePaused(size_t client, size_t other);
  // Clients a and b run in one process, whose store calls `steps` counts:
  // either's gate steps whichever of them calls.
  void ShareProcess(size_t a, size_t b, Steps& steps);
  // The gate of client c's process (Steps::gate).
  StepGate& GateOf(size_t client);

  // Runs bodies[c] as client c, step by step; false when the run had to be
  // released (a client waited outside the stores).
  bool Run(const std::vector<std::function<void()>>& bodies);

  // Per step: the client, its call and the event, one line each.
  const std::vector<std::string>& trace() const { return trace_; }
  // The events that came, per client, and the store calls they came at.
  const std::vector<std::vector<Mode>>& fired() const { return fired_; }
  const std::vector<std::vector<std::string>>& fired_calls() const { return fired_calls_; }
  // Whether every client left waited for a lock of its process (then Run
  // released it).
  bool deadlocked() const { return deadlocked_; }
  // The latest time a client's clock read, nanoseconds since the epoch.
  int64_t clock_nanoseconds() const;

 private:
  class Gate;
  enum class State { kStarting, kWaiting, kRunning, kBlocked, kEnded };
  // The kinds of lock of a process that a client may wait for.
  enum Lock : size_t { kStripes, kFillLock, kLocks };
  enum class LockStep { kWait, kHeld, kReleased };
  struct LockPoint {
    Lock lock;
    LockStep step;
  };
  // The lock and step a test point marks, if it marks one.
  static std::optional<LockPoint> LockPointOf(const char* point);
  // Client c reached a lock's point (holding mutex_ in `lock`).
  void OnLockPoint(size_t c, const LockPoint& at, std::unique_lock<std::mutex>& lock);

  Mode Turn(size_t client, const char* call, const std::string& rows, const std::string& detail);
  // The engine's test points, on whichever thread reaches them.
  static void AtPoint(const char* point);
  // The clock of the client whose step runs on this thread (of none: the
  // time the run reached).
  static int64_t ClockOfThread();
  // The time every client has seen pass, the latest of them.
  int64_t Elapsed() const;
  void OnPoint(const char* point);
  // The client a thread's test point counts for (SIZE_MAX: none).
  size_t ClientOfThread() const;
  // Whether client c is blocked and will wake (its partner let go).
  bool Waking(size_t client) const;
  // Waits (holding lock) for the grant of `client`.
  void AwaitGrant(std::unique_lock<std::mutex>& lock, size_t client);
  Mode EventAt(size_t client);
  // Whether client c's next call is its call `at` (as PlannedEvent, of
  // the first call named `after`) or later.
  bool Reached(size_t client, size_t at, const std::string& after) const;
  // The number of client c's call of that name numbered nth, if made.
  std::optional<size_t> CallOf(size_t client, const std::string& name, size_t nth) const;

  std::mt19937_64& rng_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::vector<std::vector<PlannedEvent>> plans_;
  struct Held {
    size_t client = SIZE_MAX;
    size_t at = 0;
    size_t steps = 0;  // left
    std::string after;
    bool named = false;  // at its call named `after` numbered `at`
    Pause pause;
    bool begun = false;
    size_t call = 0;  // the number of the call it was held at, once begun
    std::string rows;  // that call writes ("" for a read), once begun
    bool died_woken = false;  // the client died at a call after it
  };
  // Begins a pause (step 8); the event a paused client meets at call n.
  void BeginPause(Held& held);
  std::optional<Mode> PauseEventAt(size_t client, size_t n) const;
  std::vector<Held> holds_;
  // Whether the held client waits where it is held.
  bool AtHold(const Held& held) const;
  std::vector<size_t> calls_;
  std::vector<std::pair<size_t, size_t>> start_after_;  // client, other
  std::vector<std::pair<size_t, size_t>> start_once_paused_;  // client, other
  // Per client and call name: the numbers of its calls of that name.
  std::vector<std::map<std::string, std::vector<size_t>>> named_calls_;
  std::vector<std::vector<Mode>> fired_;
  std::vector<std::vector<std::string>> fired_calls_;
  std::vector<std::string> trace_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<std::string> pending_call_;
  std::vector<std::string> pending_rows_;  // of the call each waits at
  std::vector<std::string> pending_detail_;  // what it reads or writes, for the trace
  int64_t start_;
  std::vector<int64_t> clock_;  // per client: nanoseconds it has seen pass
  std::vector<int64_t> offset_;  // per client: nanoseconds its clock is ahead
  std::vector<int64_t> call_length_;  // per client: nanoseconds each call takes
  bool released_ = false;
  bool deadlocked_ = false;
  std::vector<size_t> partner_;  // SIZE_MAX: a process of its own
  std::vector<Steps*> shared_steps_;
  // Per client: the kind of lock it is blocked on; whether it took the
  // lock it was blocked on and runs to its next call (or end); how many
  // locks of each kind its threads hold.
  std::vector<Lock> waits_for_;
  std::vector<bool> woken_;
  std::vector<std::array<int, kLocks>> holding_;
};

}  // namespace nivora_test::interleavings

#endif  // NIVORA_TESTS_API_SIMULATION_SCHEDULER_H_
