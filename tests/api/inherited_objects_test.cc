// A Client and an index that a forked child inherited refuse every
// operation there at once, before any lock: also while a thread of the
// parent was inside an operation on the index at the fork, holding its lock
// for good in the child. The parent's held operation goes on afterwards.
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "forked_child.h"
#include "held_test_point.h"
#include "tests/api/index_test_support.h"

namespace nivora {
namespace {

using nivora::testing::InChild;

constexpr size_t kDim = 4;

// Whether `call` throws, at once, the refusal of an inherited `kind` made
// by process `parent`.
bool Refused(const std::function<void()>& call, const std::string& kind, pid_t parent) {
  const std::string expected = "This " + kind + " was opened in another process (pid " +
                               std::to_string(parent) +
                               ") before this one was forked from it, and cannot be used here; "
                               "make a new Client in this process";
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what() == expected;
  }
  return false;
}

class InheritedObjectsTest : public ::testing::TestWithParam<Location> {
 protected:
  void SetUp() override {
    const DBConfig where(GetParam(), std::nullopt, std::nullopt);
    client_ = std::make_unique<Client>("test", where, where, where, 0, GPUConfig::NONE,
                                       telemetry_.aggregator());
    index_ = client_->CreateIndex(name_, key_, IndexIVFFlat(kDim), std::nullopt, nullptr);
    index_->Upsert({"a", "b"}, testing::Vectors(2, kDim), {}, {});
    // The upsert a thread of the parent is held in, with the index's lock
    // taken, until released.
    held_.emplace("item-rows-written");
  }
  void TearDown() override { held_.reset(); }

  testing::CapturedTelemetry telemetry_;
  std::string name_ = testing::UniqueName("inherited");
  std::array<uint8_t, 32> key_ = testing::TestKey(3);
  std::unique_ptr<Client> client_;
  std::unique_ptr<EncryptedIndex> index_;
  std::optional<testing::HeldTestPoint> held_;
};

TEST_P(InheritedObjectsTest, EveryOperationRefusesAtOnceBesideAThreadInsideOne) {
  std::thread writer([&] { index_->Upsert({"c"}, testing::Vectors(1, kDim, 9.0f), {}, {}); });
  held_->AwaitReached();
  const pid_t parent = getpid();
  EncryptedIndex& index = *index_;
  Client& client = *client_;
  // Without the refusal the child waits for the index's lock for ever.
  const int child = InChild([&] {
    QueryParams query;
    query.top_k = 2;
    const std::vector<std::function<void()>> index_calls = {
        [&] { index.Query(testing::Vectors(1, kDim), query); },
        [&] { index.Get({"a"}, {}); },
        [&] { index.Upsert({"d"}, testing::Vectors(1, kDim), {}, {}); },
        [&] { index.Delete({"a"}); },
        [&] { index.ListIDs(); },
        [&] { index.TrainIndex(TrainParams{}); },
        [&] { index.get_num_vectors(); },
        [&] { index.loaded_num_vectors(); },
        [&] { index.is_trained(); },
        [&] { index.index_name(); },
        [&] { index.config(); },
        [&] { index.DeleteIndex(); },
    };
    const std::vector<std::function<void()>> client_calls = {
        [&] { client.ListIndexes(); },
        [&] { client.LoadIndex(name_, key_, nullptr); },
        [&] { client.CreateIndex("other", key_, std::nullopt, nullptr); },
    };
    bool all = true;
    for (const auto& call : index_calls) all = all && Refused(call, "index", parent);
    for (const auto& call : client_calls) all = all && Refused(call, "Client", parent);
    return all;
  });
  held_->Release();
  writer.join();
  EXPECT_EQ(child, 0);
  // The parent's held upsert finished, and the index is whole.
  EXPECT_EQ(index_->Get({"a", "b", "c"}, {}).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(InProcessStores, InheritedObjectsTest,
                         ::testing::Values(Location::MEMORY, Location::THREADSAFEMEMORY),
                         [](const auto& info) {
                           return info.param == Location::MEMORY ? "Memory" : "ThreadSafeMemory";
                         });

}  // namespace
}  // namespace nivora
