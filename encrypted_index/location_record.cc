/*
 * Opens and seals the per-item location records. OpenLocations decrypts records across thread
 * chunks, each with one reused buffer, into Location values. Plaintexts of the current size carry
 * a version at byte 8, while the shorter earlier form takes the item's id hash as its version.
 * SealLocations lays out centroid, position and version little-endian in fixed-size buffers that
 * are wiped once encrypted. SealRemovedLocations seals records whose centroid is kRemovedCentroid,
 * which OpenLocations reads back as kRemoved, and CurrentVersion turns a Location into the version
 * key to read.
 */
#include "encrypted_index/location_record.h"

#include "core/little_endian.h"
#include "core/parallel_for.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

// Decrypted or to-be-encrypted location records; wiped when the scope ends.
struct Plaintexts {
  std::vector<std::vector<uint8_t>> items;
  // The destructor also runs when encryption throws, so plaintexts are wiped on every exit.
  ~Plaintexts() {
    for (auto& item : items) cryptography::Cleanse(item);
  }
};

// Records each thread opens at least: a team start costs as much as
// opening a few hundred of these short records.
constexpr size_t kOpenedPerThread = 256;

}  // namespace

std::vector<Location> OpenLocations(const std::vector<std::vector<uint8_t>>& records,
                                    const std::vector<uint64_t>& id_hashes,
                                    const cryptography::Key& key) {
  // Every entry starts as kAbsent, which is what stays for plaintexts of an unknown size.
  std::vector<Location> out(records.size());
  // Each record is opened into one reused buffer per thread (no plaintext
  // copy per record); a query checks its winners' records in small batches.
  const uint64_t failures = nivora::SumOverThreadChunks(
      records.size(),
      [&](size_t begin, size_t end) -> uint64_t {
        cryptography::VariableRecordDecryptor decryptor(key);
        const std::vector<uint8_t>& bytes = decryptor.plaintext();
        // Decryption failures are counted per chunk and summed. They reach ThrowIfDecryptionFailed
        // only after every chunk has run.
        uint64_t failed = 0;
        for (size_t i = begin; i < end; ++i) {
          if (!decryptor.Decrypt(records[i])) {
            ++failed;
            continue;
          }
          // A plaintext of neither known size is left kAbsent and is not counted as a failure.
          if (bytes.size() != kLocationSize && bytes.size() != kEarlierLocationSize) continue;
          Location& location = out[i];
          location.centroid = nivora::LoadLittleEndian<uint32_t>(bytes.data());
          location.position = nivora::LoadLittleEndian<uint32_t>(bytes.data() + 4);
          // A removed record keeps version 0; only its centroid is consulted.
          if (location.centroid == kRemovedCentroid) {
            location.state = Location::State::kRemoved;
            continue;
          }
          location.state = Location::State::kLive;
          // The earlier form has no version field, so id_hashes must hold an entry for each
          // record.
          location.version = bytes.size() == kLocationSize
                                 ? nivora::LoadLittleEndian<uint64_t>(bytes.data() + 8)
                                 : id_hashes[i];
        }
        return failed;
      },
      kOpenedPerThread);
  cryptography::ThrowIfDecryptionFailed(failures);
  return out;
}

// An absent record yields the id hash itself, the key of items stored before location records
// existed.
std::optional<uint64_t> CurrentVersion(const Location& location, uint64_t id_hash) {
  switch (location.state) {
    case Location::State::kLive:
      return location.version;
    case Location::State::kAbsent:
      return id_hash;
    case Location::State::kRemoved:
      break;
  }
  return std::nullopt;
}

std::vector<std::vector<uint8_t>> SealLocations(const std::vector<uint32_t>& centroids,
                                                const std::vector<uint32_t>& positions,
                                                const std::vector<uint64_t>& versions,
                                                const cryptography::Key& key) {
  Plaintexts plain;
  // positions and versions must be at least as long as centroids, since each buffer is filled by
  // index.
  plain.items.assign(centroids.size(), std::vector<uint8_t>(kLocationSize));
  for (size_t i = 0; i < centroids.size(); ++i) {
    nivora::StoreLittleEndian<uint32_t>(centroids[i], plain.items[i].data());
    nivora::StoreLittleEndian<uint32_t>(positions[i], plain.items[i].data() + 4);
    nivora::StoreLittleEndian<uint64_t>(versions[i], plain.items[i].data() + 8);
  }
  return cryptography::EncryptItemsVariable(plain.items, key);
}

std::vector<std::vector<uint8_t>> SealRemovedLocations(size_t n, const cryptography::Key& key) {
  // The position is all ones and the version 0, neither of which OpenLocations reads for a removed
  // record.
  return SealLocations(std::vector<uint32_t>(n, kRemovedCentroid),
                       std::vector<uint32_t>(n, 0xFFFFFFFFu), std::vector<uint64_t>(n, 0), key);
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
