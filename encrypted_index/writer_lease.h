// The writer lease: an INDEX-store row that every write and training of an
// index (through the Index API) stores before its first read of the change
// record, stores again as it goes on, and removes when it ends. It tells a
// deletion, and a later creation of the name under any key, that a writer
// which may have read the record before the deletion marked it may still
// be storing rows under the deleted index's ids (deletion_marker.h, D3).
//
// Leases of a name are kept under one id derived from the name alone, so
// that whoever creates the name, under whatever key, finds them. Each is
// one row: its key a random number of the operation, its value, in clear,
// the index id the writer writes under and when the lease was stored last
// (seconds since the epoch). A lease younger than DeletionTakeoverSeconds()
// is live: its writer may still store. Older, its writer has stopped (a
// live one stores its lease again well within that time), or was held up
// (its process paused, a store call hanging): such a writer, going on,
// stores its lease again and looks whether its index is still its own
// before its next store write, and stores nothing more when it is not
// (deletion_marker.h, D5). A killed writer's lease stays until the next
// creation or deletion of the name removes it (every one removes the
// expired leases).
#ifndef NIVORA_ENCRYPTED_INDEX_WRITER_LEASE_H_
#define NIVORA_ENCRYPTED_INDEX_WRITER_LEASE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nivora_encrypted_index::internal::encrypted_index {

struct WriterLease {
  uint64_t index_id = 0;
  uint64_t stored_at = 0;  // seconds since the epoch
};

// Where the leases of index name `name` are kept (in the INDEX store).
uint64_t WriterLeaseId(const std::string& name);

// The stored bytes of a lease, and back; nullopt for bytes of another size.
std::vector<uint8_t> EncodeWriterLease(const WriterLease& lease);
std::optional<WriterLease> DecodeWriterLease(const std::vector<uint8_t>& bytes);

// Seconds since the epoch, now. Leases and deletion markers are dated by it.
uint64_t EpochSeconds();

// The steady clock that their renewals are timed by. Both follow a test's
// clock shift (core/test_points.h).
std::chrono::steady_clock::time_point LeaseClockNow();

// Whether the lease's writer may still store, at `now` (seconds).
bool LeaseLive(const WriterLease& lease, uint64_t now);

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_WRITER_LEASE_H_
