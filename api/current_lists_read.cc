// Reads that answer from one set of lists: a query, a listing or a get run
// again when a training replaced the lists while they read.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "api/encrypted_index.h"
#include "core/log_and_throw.h"
#include "encrypted_index/change_tracker.h"

namespace nivora {

namespace {

// Runs of a read that met lists a training replaced.
constexpr int kReadAttempts = 3;

[[noreturn]] void ThrowStillTraining(Logger& logger, const std::string& what) {
  LogAndThrow<std::runtime_error>(logger, ERROR,
                                  "Training is in progress on this index and replaced its lists "
                                  "during this " + what + ". Please retry.");
}

}  // namespace

void EncryptedIndex::ReadOnCurrentLists(const std::function<bool()>& read,
                                        const std::function<void()>& drop, const char* what) {
  // Whether read's answer stands: whole, or read wholly on the lists the
  // record still names.
  auto ran_on_current_lists = [&] {
    bool whole = false;
    try {
      whole = read();
    } catch (const std::exception&) {
      // Removed lists fail a read in any way; a failure that has another
      // cause passes on as it was.
      if (!FailedOnReplacedLists()) throw;
      return false;
    }
    // Removed lists may also read as absent ones, without a failure: an
    // answer that may lack something is checked against the record.
    return whole || !ListsReplacedMeanwhile();
  };
  for (int attempt = 1; !ran_on_current_lists(); ++attempt) {
    drop();
    if (attempt == kReadAttempts) ThrowStillTraining(*logger_, what);
    logger_->log(INFO, std::string("A training replaced the lists during this ") + what +
                           ": running it again");
    SyncForRead(/*with_state=*/true, what);
  }
}

void EncryptedIndex::SyncForRead(bool with_state, const char* what) {
  for (int attempt = 1;; ++attempt) {
    try {
      SyncWithStore(with_state);
      return;
    } catch (const nivora_encrypted_index::ListsReplaced&) {
      if (attempt == kReadAttempts) ThrowStillTraining(*logger_, what);
      logger_->log(INFO, "A training replaced the lists while this object adopted them: again");
    }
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
