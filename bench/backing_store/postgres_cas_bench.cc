// PostgresKeystore item compare-and-sets in batches of 1,000 keys from
// several connections at once, for a fixed time, on a throwaway cluster the
// benchmark starts itself. Each thread replaces the values of keys of its
// own (every batch is accepted), on one index shared by all threads or on an
// index per thread. Prints keys set per second, best of a few rounds.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backing_store/external/postgres/postgres_keystore.h"
#include "postgres_server.h"
#include "timed_runs.h"

namespace {

namespace bs = nivora_encrypted_index::internal::backing_store;
using nivora_encrypted_index::BackingStoreType;

constexpr size_t kBatch = 1000;
constexpr size_t kValueSize = 32;
constexpr int kThreads = 4;
constexpr int kRounds = 3;
constexpr auto kRunTime = std::chrono::milliseconds(2000);
constexpr char kTable[] = "bench_cas_items";

// One thread's connection, index and keys, and the values it last stored
// under them (none at first).
struct Writer {
  std::unique_ptr<bs::PostgresKeystore> keystore;
  uint64_t index = 0;
  std::vector<uint64_t> keys;
  std::vector<std::vector<uint8_t>> held;
  uint8_t step = 0;

  // Replaces every value it holds; returns the keys set.
  long Step() {
    ++step;
    const std::vector<std::vector<uint8_t>> next(kBatch, std::vector<uint8_t>(kValueSize, step));
    const std::vector<bool> done = keystore->CompareAndSetItemsImpl(index, keys, held, next);
    const long set = std::count(done.begin(), done.end(), true);
    if (set != static_cast<long>(kBatch)) std::fprintf(stderr, "keys refused\n");
    held = next;
    return set;
  }
};

// Keys set per second in one run of `c`.
double Run(const std::string& connection, const nivora::bench::ThreadsCase& c, uint64_t first_index) {
  std::vector<Writer> writers(c.threads);
  for (int t = 0; t < c.threads; ++t) {
    Writer& writer = writers[t];
    writer.keystore = std::make_unique<bs::PostgresKeystore>(
        nivora::DBConfig(nivora::Location::POSTGRES, kTable, connection), BackingStoreType::INDEX);
    writer.index = first_index + static_cast<uint64_t>(t % c.indexes);
    std::mt19937_64 rng(first_index * 16 + static_cast<uint64_t>(t));
    writer.keys.resize(kBatch);
    for (uint64_t& key : writer.keys) key = rng();
    writer.held.resize(kBatch);
  }
  return nivora::bench::RatePerSecond(c.threads, kRunTime,
                                      [&](int t) { return writers[t].Step(); });
}

}  // namespace

int main() {
  nivora::testing::PostgresServer server;
  server.Start();
  const std::string connection = server.ConnectionString();
  std::printf("PostgreSQL item compare-and-sets, batches of %zu keys of %zu bytes, %lld ms per "
              "run, best of %d rounds\n",
              kBatch, kValueSize, static_cast<long long>(kRunTime.count()), kRounds);
  nivora::bench::PrintBestOfRounds({{"1 thread", 1, 1},
                                     {"4 threads, 1 index", kThreads, 1},
                                     {"4 threads, 4 indexes", kThreads, kThreads}},
                                    kRounds, "keys", [&](const auto& c, uint64_t first) {
                                      return Run(connection, c, first);
                                    });
  return 0;
}
