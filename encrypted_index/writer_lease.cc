// Layout of a lease row's value, little-endian: index id, stored_at (8 bytes
// each). The lease id is the first 8 bytes (little-endian) of
// SHA-256("nivora writer lease\0" || name).
#include "encrypted_index/writer_lease.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "core/little_endian.h"
#include "core/test_points.h"
#include "encrypted_index/deletion_marker.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

constexpr char kLeaseLabel[] = "nivora writer lease";
// Two little-endian 64-bit fields: index id at offset 0, stored_at at offset 8.
constexpr size_t kLeaseSize = 16;

}  // namespace

uint64_t WriterLeaseId(const std::string& name) {
  std::vector<uint8_t> message(kLeaseLabel, kLeaseLabel + sizeof(kLeaseLabel));  // with its NUL
  message.insert(message.end(), name.begin(), name.end());
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(message.data(), message.size(), digest.data());
  // Only the first 8 of the 32 digest bytes are kept, read little-endian.
  return nivora::LoadLittleEndian<uint64_t>(digest.data());
}

std::vector<uint8_t> EncodeWriterLease(const WriterLease& lease) {
  std::vector<uint8_t> out(kLeaseSize);
  nivora::StoreLittleEndian<uint64_t>(lease.index_id, out.data());
  nivora::StoreLittleEndian<uint64_t>(lease.stored_at, out.data() + 8);
  return out;
}

std::optional<WriterLease> DecodeWriterLease(const std::vector<uint8_t>& bytes) {
  // Any other length, empty included, yields nullopt, never a partly read lease.
  if (bytes.size() != kLeaseSize) return std::nullopt;
  WriterLease lease;
  lease.index_id = nivora::LoadLittleEndian<uint64_t>(bytes.data());
  lease.stored_at = nivora::LoadLittleEndian<uint64_t>(bytes.data() + 8);
  return lease;
}

uint64_t EpochSeconds() {
  if (const std::optional<int64_t> test = nivora::internal::TestClockNanoseconds()) {
    // Test nanoseconds are truncated to whole seconds: 2500000000 ns gives 2.
    return static_cast<uint64_t>(*test / 1000000000);
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::chrono::steady_clock::time_point LeaseClockNow() {
  if (const std::optional<int64_t> test = nivora::internal::TestClockNanoseconds()) {
    // The test time becomes an offset from the steady clock's epoch, so both clocks follow the
    // same test value.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(*test)));
  }
  return std::chrono::steady_clock::now();
}

LeaseDate DateNow() {
  LeaseDate date;
  date.taken = LeaseClockNow();
  date.epoch_seconds = EpochSeconds();
  return date;
}

std::chrono::milliseconds RenewAfter() {
  // T = 60 gives a third of 20000 ms, capped by the refresh interval; T = 1 gives 333 ms after
  // integer division.
  const std::chrono::milliseconds third(DeletionTakeoverSeconds() * 1000 / 3);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(kMarkerRefreshSeconds), third);
}

std::chrono::milliseconds LookAgainAfter() {
  // T = 60 gives 30000 ms; T = 1 gives 500 ms.
  return std::chrono::milliseconds(DeletionTakeoverSeconds() * 1000 / 2);
}

bool Expired(uint64_t stored_at, uint64_t now) {
  const uint64_t takeover = DeletionTakeoverSeconds();
  // A date ahead of now is not expired, and returning here keeps the subtraction below from
  // wrapping.
  if (now < stored_at) return false;
  // Whole seconds each: older than `takeover` for certain only past it.
  return takeover == 0 || now - stored_at > takeover;
}

bool LeaseLive(const WriterLease& lease, uint64_t now) { return !Expired(lease.stored_at, now); }

}  // namespace nivora_encrypted_index::internal::encrypted_index
