// The pause between two tries of a compare-and-set that another client won.
#include "encrypted_index/retry_pause.h"

#include <chrono>
#include <random>
#include <thread>

namespace nivora_encrypted_index::internal::encrypted_index {

int PauseBeforeRetry() {
  thread_local std::mt19937 generator{std::random_device{}()};
  const int milliseconds = std::uniform_int_distribution<int>(30, 70)(generator);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return milliseconds;
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
