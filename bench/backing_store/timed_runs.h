// What the benchmarks of several connections at once share: threads that
// each run a loop for a fixed time, released together, and cases that take
// turns round after round (so that a burst of load on the machine falls on
// all of them), keeping each case's best rate.
#ifndef NIVORA_BENCH_BACKING_STORE_TIMED_RUNS_H_
#define NIVORA_BENCH_BACKING_STORE_TIMED_RUNS_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

namespace nivora::bench {

// Runs step(t) on threads t = 0 .. threads - 1, released together, again and
// again for `run_time`; returns the sum of what the steps returned, per
// second. Each thread finishes the step it is in.
template <typename Step>
double RatePerSecond(int threads, std::chrono::milliseconds run_time, Step step) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        done.fetch_add(step(t), std::memory_order_relaxed);
      }
    });
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run_time);
  stop.store(true);
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return static_cast<double>(done.load()) / seconds;
}

// Threads writing at once, thread t on index first + t % indexes.
struct ThreadsCase {
  const char* name;
  int threads;
  int indexes;
};

// Runs each of `cases` `rounds` times, the cases taking turns within each
// round, as run(c, first) with a `first` index no run used before; prints
// each case's best rate in `unit`s per second and its ratio to the first
// case's.
template <typename Run>
void PrintBestOfRounds(const std::vector<ThreadsCase>& cases, int rounds, const char* unit,
                       Run run) {
  std::vector<double> best(cases.size(), 0.0);
  uint64_t first = 1000;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      best[i] = std::max(best[i], run(cases[i], first));
      first += static_cast<uint64_t>(cases[i].indexes);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-22s %9.0f %s/s   x%.2f\n", cases[i].name, best[i], unit, best[i] / best[0]);
  }
}

}  // namespace nivora::bench

#endif  // NIVORA_BENCH_BACKING_STORE_TIMED_RUNS_H_
