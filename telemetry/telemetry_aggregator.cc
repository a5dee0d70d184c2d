#include "telemetry/telemetry_aggregator.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>

#include "telemetry/curl_transport.h"
#include "telemetry/error_description.h"

namespace nivora::internal {
namespace {

constexpr const char* kRetryLimitMessage =
    "Retry queue size limit reached, discarding older events.";

// Keeps the worker's deadline arithmetic far from overflow and its loop
// from spinning.
std::chrono::milliseconds ClampInterval(std::chrono::milliseconds interval) {
  return std::clamp<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1),
                                               std::chrono::hours(24));
}

TelemetryOptions OptionsFromEnvironment(const std::string& api_key) {
  TelemetryOptions options;
  options.transport = MakeTelemetryTransportFromEnvironment(api_key);
  return options;
}

const std::string& CheckedApiKey(const std::string& api_key) {
  CheckApiKey(api_key);
  return api_key;
}

}  // namespace

TelemetryAggregator::TelemetryAggregator(const std::string& api_key)
    : TelemetryAggregator(api_key, OptionsFromEnvironment(api_key)) {}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key, TelemetryOptions options)
    : api_key_(CheckedApiKey(api_key)),
      flush_interval_(ClampInterval(options.flush_interval)),
      retry_pause_(options.retry_pause),
      process_(CurrentProcessId()),
      state_(std::make_unique<State>(std::move(options.transport))) {
  for (int type = 0; type < kTelemetryEventTypeCount; ++type) state_->counters[type] = 0;
  state_->errors.reserve(kMaxErrorRecords);
  state_->worker = std::thread(&TelemetryAggregator::WorkerLoop, this);
}

TelemetryAggregator::~TelemetryAggregator() {
  if (Inherited()) {
    // Deliberately leaked: destroying the condition variable would wait for
    // ever for the worker, which was waiting on it in the parent
    // (pthread_cond_destroy counts its waiters); the thread can be neither
    // joined nor detached here; a thread of the parent may have held a lock
    // or been halfway through a queue at the fork; and freeing the
    // transport would end the parent's connection to the service (libcurl
    // closes a TLS session with a message on its socket).
    static_cast<void>(state_.release());
    return;
  }
  State& state = *state_;
  if (state.stop.exchange(true)) return;
  try {
    {
      std::lock_guard<std::mutex> lock(state.wake_mutex);
      state.wake_cv.notify_all();
    }
    state.worker.join();
  } catch (...) {
    // A thread that cannot be joined must not take the process down with
    // std::terminate in ~thread.
    if (state.worker.joinable()) state.worker.detach();
  }
  Flush();
}

void TelemetryAggregator::WorkerLoop() {
  State& state = *state_;
  try {
    while (true) {
      const auto deadline = std::chrono::steady_clock::now() + flush_interval_;
      if (state.stop.load()) return;
      {
        std::unique_lock<std::mutex> lock(state.wake_mutex);
        state.wake_cv.wait_until(lock, deadline, [&state] { return state.stop.load(); });
      }
      if (state.stop.load()) return;
      Flush();
    }
  } catch (...) {
    std::cerr << "[Telemetry] Background worker stopped by an unexpected error" << std::endl;
  }
}

void TelemetryAggregator::IncrementCounter(TelemetryEventType type, int64_t n) {
  if (n <= 0 || Inherited()) return;
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  std::lock_guard<std::mutex> lock(state_->counters_mutex);
  int& count = state_->counters[static_cast<int>(type)];
  count = static_cast<int>(n >= kMax - count ? kMax : count + n);
}

void TelemetryAggregator::RecordError(const std::string& message) {
  if (message.empty() || Inherited()) return;
  AppendErrorRecord({MakeErrorDescription(message), std::time(nullptr)});
}

void TelemetryAggregator::AppendErrorRecord(TelemetryErrorRecord record) {
  std::lock_guard<std::mutex> lock(state_->errors_mutex);
  std::vector<TelemetryErrorRecord>& errors = state_->errors;
  if (errors.size() >= kMaxErrorRecords) errors.erase(errors.begin());
  errors.push_back(std::move(record));
}

void TelemetryAggregator::Flush() {
  // In a forked child the locks may have been held at the fork, and what
  // was counted is the parent's to send.
  if (Inherited()) return;
  try {
    std::vector<nlohmann::json> batch = TakeBatch();
    // Without a transport the taken data is dropped: nothing leaves.
    if (batch.empty() || state_->transport == nullptr) return;
    if (SendEvents(batch.data(), batch.data() + batch.size())) return;
    RequeueFailedBatch(std::move(batch));
  } catch (const std::exception& e) {
    std::cerr << "[Telemetry] Flush failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[Telemetry] Flush failed" << std::endl;
  }
}

std::vector<nlohmann::json> TelemetryAggregator::TakeBatch() {
  // Every usage event of one flush carries the same time.
  const std::time_t now = std::time(nullptr);

  State& state = *state_;
  std::vector<std::pair<int, int>> counts;
  {
    std::lock_guard<std::mutex> lock(state.counters_mutex);
    for (auto& [type, count] : state.counters) {
      if (count > 0) counts.emplace_back(type, std::exchange(count, 0));
    }
  }
  // Their order carries no meaning; by type keeps batches reproducible.
  std::sort(counts.begin(), counts.end());

  std::vector<TelemetryErrorRecord> records;
  records.reserve(kMaxErrorRecords);  // swapped in: errors keeps its room
  {
    std::lock_guard<std::mutex> lock(state.errors_mutex);
    records.swap(state.errors);
  }

  std::vector<nlohmann::json> fresh;
  fresh.reserve(counts.size() + records.size());
  for (const auto& [type, count] : counts) {
    fresh.push_back(MakeUsageEvent(GenerateUUID(), type, count, now));
  }
  for (const TelemetryErrorRecord& record : records) {
    fresh.push_back(MakeErrorEvent(GenerateUUID(), record.message, record.timestamp));
  }

  std::lock_guard<std::mutex> lock(state.retry_mutex);
  std::vector<nlohmann::json> batch = std::exchange(state.retry_queue, {});
  batch.insert(batch.end(), std::make_move_iterator(fresh.begin()),
               std::make_move_iterator(fresh.end()));
  return batch;
}

void TelemetryAggregator::RequeueFailedBatch(std::vector<nlohmann::json> batch) {
  std::lock_guard<std::mutex> lock(state_->retry_mutex);
  std::vector<nlohmann::json>& queue = state_->retry_queue;
  const size_t room = kMaxRetryEvents - std::min(queue.size(), kMaxRetryEvents);
  const size_t discarded = batch.size() > room ? batch.size() - room : 0;
  // The oldest events of the batch give way.
  queue.insert(queue.end(),
               std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(discarded)),
               std::make_move_iterator(batch.end()));
  if (discarded == 0) return;
  std::cerr << "[Telemetry] Warning: Retry queue size limit reached, "
            << "discarding " << discarded << " older events." << std::endl;
  RecordError(kRetryLimitMessage);  // errors_mutex under retry_mutex: the one allowed nesting
}

}  // namespace nivora::internal
