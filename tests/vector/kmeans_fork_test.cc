// k-means in a forked child whose parent had another thread inside libc's
// rand() at the fork: the child inherits rand()'s lock held for good, so a
// training that drew from it would wait for ever.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "vector/kmeans.h"

namespace nivora::internal::vector_index::cpu {
namespace {

using nivora::testing::ChildStatus;

// Exit statuses of a child that trained: whether rand()'s lock was held in it.
constexpr int kTrainedBesideHeldRand = 10;
constexpr int kTrainedBesideFreeRand = 11;

// True when rand() cannot be entered in this process: a probe thread that
// calls it has not come back within `wait`. The probe stays blocked (the
// process ends with _exit).
bool RandIsLocked(std::chrono::milliseconds wait) {
  auto drew = std::make_shared<std::atomic<bool>>(false);
  std::thread([drew] {
    static_cast<void>(std::rand());
    drew->store(true);
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!drew->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !drew->load();
}

TEST(KMeansForkTest, AChildTrainsThoughAParentThreadWasInsideRand) {
  // Rows outnumber both the seeding sample and the batch, so both are drawn.
  Array2D<float> data(4000, 8);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  for (size_t i = 0; i < data.size(); ++i) data.data[i] = normal(gen);
  const KMeansParams params{.n_subvectors = 2, .n_clusters = 8, .max_iters = 5,
                            .batch_size = 64};

  std::atomic<bool> stop{false};
  std::thread drawing([&] {
    unsigned sum = 0;
    while (!stop.load(std::memory_order_relaxed)) sum += static_cast<unsigned>(std::rand());
    EXPECT_NE(sum, 1u);  // keeps the loop
  });
  // Forks until a few children found rand()'s lock held; every child must
  // train within the limit.
  constexpr int kMaxForks = 200;
  constexpr int kWanted = 3;
  int held = 0;
  int forks = 0;
  bool failed = false;
  for (; forks < kMaxForks && held < kWanted && !failed; ++forks) {
    const pid_t pid = fork();
    if (pid == 0) {
      const bool locked = RandIsLocked(std::chrono::milliseconds(200));
      const std::vector<Codebook> books = TrainKMeans(data, params, DistanceMetric::Euclidean);
      const bool whole = books.size() == 2 && books[0].k == 8;
      _exit(!whole ? 1 : locked ? kTrainedBesideHeldRand : kTrainedBesideFreeRand);
    }
    ASSERT_GT(pid, 0);
    const int status = ChildStatus(pid, std::chrono::seconds(10));
    if (status == kTrainedBesideHeldRand) ++held;
    if (status != kTrainedBesideHeldRand && status != kTrainedBesideFreeRand) {
      ADD_FAILURE() << "child " << forks << " ended with " << status
                    << " (-1: did not finish training within 10 s)";
      failed = true;
    }
  }
  stop = true;
  drawing.join();
  // Without a child that found the lock held the run proved nothing.
  if (!failed) {
    EXPECT_GE(held, 1) << "no child of " << forks << " found rand() locked";
  }
}

}  // namespace
}  // namespace nivora::internal::vector_index::cpu
