// TelemetryAggregator: sending a batch with retries, and the init event.
#include <ctime>
#include <exception>
#include <iostream>
#include <thread>

#include "telemetry/telemetry_aggregator.h"

namespace nivora::internal {
namespace {

PostOutcome PostOnce(TelemetryTransport& transport, const std::string& body) {
  try {
    return transport.Post(body);
  } catch (const std::exception& e) {
    return {false, e.what(), 0};
  } catch (...) {
    return {false, "unknown transport failure", 0};
  }
}

// True for a 2xx answer; otherwise writes the attempt's line.
bool Accepted(const PostOutcome& outcome, int attempt) {
  if (!outcome.transferred) {
    std::cerr << "[Telemetry] CURL error: " << outcome.error << " on attempt " << attempt
              << std::endl;
    return false;
  }
  if (outcome.status >= 200 && outcome.status <= 299) return true;
  std::cerr << "[Telemetry] HTTP error " << outcome.status << " on attempt " << attempt
            << std::endl;
  return false;
}

}  // namespace

// An empty range sends nothing and counts as success. The transport check comes before
// serialization, so with no transport the batch is never built.
bool TelemetryAggregator::SendEvents(const nlohmann::json* first, const nlohmann::json* last) {
  if (first == last) return true;
  // A forked child's transport holds its parent's connection.
  if (state_->transport == nullptr || Inherited()) return false;
  try {
    const std::string body = SerializeBatch(first, last);
    // Pauses grow linearly with the attempt number. With retry_pause_ p, the wait is p after
    // attempt 1 and 2p after attempt 2. No pause follows the last attempt, so a batch that fails
    // every time returns false as soon as that attempt ends.
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
      if (Accepted(PostOnce(*state_->transport, body), attempt)) return true;
      if (attempt < kSendAttempts) std::this_thread::sleep_for(retry_pause_ * attempt);
    }
  } catch (const std::exception& e) {
    // Only exceptions from SerializeBatch or the sleep reach here, because PostOnce already turns
    // transport exceptions into failed outcomes.
    std::cerr << "[Telemetry] Send failed: " << e.what() << std::endl;
  }
  return false;
}

void TelemetryAggregator::SendInitEvent() {
  if (state_->transport == nullptr || Inherited()) return;
  try {
    const nlohmann::json event = MakeUsageEvent(
        GenerateUUID(), static_cast<int>(TelemetryEventType::Init), 1, std::time(nullptr));
    // The single event is passed as the one-element range [&event, &event + 1), so it goes through
    // the same serialization and retry path as a batch.
    SendEvents(&event, &event + 1);
  } catch (const std::exception& e) {
    std::cerr << "[Telemetry] Init event failed: " << e.what() << std::endl;
  }
}

}  // namespace nivora::internal
