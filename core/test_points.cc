/*
 * Holds process-wide test overrides, each in a function-local static atomic that starts unset (0
 * or null). Setters store a value, and getters read it and fall back to the caller's standard when
 * it is unset. Function pointers are stored with release and loaded with acquire, while plain
 * sizes use relaxed order.
 */
#include "core/test_points.h"

#include <atomic>

namespace nivora::internal {
namespace {

std::atomic<TestPointHandler>& Handler() {
  static std::atomic<TestPointHandler> handler{nullptr};
  return handler;
}

std::atomic<uint64_t>& LoweredMinimum() {
  static std::atomic<uint64_t> items{0};
  return items;
}

std::atomic<TestVersionBits>& VersionBits() {
  static std::atomic<TestVersionBits> source{nullptr};
  return source;
}

std::atomic<uint64_t>& LoweredSliceSize() {
  static std::atomic<uint64_t> items{0};
  return items;
}

std::atomic<uint64_t>& LoweredRecentEntries() {
  static std::atomic<uint64_t> entries{0};
  return entries;
}

std::atomic<uint64_t>& LoweredEntryKeys() {
  static std::atomic<uint64_t> keys{0};
  return keys;
}

std::atomic<TestClock>& Clock() {
  static std::atomic<TestClock> clock{nullptr};
  return clock;
}

// A lowered size counts only when it is nonzero and below the standard. With standard 1000, a
// stored 50 gives 50, while 0 or 2000 gives 1000.
uint64_t Lowered(const std::atomic<uint64_t>& size, uint64_t standard) {
  const uint64_t lowered = size.load(std::memory_order_relaxed);
  return lowered != 0 && lowered < standard ? lowered : standard;
}

}  // namespace

void SetTestPointHandler(TestPointHandler handler) {
  Handler().store(handler, std::memory_order_release);
}

void ReachTestPoint(const char* point) {
  const TestPointHandler handler = Handler().load(std::memory_order_acquire);
  if (handler != nullptr) handler(point);
}

void SetTestTrainingMinimum(uint64_t items) {
  LoweredMinimum().store(items, std::memory_order_relaxed);
}

// Unlike the sizes, any nonzero minimum is used, even one above standard: a stored 5000 with
// standard 1000 gives 5000.
uint64_t TrainingMinimum(uint64_t standard) {
  const uint64_t lowered = LoweredMinimum().load(std::memory_order_relaxed);
  return lowered != 0 ? lowered : standard;
}

void SetTestVersionBits(TestVersionBits source) {
  VersionBits().store(source, std::memory_order_release);
}

TestVersionBits VersionBitsSource() { return VersionBits().load(std::memory_order_acquire); }

void SetTestSliceSize(uint64_t items) { LoweredSliceSize().store(items, std::memory_order_relaxed); }

void SetTestRecentEntries(uint64_t entries) {
  LoweredRecentEntries().store(entries, std::memory_order_relaxed);
}

void SetTestEntryKeyLimit(uint64_t keys) { LoweredEntryKeys().store(keys, std::memory_order_relaxed); }

uint64_t SliceSize(uint64_t standard) { return Lowered(LoweredSliceSize(), standard); }

uint64_t RecentEntries(uint64_t standard) { return Lowered(LoweredRecentEntries(), standard); }

uint64_t EntryKeyLimit(uint64_t standard) { return Lowered(LoweredEntryKeys(), standard); }

void SetTestClock(TestClock clock) { Clock().store(clock, std::memory_order_release); }

std::optional<int64_t> TestClockNanoseconds() {
  const TestClock clock = Clock().load(std::memory_order_acquire);
  // With no clock installed, callers get nullopt and keep the system clocks; an installed clock is
  // called on the calling thread.
  if (clock == nullptr) return std::nullopt;
  return clock();
}

}  // namespace nivora::internal
