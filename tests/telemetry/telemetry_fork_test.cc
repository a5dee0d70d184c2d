// A TelemetryAggregator inherited by a forked child, whose worker was
// waiting or inside a send at the fork: the child's calls send nothing, and
// dropping it there neither waits for the worker, which is not there, nor
// uses or frees the transport, which holds the parent's connection. The
// parent's aggregator goes on.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "forked_child.h"
#include "telemetry/telemetry_aggregator.h"

namespace nivora::internal {
namespace {

using nivora::testing::InChild;

// What the transport did, and a gate that holds its posts.
struct TransportLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // a post waits while it is set
  int begun = 0;      // posts entered
  bool destroyed = false;
};

class GatedTransport : public TelemetryTransport {
 public:
  explicit GatedTransport(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}
  ~GatedTransport() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
  }

  PostOutcome Post(const std::string&) override {
    std::unique_lock lock(log_->mutex);
    ++log_->begun;
    log_->changed.notify_all();
    log_->changed.wait(lock, [this] { return !log_->hold; });
    return {true, {}, 204};
  }

 private:
  std::shared_ptr<TransportLog> log_;
};

// The parameter: whether the worker is inside a send at the fork (else it
// waits for its next flush).
class InheritedAggregatorTest : public ::testing::TestWithParam<bool> {};

TEST_P(InheritedAggregatorTest, IsDroppedInTheChildWithoutWaitingOrSending) {
  const bool sending = GetParam();
  auto log = std::make_shared<TransportLog>();
  TelemetryOptions options;
  options.transport = std::make_unique<GatedTransport>(log);
  options.flush_interval = sending ? std::chrono::milliseconds(1) : std::chrono::hours(1);
  auto aggregator = std::make_unique<TelemetryAggregator>("test-key", std::move(options));
  int begun_at_fork = 0;
  {
    std::unique_lock lock(log->mutex);
    log->hold = sending;
    if (sending) {
      aggregator->IncrementCounter(TelemetryEventType::Upsert, 1);
      ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return log->begun > 0; }));
    }
    begun_at_fork = log->begun;
  }
  ASSERT_TRUE(nivora::testing::OtherThreadsSleep());  // the worker waits, at a flush or a send

  EXPECT_EQ(InChild([&] {
              aggregator->IncrementCounter(TelemetryEventType::Query, 3);
              aggregator->RecordError("Exception in Get: Decryption failed for 1 items");
              aggregator->Flush();
              aggregator->SendInitEvent();
              aggregator.reset();
              std::lock_guard lock(log->mutex);
              return log->begun == begun_at_fork && !log->destroyed;
            }),
            0);

  {
    std::lock_guard lock(log->mutex);
    log->hold = false;
    log->changed.notify_all();
  }
  aggregator->IncrementCounter(TelemetryEventType::Get, 2);
  aggregator->Flush();
  aggregator.reset();
  std::lock_guard lock(log->mutex);
  EXPECT_GT(log->begun, begun_at_fork);
  EXPECT_TRUE(log->destroyed);
}

INSTANTIATE_TEST_SUITE_P(WorkerAtTheFork, InheritedAggregatorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InsideASend" : "Waiting";
                         });

}  // namespace
}  // namespace nivora::internal
