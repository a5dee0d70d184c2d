/*
 * Runs each client's body on its own thread but lets them advance one at a time. Every store call
 * reaches Turn through the client's Gate and blocks there until Run's loop grants that client;
 * EventAt then counts the call and returns the mode planned for it. Run picks at random among the
 * clients waiting at a call, leaving out those held back by holds, StartAfter or StartOncePaused.
 * Per-client virtual clocks, handed to the engine through SetTestClock, move on pauses, slow calls
 * and timeouts. Cache-lock test points let two clients that share a process block on each other
 * and hand over turns.
 */
#include "tests/api/simulation_scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "core/test_points.h"

namespace nivora_test::interleavings {
namespace {

// The scheduler and client whose operation runs on this thread (none on
// the engine's worker threads and everywhere else).
struct ThisThread {
  const void* scheduler = nullptr;
  size_t client = 0;
};
// Set by Run's thread for its client and cleared when the body ends. Engine worker threads keep
// the default, so Turn lets their calls pass with kBefore.
thread_local ThisThread this_thread;

// The scheduler whose run is going, for the engine's test points (one run
// at a time).
std::atomic<Scheduler*> running_scheduler{nullptr};

// All clocks count nanoseconds.
constexpr int64_t kSecond = 1000000000;
// Runs start here unless SetClocks says otherwise: later than any real
// date, half a second into a second.
constexpr int64_t kStart = 2000000000 * kSecond + kSecond / 2;

}  // namespace

// Tags each turn with the client the gate was made for. Turn uses that tag to let a process
// partner's thread through the gate too.
class Scheduler::Gate : public StepGate {
 public:
  Gate(Scheduler& scheduler, size_t client) : scheduler_(scheduler), client_(client) {}
  Mode Turn(const char* call, const std::string& rows, const std::string& detail) override {
    return scheduler_.Turn(client_, call, rows, detail);
  }

