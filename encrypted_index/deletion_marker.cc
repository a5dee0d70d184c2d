// Layout of the marker, all little-endian:
//   magic "NIVDEL01"                          8 bytes
//   index_id, log_id, config_digest,          5 x 8 bytes
//   stored_at, n
//   n x (generation, list id)                 n x 16 bytes
#include "encrypted_index/deletion_marker.h"

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstring>

#include "core/little_endian.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

constexpr std::array<uint8_t, 8> kMagic = {'N', 'I', 'V', 'D', 'E', 'L', '0', '1'};
constexpr size_t kHeaderSize = kMagic.size() + 5 * 8;

std::atomic<uint64_t> takeover_seconds{60};

void Append(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  nivora::StoreLittleEndian<uint64_t>(v, out.data() + at);
}

}  // namespace

std::vector<uint8_t> EncodeDeletionMarker(const DeletionMarker& marker) {
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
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
  return out;
}

std::optional<DeletionMarker> DecodeDeletionMarker(const uint8_t* data, size_t size) {
  if (size < kHeaderSize || std::memcmp(data, kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  const auto word = [&](size_t i) {
    return nivora::LoadLittleEndian<uint64_t>(data + kMagic.size() + 8 * i);
  };
  DeletionMarker marker;
  marker.index_id = word(0);
  marker.log_id = word(1);
  marker.config_digest = word(2);
  marker.stored_at = word(3);
  const uint64_t n = word(4);
  if (n > (size - kHeaderSize) / 16 || size != kHeaderSize + 16 * n) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    marker.generations.push_back(word(5 + 2 * i));
    marker.list_ids.push_back(word(6 + 2 * i));
  }
  return marker;
}

uint64_t ConfigDigest(const uint8_t* data, size_t size) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(data, size, digest.data());
  return nivora::LoadLittleEndian<uint64_t>(digest.data());
}

uint64_t DeletionTakeoverSeconds() { return takeover_seconds.load(); }

void SetDeletionTakeoverSeconds(uint64_t seconds) { takeover_seconds.store(seconds); }

}  // namespace nivora_encrypted_index::internal::encrypted_index
