// PostgresKeystore versioned-map pushes from several connections at once:
// each thread reads the map of its index and pushes the next version, for a
// fixed time, on a throwaway cluster the benchmark starts itself. Prints the
// accepted pushes per second with one index, with one index per thread, and
// with all threads on one index, best of a few rounds; threads on different
// indexes should not wait on each other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backing_store/external/postgres/postgres_keystore.h"
#include "postgres_server.h"

namespace {

namespace bs = nivora_encrypted_index::internal::backing_store;
using nivora_encrypted_index::BackingStoreType;

constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kVersionKey = 42;
constexpr size_t kMapBytes = 256;
constexpr int kThreads = 4;
constexpr int kRounds = 3;
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr char kTable[] = "bench_maps";

struct Case {
  const char* name;
  int threads;
  int indexes;  // thread t advances index t % indexes
};

// Accepted pushes per second of one run of `c`.
double Run(const std::string& connection, const Case& c, uint64_t first_index) {
  std::vector<std::unique_ptr<bs::PostgresKeystore>> keystores;
  for (int t = 0; t < c.threads; ++t) {
    keystores.push_back(std::make_unique<bs::PostgresKeystore>(
        nivora::DBConfig(nivora::Location::POSTGRES, kTable, connection), BackingStoreType::INDEX));
  }
  std::atomic<long> accepted{0};
  std::atomic<bool> stop{false};
  std::latch start(c.threads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&, t] {
      bs::PostgresKeystore& keystore = *keystores[t];
      const uint64_t index = first_index + static_cast<uint64_t>(t % c.indexes);
      const std::vector<uint8_t> map(kMapBytes, static_cast<uint8_t>(t));
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t version = keystore.GetMapImpl(index, kMapKey, kVersionKey).version;
        if (keystore.PushMapImpl(index, kMapKey, map.data(), map.size(), kVersionKey, version)) {
          accepted.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRunTime);
  stop.store(true);
  for (auto& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return static_cast<double>(accepted.load()) / seconds;
}

}  // namespace

int main() {
  nivora::testing::PostgresServer server;
  server.Start();
  const std::string connection = server.ConnectionString();
  const Case cases[] = {
      {"1 thread, 1 index", 1, 1},
      {"4 threads, 4 indexes", kThreads, kThreads},
      {"4 threads, 1 index", kThreads, 1},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  double best[kCases] = {};
  uint64_t next_index = 1000;
  // The cases take turns round after round, so a burst of load on the
  // machine falls on all of them.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kCases; ++i) {
      best[i] = std::max(best[i], Run(connection, cases[i], next_index));
      next_index += kThreads;
    }
  }
  std::printf("PostgreSQL map pushes of %zu bytes, %lld ms per run, best of %d rounds\n",
              kMapBytes, static_cast<long long>(kRunTime.count()), kRounds);
  for (size_t i = 0; i < kCases; ++i) {
    std::printf("%-22s %9.0f pushes/s   x%.2f\n", cases[i].name, best[i], best[i] / best[0]);
  }
  return 0;
}
