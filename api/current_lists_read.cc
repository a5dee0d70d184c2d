// Reads that answer from one set of lists: a listing or a get run again
// when a training replaced the lists while they read.
#include <exception>
#include <functional>
#include <stdexcept>

#include "api/encrypted_index.h"
#include "core/log_and_throw.h"

namespace nivora {

namespace {

// Runs of a read that met lists a training replaced, as a query's.
constexpr int kReadAttempts = 3;

}  // namespace

void EncryptedIndex::ReadOnCurrentLists(const std::function<void()>& read,
                                        const std::function<void()>& drop) {
  // Whether read ran wholly on the lists the record still names.
  auto ran_on_current_lists = [&] {
    try {
      read();
    } catch (const std::exception&) {
      // Removed lists fail a read in any way; a failure that has another
      // cause passes on as it was.
      if (!FailedOnReplacedLists()) throw;
      return false;
    }
    // Removed lists may also read as empty ones, without a failure: every
    // answer is checked against the record.
    return !ListsReplacedMeanwhile();
  };
  for (int attempt = 1; !ran_on_current_lists(); ++attempt) {
    drop();
    if (attempt == kReadAttempts) {
      LogAndThrow<std::runtime_error>(
          *logger_, ERROR,
          "Training is in progress on this index and replaced its lists during this read. "
          "Please retry.");
    }
    logger_->log(INFO, "A training replaced the lists during this read: reading again");
    SyncWithStore(/*with_state=*/true);
  }
}

bool EncryptedIndex::FailedOnReplacedLists() {
  try {
    return ListsReplacedMeanwhile();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace nivora
