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
// (whole seconds since the epoch, by its writer's clock). A killed
// writer's lease stays until the next creation or deletion of the name
// removes it (every one removes the expired leases).
//
// Leases and the markers of running deletions and creations
// (deletion_marker.h) follow one rule. T is DeletionTakeoverSeconds(); the
// clocks of the clients of a name may differ by up to T/3 (20 s for the
// default 60 s).
//   L1. A judge (LeaseLive, MarkerStopped: a deletion's or creation's
//       look at leases, a creation or deletion looking at the marker slot)
//       counts a lease or marker expired only once it is older than T for
//       certain by the judge's own clock: its whole seconds now, less the
//       whole seconds of the date, more than T. So one that expired is
//       older than T - d by the holder's clock, d how far the judge's
//       clock runs ahead of the holder's. (T = 0, a test setting: at once.)
//   L2. The holder (a writer or training: RenewLease, BeforeStoreWrite; a
//       deletion: its marker's renewals on the way; a creation:
//       RefreshCreationMarker, BeforeCreationWrite) times its lease or
//       marker from the moment it took the date (DateNow), before the
//       store call that stores it: a slow call makes it older to the
//       holder, never younger. It stores it again once RenewAfter() old,
//       and before a store write once LookAgainAfter() = T/2 old (it was
//       held up) it stores it again and looks whether it is still its own,
//       and stores nothing more when it is not.
//   So, with clocks within T/3, a holder's last look before a store write
//   comes while its lease or marker is younger than T/2, and a judge finds
//   it expired only once it is older than 2T/3 by the holder's clock: no
//   judge takes it over while its holder still counts it its own, with T/6
//   to spare. Left: a store call the holder began before it was held up
//   (after its last look), made more than T/6 later (10 s for the default
//   T), may land after a takeover; its holder takes its rows back at its
//   next store write (L2), so they stay only when its process dies before
//   that. A judge whose clock runs more than T/2 ahead of a holder's may
//   take a live lease or running marker for expired (one T + 1 s or more
//   ahead takes every one at once): then both act, and rows a holder
//   stores until its next look stay under ids no index has when it is
//   killed before that look. A judge's clock behind the holder's only
//   delays takeovers.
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

// The steady clock their holders time them by. Both follow a test's clock
// (core/test_points.h).
std::chrono::steady_clock::time_point LeaseClockNow();

// A date for a lease or marker, and the steady time it was taken at, taken
// first (L2).
struct LeaseDate {
  uint64_t epoch_seconds = 0;
  std::chrono::steady_clock::time_point taken;
};
LeaseDate DateNow();

// The holder's times (L2): how old its lease or marker gets before it
// stores it again (at most 10 s, T/3), and before it looks again ahead of
// a store write (T/2). In milliseconds: tests set T to a second.
std::chrono::milliseconds RenewAfter();
std::chrono::milliseconds LookAgainAfter();

// Whether a lease or marker dated `stored_at` has expired at `now`, both
// in whole seconds since the epoch (L1). A date ahead of `now` (the
// judge's clock behind) has not.
bool Expired(uint64_t stored_at, uint64_t now);

// Whether the lease's writer may still store, at `now` (seconds).
bool LeaseLive(const WriterLease& lease, uint64_t now);

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_WRITER_LEASE_H_