 private:
  Scheduler& scheduler_;
  size_t client_;
};

// States start at kStarting, so Run can grant each thread its first turn before its body runs. A
// partner of SIZE_MAX means the client shares no process with another.
Scheduler::Scheduler(size_t clients, std::mt19937_64& rng)
    : rng_(rng),
      plans_(clients),
      calls_(clients, 0),
      named_calls_(clients),
      fired_(clients),
      fired_calls_(clients),
      states_(clients, State::kStarting),
      pending_call_(clients),
      pending_rows_(clients),
      pending_detail_(clients),
      start_(kStart),
      clock_(clients, 0),
      offset_(clients, 0),
      call_length_(clients, 0),
      partner_(clients, SIZE_MAX),
      shared_steps_(clients, nullptr),
      waits_for_(clients, kStripes),
      woken_(clients, false),
      holding_(clients, std::array<int, kLocks>{}) {
  // The gates are heap-held, so the references that GateOf hands out stay valid.
  for (size_t c = 0; c < clients; ++c) gates_.push_back(std::make_unique<Gate>(*this, c));
}

Scheduler::~Scheduler() = default;

StepGate& Scheduler::GateOf(size_t client) { return *gates_[client]; }

// Links the two clients both ways and gives them one Steps. OnPoint routes their compare-and-set
// write-through into it, and the lock points hand turns between the pair.
void Scheduler::ShareProcess(size_t a, size_t b, Steps& steps) {
  partner_[a] = b;
  partner_[b] = a;
  shared_steps_[a] = shared_steps_[b] = &steps;
}

void Scheduler::Plan(size_t client, std::vector<PlannedEvent> events) { plans_[client] = std::move(events); }

// With `after` empty, `at` is an absolute call count. Otherwise it counts calls past the first
// call named `after`. `steps` is how many picks the client is kept out; SIZE_MAX keeps it out for
// good.
void Scheduler::Hold(size_t client, size_t at, size_t steps, std::string after, Pause pause) {
  holds_.push_back({client, at, steps, std::move(after), false, pause, false, 0, {}, false});
}

// Holds the client while it waits at its call named `name` with exactly `nth` such calls already
// made.
void Scheduler::HoldAtNamed(size_t client, std::string name, size_t nth, size_t steps, Pause pause) {
  holds_.push_back({client, nth, steps, std::move(name), true, pause, false, 0, {}, false});
}

// Offsets are padded with zeros, or cut, to one per client.
void Scheduler::SetClocks(int64_t start, std::vector<int64_t> offsets) {
  start_ = start;
  offsets.resize(offset_.size(), 0);
  offset_ = std::move(offsets);
}

void Scheduler::SlowCalls(size_t client, int64_t nanos) { call_length_[client] = nanos; }

// The furthest any client's clock has reached.
int64_t Scheduler::Elapsed() const { return *std::max_element(clock_.begin(), clock_.end()); }

// The latest clock among the clients, offsets included. For example, clocks {1 s, 3 s} with
// offsets {5 s, 0} give start + 6 s.
int64_t Scheduler::clock_nanoseconds() const {
  int64_t latest = start_ + Elapsed();
  for (size_t c = 0; c < clock_.size(); ++c) latest = std::max(latest, start_ + clock_[c] + offset_[c]);
  return latest;
}

// Records the call count and rows the client stopped at. It then moves every other client's clock
// by the pause (250 ms adds 250,000,000 ns), so the held client falls behind until Run lifts it to
// Elapsed when it is next picked.
void Scheduler::BeginPause(Held& held) {
  held.begun = true;
  held.call = calls_[held.client];
  held.rows = pending_rows_[held.client];
  if (held.pause.millis == 0) return;
  for (size_t c = 0; c < clock_.size(); ++c) {
    if (c != held.client) clock_[c] += held.pause.millis * (kSecond / 1000);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.3f", static_cast<double>(held.pause.millis) / 1000);
  trace_.push_back(std::to_string(held.client) + " paused" + (held.pause.in_call ? " inside its call" : "") +
                   ", the others' clocks " + seconds + " s on");
}

// Collects rows from paused holds whose client later died at a call past the held one (died_woken
// is set in EventAt).
std::vector<std::string> Scheduler::CallsMadeByTheWokenDead() const {
  std::vector<std::string> rows;
  for (const Held& held : holds_) {
    // Dying at the held call itself, it never made it.
    if (held.begun && held.pause.millis != 0 && !held.rows.empty() && held.died_woken) {
      rows.push_back(held.rows);
    }
  }
  return rows;
}

// Gives kDie when a held client reaches its held call plus dies_at. Gives kTimeout to another
// client that waits on the same rows an in-call hold is paused on, as long as the held client has
// made no further call.
std::optional<Mode> Scheduler::PauseEventAt(size_t client, size_t n) const {
  for (const Held& held : holds_) {
    if (!held.begun) continue;
    if (held.client == client && held.pause.dies_at != SIZE_MAX && held.call + held.pause.dies_at == n) {
      return Mode::kDie;
    }
    // Rows the held client's open transaction holds (it has not been
    // granted its call yet).
    if (held.client != client && held.pause.in_call && calls_[held.client] == held.call &&
        !pending_rows_[client].empty() && pending_rows_[client] == pending_rows_[held.client]) {
      return Mode::kTimeout;
    }
  }
  return std::nullopt;
}

// Only a client at a call, or not yet started, can be held. For a named hold, the client must be
// waiting at a call of that name with exactly `at` earlier such calls recorded; with at = 1, it is
// held at its second one.
bool Scheduler::AtHold(const Held& held) const {
  const size_t c = held.client;
  if (states_[c] != State::kWaiting && states_[c] != State::kStarting) return false;
  if (!held.named) return Reached(c, held.at, held.after);
  const auto made = named_calls_[c].find(held.after);
  return states_[c] == State::kWaiting && pending_call_[c] == held.after &&
         (made == named_calls_[c].end() ? 0 : made->second.size()) == held.at;
}

void Scheduler::StartAfter(size_t client, size_t other) { start_after_.emplace_back(client, other); }

void Scheduler::StartOncePaused(size_t client, size_t other) { start_once_paused_.emplace_back(client, other); }

// The call number of the client's nth call of that name, if made.
std::optional<size_t> Scheduler::CallOf(size_t client, const std::string& name, size_t nth) const {
  const auto calls = named_calls_[client].find(name);
  if (calls == named_calls_[client].end() || calls->second.size() <= nth) return std::nullopt;
  return calls->second[nth];
}

// False while a named `after` call has never been made.
bool Scheduler::Reached(size_t client, size_t at, const std::string& after) const {
  if (after.empty()) return calls_[client] >= at;
  const std::optional<size_t> first = CallOf(client, after, 0);
  return first && calls_[client] >= *first + at;
}

// A thread from another run, or one that is neither the gate's client nor its partner, passes with
// kBefore. Calls are counted for the thread's own client, not the gate's. After a release, every
// call passes.
Mode Scheduler::Turn(size_t gate_client, const char* call, const std::string& rows, const std::string& detail) {
  if (this_thread.scheduler != this) return Mode::kBefore;
  const size_t client = this_thread.client;
  if (client != gate_client && partner_[gate_client] != client) return Mode::kBefore;
  std::unique_lock lock(mutex_);
  if (released_) return Mode::kBefore;
  states_[client] = State::kWaiting;
  woken_[client] = false;
  pending_call_[client] = call;
  pending_rows_[client] = rows;
  pending_detail_[client] = detail;
  changed_.notify_all();
  AwaitGrant(lock, client);
  if (released_) return Mode::kBefore;
  return EventAt(client);
}

void Scheduler::AwaitGrant(std::unique_lock<std::mutex>& lock, size_t client) {
  // Wakes on a grant from Run or on release.
  changed_.wait(lock, [&] { return released_ || states_[client] == State::kRunning; });
}

// n is this call's index, counted from 0. A named event fires at `at` calls past the nth call of
// `after`, and only when at > 0; an unnamed one fires when at == n. The last matching event wins,
// and a pause event overrides it. The current call is recorded only after this, so CallOf sees
// earlier calls only.
Mode Scheduler::EventAt(size_t client) {
  const size_t n = calls_[client]++;
  Mode mode = Mode::kBefore;
  for (const PlannedEvent& event : plans_[client]) {
    const std::optional<size_t> from = CallOf(client, event.after, event.nth);
    const bool here = event.after.empty() ? event.at == n : event.at > 0 && from && *from + event.at == n;
    if (here) mode = event.mode;
  }
  if (const std::optional<Mode> paused = PauseEventAt(client, n)) mode = *paused;
  // A lock wait runs out the store's time for every client alike.
  if (mode == Mode::kTimeout) {
    // Every clock moves 30 s.
    for (int64_t& clock : clock_) clock += 30 * kSecond;
  }
  // The cache write does not fail: only a death comes between the store's
  // answer and the write-through.
  if (pending_call_[client] == kWriteThrough && mode != Mode::kDie) mode = Mode::kBefore;
  named_calls_[client][pending_call_[client]].push_back(n);
  trace_.push_back(std::to_string(client) + " " + pending_call_[client] + (mode == Mode::kBefore ? "" : std::string(" ") + ModeName(mode)) +
                   (pending_detail_[client].empty() ? "" : " (" + pending_detail_[client] + ")"));
  if (mode != Mode::kBefore) {
    fired_[client].push_back(mode);
    fired_calls_[client].push_back(pending_call_[client]);
  }
  if (mode == Mode::kDie) {
    for (Held& held : holds_) {
      // Marks this client's begun holds whose held call came before the call it dies at.
      if (held.client == client && held.begun && n > held.call) held.died_woken = true;
    }
  }
  return mode;
}

// Does nothing when no run is going.
void Scheduler::AtPoint(const char* point) {
  if (Scheduler* scheduler = running_scheduler.load()) scheduler->OnPoint(point);
}

// A thread that maps to no single client gets start + Elapsed.
int64_t Scheduler::ClockOfThread() {
  Scheduler* scheduler = running_scheduler.load();
  if (scheduler == nullptr) return 0;
  std::lock_guard lock(scheduler->mutex_);
  const size_t c = scheduler->ClientOfThread();
  const int64_t start = scheduler->start_;
  return c == SIZE_MAX ? start + scheduler->Elapsed() : start + scheduler->clock_[c] + scheduler->offset_[c];
}

// Returns SIZE_MAX when no client runs, or when more than one does.
size_t Scheduler::ClientOfThread() const {
  if (this_thread.scheduler == this) return this_thread.client;
  // An engine worker thread runs within the step of the running client.
  const auto running = std::find(states_.begin(), states_.end(), State::kRunning);
  if (running == states_.end() || std::count(states_.begin(), states_.end(), State::kRunning) > 1) return SIZE_MAX;
  return static_cast<size_t>(running - states_.begin());
}

// A blocked client whose partner holds none of the lock it waits for is about to wake. Run counts
// it as still moving and picks no one meanwhile.
bool Scheduler::Waking(size_t client) const {
  return states_[client] == State::kBlocked &&
         (partner_[client] == SIZE_MAX || holding_[partner_[client]][waits_for_[client]] <= 0);
}

// Unknown points yield nullopt, and OnPoint then treats them as plain points.
std::optional<Scheduler::LockPoint> Scheduler::LockPointOf(const char* point) {
  static constexpr struct {
    const char* name;
    LockPoint at;
  } kPoints[] = {
      {"cache-order-wait", {kStripes, LockStep::kWait}},
      {"cache-order-held", {kStripes, LockStep::kHeld}},
      {"cache-order-released", {kStripes, LockStep::kReleased}},
      {"cache-fill-wait", {kFillLock, LockStep::kWait}},
      {"cache-fill-held", {kFillLock, LockStep::kHeld}},
      {"cache-fill-released", {kFillLock, LockStep::kReleased}},
  };
  for (const auto& entry : kPoints) {
    if (std::strcmp(point, entry.name) == 0) return entry.at;
  }
  return std::nullopt;
}

// kWait marks the client blocked on a lock. kHeld counts the lock taken and unblocks a client that
// waited for it. kReleased may pass the turn to the partner.
void Scheduler::OnLockPoint(size_t c, const LockPoint& at, std::unique_lock<std::mutex>& lock) {
  static constexpr const char* kWaits[kLocks] = {" waits for a stripe", " waits for a cache fill"};
  switch (at.step) {
    case LockStep::kWait:
      // Woken for one stripe, it may meet the next before its partner let
      // that go too: one wait, as the trace goes.
      if (states_[c] != State::kBlocked) trace_.push_back(std::to_string(c) + kWaits[at.lock]);
      states_[c] = State::kBlocked;
      waits_for_[c] = at.lock;
      woken_[c] = false;
      return;
    case LockStep::kHeld:
      ++holding_[c][at.lock];
      if (states_[c] == State::kBlocked && waits_for_[c] == at.lock) {
        states_[c] = State::kRunning;
        woken_[c] = true;
      }
      return;
    case LockStep::kReleased: {
      --holding_[c][at.lock];
      const size_t p = partner_[c];
      if (p == SIZE_MAX) return;
      // Only a partner blocked on this kind of lock, or one that took it
      // already, runs now (a partner that runs without having been woken
      // woke this client, and waits in its own release for it).
      if (!woken_[p] && (states_[p] != State::kBlocked || waits_for_[p] != at.lock)) return;
      // The partner takes the lock and runs to its next call (or blocks on
      // a lock this client still holds) before this thread goes on: one
      // thread at a time.
      changed_.notify_all();
      // Waits at most kPatience. It stops once the partner reaches a call, ends, or blocks on a
      // lock this client still holds.
      changed_.wait_for(lock, kPatience, [&] {
        return released_ || states_[p] == State::kWaiting || states_[p] == State::kEnded ||
               (states_[p] == State::kBlocked && holding_[c][waits_for_[p]] > 0);
      });
      return;
    }
  }
}

// Only the client's own thread, not a worker, routes compare-and-set-stored through shared steps,
// and only when partnered, since shared_steps_ is otherwise null. Enter is called once mutex_ is
// dropped.
void Scheduler::OnPoint(const char* point) {
  Steps* through = nullptr;
  {
    std::unique_lock lock(mutex_);
    const size_t c = ClientOfThread();
    if (released_ || c == SIZE_MAX) return;
    if (const std::optional<LockPoint> at = LockPointOf(point)) {
      OnLockPoint(c, *at, lock);
    } else if (std::strcmp(point, "compare-and-set-stored") == 0 && this_thread.scheduler == this) {
      through = shared_steps_[c];
    }
    changed_.notify_all();
  }
  // Throws when the process dies there.
  if (through != nullptr) through->Enter(kWriteThrough);
}

// Returns false when no decision is reached within kPatience or when the clients deadlock; either
// way it releases every waiter.
bool Scheduler::Run(const std::vector<std::function<void()>>& bodies) {
  running_scheduler.store(this);
  nivora::internal::SetTestPointHandler(&Scheduler::AtPoint);
  nivora::internal::SetTestClock(&Scheduler::ClockOfThread);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < bodies.size(); ++c) {
    threads.emplace_back([this, c, &bodies] {
      this_thread = {this, c};
      {
        std::unique_lock lock(mutex_);
        // Each thread waits for its first grant before its body runs.
        AwaitGrant(lock, c);
      }
      bodies[c]();
      std::lock_guard lock(mutex_);
      states_[c] = State::kEnded;
      woken_[c] = false;
      this_thread = {};
      changed_.notify_all();
    });
  }
  bool kept = true;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A pick is made only once no client runs and none is about to wake.
      const bool settled = changed_.wait_for(lock, kPatience, [&] {
        for (size_t c = 0; c < states_.size(); ++c) {
          if (states_[c] == State::kRunning || Waking(c)) return false;
        }
        return true;
      });
      if (!settled) {
        released_ = true;
        kept = false;
        changed_.notify_all();
        break;
      }
      std::vector<size_t> ready;
      for (size_t c = 0; c < states_.size(); ++c) {
        if (states_[c] == State::kStarting || states_[c] == State::kWaiting) ready.push_back(c);
      }
      if (ready.empty()) {
        // Nothing ready and nothing blocked means every client has ended.
        if (std::count(states_.begin(), states_.end(), State::kBlocked) == 0) break;  // every client ended
        deadlocked_ = true;
        kept = false;
        trace_.push_back("deadlock: every client left waits for a lock of its process");
        released_ = true;
        changed_.notify_all();
        break;
      }
      // The client is kept back until `other` ends, unless it is the only one ready.
      for (const auto& [client, other] : start_after_) {
        const auto at = std::find(ready.begin(), ready.end(), client);
        if (at != ready.end() && ready.size() > 1 && states_[other] != State::kEnded) ready.erase(at);
      }
      for (Held& held : holds_) {
        // A hold never removes the last ready client.
        if (held.steps == 0 || ready.size() < 2 || !AtHold(held)) continue;
        ready.erase(std::find(ready.begin(), ready.end(), held.client));
        if (held.steps != SIZE_MAX) --held.steps;
        if (!held.begun) BeginPause(held);
      }
      // After the holds: a pause that begins now lets its starters go.
      for (const auto& [client, other] : start_once_paused_) {
        const auto at = std::find(ready.begin(), ready.end(), client);
        const bool paused = std::any_of(holds_.begin(), holds_.end(), [&, other = other](const Held& held) {
          return held.client == other && held.begun && held.pause.millis > 0;
        });
        if (at != ready.end() && ready.size() > 1 && !paused) ready.erase(at);
      }
      // The pick draws from the shared rng, so a seed replays the same interleaving.
      const size_t pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
      // A paused client wakes to the time the others reached.
      clock_[pick] = std::max(clock_[pick], Elapsed());
      // A slow call moves every clock by the picked client's call length.
      if (call_length_[pick] != 0) {
        for (int64_t& clock : clock_) clock += call_length_[pick];
      }
      states_[pick] = State::kRunning;
      changed_.notify_all();
    }
  }
  // If the deadlocked threads do not end within kPatience, joining would hang, so the trace is
  // printed and the process aborts.
  if (deadlocked_) {
    // Threads that wait for each other never end: the trace is all there is.
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, kPatience, [&] {
      return std::all_of(states_.begin(), states_.end(), [](State s) { return s == State::kEnded; });
    });
    if (!ended) {
      for (const std::string& step : trace_) std::cout << "  " << step << "\n";
      std::cout << "deadlocked clients never ended" << std::endl;
      std::abort();
    }
  }
  for (std::thread& t : threads) t.join();
  // The hooks are reset only after every thread has joined.
  nivora::internal::SetTestPointHandler(nullptr);
  nivora::internal::SetTestClock(nullptr);
  running_scheduler.store(nullptr);
  return kept;
}

}  // namespace nivora_test::interleavings
