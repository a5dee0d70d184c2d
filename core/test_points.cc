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

uint64_t TrainingMinimum(uint64_t standard) {
  const uint64_t lowered = LoweredMinimum().load(std::memory_order_relaxed);
  return lowered != 0 ? lowered : standard;
}

void SetTestVersionBits(TestVersionBits source) {
  VersionBits().store(source, std::memory_order_release);
}

TestVersionBits VersionBitsSource() { return VersionBits().load(std::memory_order_acquire); }

}  // namespace nivora::internal
