#include "encrypted_index/stored_layout.h"

#include <stdexcept>

#include <openssl/rand.h>

#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"

namespace nivora_encrypted_index::internal::encrypted_index {

void RequirePresentRecords(const uint8_t* data, size_t rows, size_t record_size) {
  if (record_size < cryptography::kRecordOverhead) return;
  size_t absent = 0;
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
  if (low.empty()) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(low.data()),
                 static_cast<int>(low.size() * sizeof(uint32_t))) != 1) {
    throw std::runtime_error("Failed to generate version keys");
  }
  for (size_t i = 0; i < id_hashes.size(); ++i) {
    const uint64_t high = id_hashes[i] & 0xFFFFFFFF00000000ULL;
    uint64_t version = high | low[i];
    // Two values of 2^32 are taken: step past them.
    while (version == id_hashes[i] || version == current[i]) {
      version = high | static_cast<uint32_t>(version + 1);
    }
    out[i] = version;
  }
  return out;
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
