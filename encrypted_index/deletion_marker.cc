// Layout of the marker, all little-endian:
//   magic "NIVDEL01" ("NIVCRE01": creating)   8 bytes
//   index_id, log_id, config_digest,          5 x 8 bytes
//   stored_at, n
//   n x (generation, list id)                 n x 16 bytes
// and, a creation's marker only, each inherited marker (a whole marker of
// this layout, creating or not) after a count:
//   m                                         8 bytes
//   m x (size in bytes, marker)
#include "encrypted_index/deletion_marker.h"

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/little_endian.h"
#include "encrypted_index/writer_lease.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

// A creation's marker starts with this magic instead of kMagic. Decode tells the two kinds apart
// by these 8 bytes alone.
constexpr std::array<uint8_t, 8> kMagic = {'N', 'I', 'V', 'D', 'E', 'L', '0', '1'};
constexpr std::array<uint8_t, 8> kCreationMagic = {'N', 'I', 'V', 'C', 'R', 'E', '0', '1'};
// Markers inside markers: a creation that took over one that had taken
// over another, and so on; deeper than this is no marker this code wrote.
constexpr int kMostNesting = 16;
// The header is 48 bytes: the 8-byte magic plus five 8-byte words (index_id, log_id,
// config_digest, stored_at, n). Decode needs all of it before it reads any word.
constexpr size_t kHeaderSize = kMagic.size() + 5 * 8;

// The value is atomic, so one thread's SetDeletionTakeoverSeconds and another's
// DeletionTakeoverSeconds may run at once. It starts at 60.
std::atomic<uint64_t> takeover_seconds{60};

// Grows `out` by 8 bytes and writes v little-endian into them, so consecutive calls lay words end
// to end.
void Append(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  nivora::StoreLittleEndian<uint64_t>(v, out.data() + at);
}

}  // namespace

// list_ids must hold at least generations.size() entries, since it is indexed in step with
// generations. Inherited markers are encoded recursively, each behind its byte length.
std::vector<uint8_t> EncodeDeletionMarker(const DeletionMarker& marker) {
  const auto& magic = marker.creating ? kCreationMagic : kMagic;
  std::vector<uint8_t> out(magic.begin(), magic.end());
  // Only the header and pairs are reserved. For 3 generations that is 48 + 48 = 96 bytes, the
  // whole of a deletion marker. A creation's inherited part grows the vector further.
  out.reserve(kHeaderSize + 16 * marker.generations.size());
  Append(out, marker.index_id);
  Append(out, marker.log_id);
  Append(out, marker.config_digest);
  Append(out, marker.stored_at);
  Append(out, marker.generations.size());
  for (size_t i = 0; i < marker.generations.size(); ++i) {
    Append(out, marker.generations[i]);
    Append(out, marker.list_ids[i]);
  }
  // A deletion marker ends right after its pairs, and Decode rejects any byte beyond them.
  if (!marker.creating) return out;
  Append(out, marker.inherited.size());
  for (const DeletionMarker& inner : marker.inherited) {
    const std::vector<uint8_t> bytes = EncodeDeletionMarker(inner);
    Append(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

namespace {

// `depth` counts how many markers enclose this one. Past kMostNesting the bytes are rejected,
// which bounds the recursion.
std::optional<DeletionMarker> Decode(const uint8_t* data, size_t size, int depth) {
  if (size < kHeaderSize || depth > kMostNesting) return std::nullopt;
  const bool creating = std::memcmp(data, kCreationMagic.data(), kCreationMagic.size()) == 0;
  if (!creating && std::memcmp(data, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  // word(i) is the i-th 8-byte word after the magic: 0 to 4 are the header, and 5 + 2i and 6 + 2i
  // are pair i. The check on n keeps every word within `size`.
  const auto word = [&](size_t i) {
    return nivora::LoadLittleEndian<uint64_t>(data + kMagic.size() + 8 * i);
  };
  DeletionMarker marker;
  marker.creating = creating;
  marker.index_id = word(0);
  marker.log_id = word(1);
  marker.config_digest = word(2);
  marker.stored_at = word(3);
  const uint64_t n = word(4);
  // Dividing instead of computing 16 * n keeps a huge n from overflowing. For example, size 80
  // allows n of at most (80 - 48) / 16 = 2.
  if (n > (size - kHeaderSize) / 16) return std::nullopt;
  const size_t pairs_end = kHeaderSize + 16 * n;
  if (!creating && size != pairs_end) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    marker.generations.push_back(word(5 + 2 * i));
    marker.list_ids.push_back(word(6 + 2 * i));
  }
  if (!creating) return marker;
  size_t at = pairs_end;
  // Reads the next word only if 8 bytes remain, so `at` never passes `size`.
  const auto take = [&](uint64_t& v) {
    if (size - at < 8) return false;
    v = nivora::LoadLittleEndian<uint64_t>(data + at);
    at += 8;
    return true;
  };
  uint64_t m = 0;
  // Each inherited entry needs at least its 8-byte length, so m cannot exceed the remaining bytes
  // / 8. This bounds the loop before any allocation.
  if (!take(m) || m > (size - at) / 8) return std::nullopt;
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t inner_size = 0;
    // Comparing with size - at rather than at + inner_size avoids overflow on a forged length.
    if (!take(inner_size) || inner_size > size - at) return std::nullopt;
    // The inner marker is parsed on exactly its own slice, so it must fill that slice completely.
    std::optional<DeletionMarker> inner = Decode(data + at, inner_size, depth + 1);
    if (!inner) return std::nullopt;
    marker.inherited.push_back(std::move(*inner));
    at += inner_size;
  }
  // Trailing bytes after the last inherited marker make the whole marker invalid.
  if (at != size) return std::nullopt;
  return marker;
}

}  // namespace

std::optional<DeletionMarker> DecodeDeletionMarker(const uint8_t* data, size_t size) {
  return Decode(data, size, 0);
}

// The digest is the first 8 bytes of the SHA-256 of the data, read little-endian.
uint64_t ConfigDigest(const uint8_t* data, size_t size) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(data, size, digest.data());
  return nivora::LoadLittleEndian<uint64_t>(digest.data());
}

uint64_t DeletionTakeoverSeconds() { return takeover_seconds.load(); }

bool MarkerStopped(const DeletionMarker& marker) { return Expired(marker.stored_at, EpochSeconds()); }

// The result is a depth-first preorder, with each copy's `inherited` cleared so it stands for its
// own ids only. A inheriting B (which inherits C) and D yields A, B, C, D.
std::vector<DeletionMarker> MarkersWithin(const DeletionMarker& marker) {
  std::vector<DeletionMarker> all = {marker};
  all.front().inherited.clear();
  for (const DeletionMarker& inner : marker.inherited) {
    for (DeletionMarker& m : MarkersWithin(inner)) all.push_back(std::move(m));
  }
  return all;
}

void SetDeletionTakeoverSeconds(uint64_t seconds) { takeover_seconds.store(seconds); }

}  // namespace nivora_encrypted_index::internal::encrypted_index
