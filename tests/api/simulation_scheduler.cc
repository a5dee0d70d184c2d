#include "tests/api/simulation_scheduler.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace nivora_test::interleavings {
namespace {

// The scheduler and client whose operation runs on this thread (none on
// the engine's worker threads and everywhere else).
struct ThisThread {
  const void* scheduler = nullptr;
  size_t client = 0;
};
thread_local ThisThread this_thread;

}  // namespace

class Scheduler::Gate : public StepGate {
 public:
  Gate(Scheduler& scheduler, size_t client) : scheduler_(scheduler), client_(client) {}
  Mode Turn(const char* call) override { return scheduler_.Turn(client_, call); }

 private:
  Scheduler& scheduler_;
  size_t client_;
};

Scheduler::Scheduler(size_t clients, std::mt19937_64& rng)
    : rng_(rng),
      plans_(clients),
      calls_(clients, 0),
      named_calls_(clients),
      fired_(clients),
      fired_calls_(clients),
      states_(clients, State::kStarting),
      pending_call_(clients) {
  for (size_t c = 0; c < clients; ++c) gates_.push_back(std::make_unique<Gate>(*this, c));
}

Scheduler::~Scheduler() = default;

StepGate& Scheduler::GateOf(size_t client) { return *gates_[client]; }

void Scheduler::Plan(size_t client, std::vector<PlannedEvent> events) { plans_[client] = std::move(events); }

void Scheduler::Hold(size_t client, size_t at, size_t steps, std::string after) {
  held_ = {client, at, steps, std::move(after)};
}

void Scheduler::StartAfter(size_t client, size_t other) { start_after_.emplace_back(client, other); }

std::optional<size_t> Scheduler::CallOf(size_t client, const std::string& name, size_t nth) const {
  const auto calls = named_calls_[client].find(name);
  if (calls == named_calls_[client].end() || calls->second.size() <= nth) return std::nullopt;
  return calls->second[nth];
}

bool Scheduler::Reached(size_t client, size_t at, const std::string& after) const {
  if (after.empty()) return calls_[client] >= at;
  const std::optional<size_t> first = CallOf(client, after, 0);
  return first && calls_[client] >= *first + at;
}

Mode Scheduler::Turn(size_t client, const char* call) {
  if (this_thread.scheduler != this || this_thread.client != client) return Mode::kBefore;
  std::unique_lock lock(mutex_);
  if (released_) return Mode::kBefore;
  states_[client] = State::kWaiting;
  pending_call_[client] = call;
  changed_.notify_all();
  AwaitGrant(lock, client);
  if (released_) return Mode::kBefore;
  return EventAt(client);
}

void Scheduler::AwaitGrant(std::unique_lock<std::mutex>& lock, size_t client) {
  changed_.wait(lock, [&] { return released_ || states_[client] == State::kRunning; });
}

Mode Scheduler::EventAt(size_t client) {
  const size_t n = calls_[client]++;
  Mode mode = Mode::kBefore;
  for (const PlannedEvent& event : plans_[client]) {
    const std::optional<size_t> from = CallOf(client, event.after, event.nth);
    const bool here = event.after.empty() ? event.at == n : event.at > 0 && from && *from + event.at == n;
    if (here) mode = event.mode;
  }
  named_calls_[client][pending_call_[client]].push_back(n);
  trace_.push_back(std::to_string(client) + " " + pending_call_[client] + (mode == Mode::kBefore ? "" : std::string(" ") + ModeName(mode)));
  if (mode != Mode::kBefore) {
    fired_[client].push_back(mode);
    fired_calls_[client].push_back(pending_call_[client]);
  }
  return mode;
}

bool Scheduler::Run(const std::vector<std::function<void()>>& bodies) {
  std::vector<std::thread> threads;
  for (size_t c = 0; c < bodies.size(); ++c) {
    threads.emplace_back([this, c, &bodies] {
      this_thread = {this, c};
      {
        std::unique_lock lock(mutex_);
        AwaitGrant(lock, c);
      }
      bodies[c]();
      std::lock_guard lock(mutex_);
      states_[c] = State::kEnded;
      this_thread = {};
      changed_.notify_all();
    });
  }
  bool kept = true;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool settled = changed_.wait_for(lock, kPatience, [&] {
        return std::none_of(states_.begin(), states_.end(), [](State s) { return s == State::kRunning; });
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
      if (ready.empty()) break;  // every client ended
      for (const auto& [client, other] : start_after_) {
        const auto at = std::find(ready.begin(), ready.end(), client);
        if (at != ready.end() && ready.size() > 1 && states_[other] != State::kEnded) ready.erase(at);
      }
      const bool holding = held_.steps > 0 && ready.size() > 1 && (states_[held_.client] == State::kWaiting || states_[held_.client] == State::kStarting) &&
                           Reached(held_.client, held_.at, held_.after);
      if (holding) {
        ready.erase(std::find(ready.begin(), ready.end(), held_.client));
        if (held_.steps != SIZE_MAX) --held_.steps;
      }
      const size_t pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
      states_[pick] = State::kRunning;
      changed_.notify_all();
    }
  }
  for (std::thread& t : threads) t.join();
  return kept;
}

}  // namespace nivora_test::interleavings
