// Readers beside writers in other threads of one process: one index object
// asks for the exact vector of items nobody writes again while index objects
// of their own upsert new ids in other threads, on the thread-safe
// in-process store. Every answer names the asked item, at distance 0, with
// its own metadata. Run under ThreadSanitizer too (scripts/tsan.sh).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query_test_support.h"

namespace nivora::testing {
namespace {

constexpr size_t kDim = 8;
constexpr size_t kItems = 2000;
constexpr size_t kLists = 16;

// Each item's vector spells its number in digits: its own vector is nearest
// to it alone, at distance 0.
std::vector<float> VectorOf(size_t i) {
  std::vector<float> v(kDim, 0.0f);
  for (size_t d = 0; d < 4; ++d, i /= 10) v[d] = static_cast<float>(i % 10);
  return v;
}

std::string MetadataOf(size_t i) { return "{\"x\": " + std::to_string(i) + "}"; }

class ReadsBesideWritesTest : public IndexApiTest {};

TEST_F(ReadsBesideWritesTest, QueriesBesideWritersInOtherThreadsAnswerTheAskedItem) {
  std::vector<std::string> ids;
  std::vector<float> values;
  std::vector<std::string> metadata;
  for (size_t i = 0; i < kItems; ++i) {
    ids.push_back(std::to_string(i));
    const std::vector<float> v = VectorOf(i);
    values.insert(values.end(), v.begin(), v.end());
    metadata.push_back(MetadataOf(i));
  }
  const Array2D<float> all(values, kDim);
  const ClusteredData shape(kItems, kDim, kLists, 5);
  std::unique_ptr<EncryptedIndex> reader = Create(IndexIVFFlat(kDim));
  TrainByHand(*reader, shape, kLists);
  reader->Upsert(ids, all, {}, metadata);

  // A longer run where asked (seconds): the default keeps the suite quick.
  const char* asked = std::getenv("NIVORA_READS_BESIDE_SECONDS");
  const auto length = std::chrono::milliseconds(asked ? std::atoi(asked) * 1000 : 1500);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<EncryptedIndex>> handles;
  for (int w = 0; w < 3; ++w) {
    handles.push_back(client_->LoadIndex(reader->index_name(), key_, &logger_));
  }
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (size_t batch = 0; !stop.load(); ++batch) {
        const size_t n = batch % 3 == 0 ? 1 : batch % 3 == 1 ? 20 : 200;
        std::vector<std::string> fresh;
        std::vector<float> far;
        std::string stem = "w";
        stem += std::to_string(w) + "-" + std::to_string(batch) + "-";
        for (size_t k = 0; k < n; ++k) {
          fresh.push_back(stem + std::to_string(k));
          for (size_t d = 0; d < kDim; ++d) {
            far.push_back(d == 7 ? 50.0f + static_cast<float>(w) : static_cast<float>(k % 10));
          }
        }
        handles[static_cast<size_t>(w)]->Upsert(fresh, Array2D<float>(far, kDim), {}, {});
      }
    });
  }
  std::vector<std::string> wrong;
  size_t queries = 0;
  const auto deadline = std::chrono::steady_clock::now() + length;
  for (size_t q = 0; std::chrono::steady_clock::now() < deadline; ++q, ++queries) {
    const size_t i = (q * 7919) % kItems;
    QueryParams params = Params(1, q % 2 ? "{\"x\": {\"$gte\": 0}}" : "", 0);
    params.include = {ItemFields::METADATA};
    const QueryResult got = reader->Query(Array2D<float>(VectorOf(i), kDim), params);
    if (got.ids[0].size() != 1 || got.ids[0][0] != ids[i] || got.distances[0][0] != 0.0f ||
        got.metadata[0][0] != metadata[i]) {
      wrong.push_back(ids[i] + " answered " +
                      (got.ids[0].empty() ? std::string("nothing")
                                          : got.ids[0][0] + " at " +
                                                std::to_string(got.distances[0][0]) + " " +
                                                got.metadata[0][0]));
    }
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_GT(queries, 0u);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << queries << ", first: " << wrong.front();
}

}  // namespace
}  // namespace nivora::testing
