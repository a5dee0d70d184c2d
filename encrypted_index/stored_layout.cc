/*
 * Checks fixed-size decrypted records for absent heads, derives each version's METADATA, ID and
 * CONTENTS keys, and draws version keys for a batch of writes. NewVersionKeys keeps each id hash's
 * high 32 bits and takes 32 low bits from RAND_bytes or a test source. It then sorts the batch to
 * find keys that repeat, equal the id hash or equal the item's current version. It passes only
 * those to StepVersionKeys, which advances the low half, wrapping, until the key is free among all
 * keys of the batch.
 */
#include "encrypted_index/stored_layout.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/test_points.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"

namespace nivora_encrypted_index::internal::encrypted_index {

void RequirePresentRecords(const uint8_t* data, size_t rows, size_t record_size) {
  // Records shorter than the overhead are not counted at all; decryption's size check rejects
  // them.
  if (record_size < cryptography::kRecordOverhead) return;
  size_t absent = 0;
  // Every row is counted before throwing, so the message carries the total of absent records, not
  // just the first.
  for (size_t r = 0; r < rows; ++r) absent += cryptography::IsAbsentRecord(data + r * record_size);
  if (absent != 0) {
    throw std::runtime_error("Decryption failed for " + std::to_string(absent) + " items");
  }
}

ItemKeys DeriveItemKeys(const std::vector<uint64_t>& versions,
                        const cryptography::Key& metadata_key, const cryptography::Key& id_key,
                        const cryptography::Key& contents_key) {
  ItemKeys keys;
  keys.versions = versions;
  keys.metadata_keys = cryptography::DeriveKeystoreKeys(versions, metadata_key);
  keys.id_keys = cryptography::DeriveKeystoreKeys(versions, id_key);
  keys.contents_keys = cryptography::DeriveKeystoreKeys(versions, contents_key);
  return keys;
}

std::vector<uint64_t> NewVersionKeys(const std::vector<uint64_t>& id_hashes,
                                     const std::vector<uint64_t>& current) {
  std::vector<uint32_t> low(id_hashes.size());
  std::vector<uint64_t> out(id_hashes.size());
  // An empty batch returns at once, so RAND_bytes is never asked for zero bytes.
  if (low.empty()) return out;
  // A test source, when set, gives the low bits per id hash in place of random bytes.
  if (const nivora::internal::TestVersionBits source = nivora::internal::VersionBitsSource()) {
    for (size_t i = 0; i < id_hashes.size(); ++i) low[i] = source(id_hashes[i]);
  } else if (RAND_bytes(reinterpret_cast<unsigned char*>(low.data()),
                        static_cast<int>(low.size() * sizeof(uint32_t))) != 1) {
    throw std::runtime_error("Failed to generate version keys");
  }
  for (size_t i = 0; i < id_hashes.size(); ++i) {
    // Example: h = 0xAAAABBBBCCCCDDDD with low bits 0x12345678 gives 0xAAAABBBB12345678, which
    // shares h's high half, so IsVersionOf holds.
    out[i] = (id_hashes[i] & kVersionHighBits) | low[i];
  }
  // Two values of each item's 2^32 are taken, and a batch's items that
  // share their high bits must not share a key: step past those.
  std::vector<size_t> order(out.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting indices by key puts equal keys side by side; the first of a run keeps its key, and
  // each later one is marked taken.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out[a] < out[b]; });
  std::vector<size_t> taken;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const bool repeat = k > 0 && out[order[k - 1]] == out[i];
    if (repeat || out[i] == id_hashes[i] || out[i] == current[i]) taken.push_back(i);
  }
  if (!taken.empty()) StepVersionKeys(out, id_hashes, current, taken);
  return out;
}

void StepVersionKeys(std::vector<uint64_t>& versions, const std::vector<uint64_t>& id_hashes,
                     const std::vector<uint64_t>& avoid, const std::vector<size_t>& which) {
  // A sorted copy of every key of the batch; a moved key's old value stays in it and is avoided
  // too.
  std::vector<uint64_t> used = versions;
  std::sort(used.begin(), used.end());
  for (size_t i : which) {
    const uint64_t high = versions[i] & kVersionHighBits;
    uint64_t version = versions[i];
    do {
      // The cast keeps only the low 32 bits of version + 1, so 0x...FFFFFFFF wraps to
      // 0x...00000000 and the high half never changes.
      version = high | static_cast<uint32_t>(version + 1);
    } while (version == id_hashes[i] || version == avoid[i] ||
             std::binary_search(used.begin(), used.end(), version));
    versions[i] = version;
    // Inserted at its sorted place so later binary searches see it and two stepped keys cannot
    // land on the same value.
    used.insert(std::upper_bound(used.begin(), used.end(), version), version);
  }
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
