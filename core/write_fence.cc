/*
 * Fences form a per-thread stack linked through outer_, and only the top fence's check runs on
 * each store write.
 */
#include "core/write_fence.h"

#include <utility>

namespace nivora::internal {
namespace {

thread_local ScopedWriteFence* installed = nullptr;

}  // namespace

ScopedWriteFence::ScopedWriteFence(std::function<void()> check)
    : check_(std::move(check)), outer_(installed) {
  installed = this;
}

ScopedWriteFence::~ScopedWriteFence() { installed = outer_; }

void PassWriteFence() {
  ScopedWriteFence* fence = installed;
  // running_ blocks reentry, so the check's own store writes pass unchecked; it is cleared before
  // rethrowing.
  if (fence == nullptr || fence->running_) return;
  fence->running_ = true;
  try {
    fence->check_();
  } catch (...) {
    fence->running_ = false;
    throw;
  }
  fence->running_ = false;
}

}  // namespace nivora::internal
