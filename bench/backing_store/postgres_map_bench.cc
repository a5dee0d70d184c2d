// PostgresKeystore versioned-map pushes from several connections at once:
// each thread reads the map of its index and pushes the next version, for a
// fixed time, on a throwaway cluster the benchmark starts itself. Prints the
// accepted pushes per second with one index, with one index per thread, and
// with all threads on one index, best of a few rounds; threads on different
// indexes should not wait on each other.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backing_store/external/postgres/postgres_keystore.h"
#include "postgres_server.h"
#include "timed_runs.h"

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

// Accepted pushes per second of one run of `c`.
double Run(const std::string& connection, const nivora::bench::ThreadsCase& c, uint64_t first_index) {
  std::vector<std::unique_ptr<bs::PostgresKeystore>> keystores;
  for (int t = 0; t < c.threads; ++t) {
    keystores.push_back(std::make_unique<bs::PostgresKeystore>(
        nivora::DBConfig(nivora::Location::POSTGRES, kTable, connection), BackingStoreType::INDEX));
  }
  return nivora::bench::RatePerSecond(c.threads, kRunTime, [&](int t) -> long {
    bs::PostgresKeystore& keystore = *keystores[t];
    const uint64_t index = first_index + static_cast<uint64_t>(t % c.indexes);
    const std::vector<uint8_t> map(kMapBytes, static_cast<uint8_t>(t));
    const uint64_t version = keystore.GetMapImpl(index, kMapKey, kVersionKey).version;
    return keystore.PushMapImpl(index, kMapKey, map.data(), map.size(), kVersionKey, version);
  });
}

}  // namespace

int main() {
  nivora::testing::PostgresServer server;
  server.Start();
  const std::string connection = server.ConnectionString();
  std::printf("PostgreSQL map pushes of %zu bytes, %lld ms per run, best of %d rounds\n",
              kMapBytes, static_cast<long long>(kRunTime.count()), kRounds);
  nivora::bench::PrintBestOfRounds({{"1 thread, 1 index", 1, 1},
                                     {"4 threads, 4 indexes", kThreads, kThreads},
                                     {"4 threads, 1 index", kThreads, 1}},
                                    kRounds, "pushes", [&](const auto& c, uint64_t first) {
                                      return Run(connection, c, first);
                                    });
  return 0;
}
