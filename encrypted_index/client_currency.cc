// ReadCurrentRecords: a query's winners read whole, then checked against
// their location records.
//
// One parallel pass over batches of versions: each task reads its batch's
// ID (and METADATA) records, decrypts the ids with one cipher context,
// hashes them once (the hash both proves an id is the version's item and
// keys its location record), then reads and opens the location records;
// only the metadata of current versions is decrypted. Plaintext of versions
// not kept is wiped.
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel_for.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/location_record.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

// Versions per task: a store round trip and a task each cost about as much
// as decrypting this many small records. About kTasksPerThread tasks per
// thread, so that threads that wake early take the tasks of those that wake
// late (one task per thread leaves the batch waiting on the slowest).
constexpr size_t kMostPerBatch = 4096;
constexpr size_t kLeastPerBatch = 128;
constexpr size_t kTasksPerThread = 4;

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Decrypts records[i] into out[i] where keep(i); counts the failures.
template <typename Keep>
uint64_t DecryptInto(const std::vector<std::vector<uint8_t>>& records, const crypto::Key& key,
                     std::string* out, const Keep& keep) {
  crypto::VariableRecordDecryptor decryptor(key);
  const std::vector<uint8_t>& plain = decryptor.plaintext();
  uint64_t failures = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!keep(i)) continue;
    if (!decryptor.Decrypt(records[i])) {
      ++failures;
      continue;
    }
    out[i].assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  return failures;
}

}  // namespace

Client::VersionRecords Client::ReadCurrentRecords(const std::vector<uint64_t>& versions,
                                                  bool with_metadata) {
  const auto threads = ThreadScope();
  const size_t n = versions.size();
  VersionRecords out;
  out.ids.resize(n);
  if (with_metadata) out.metadata.resize(n);
  out.named.assign(versions.begin(), versions.end());
  if (n == 0) return out;
  logger_->info("Reading and checking the records of " + std::to_string(n) + " results");
  const auto batch_of = [&](size_t begin, size_t end) {
    const nivora::ScopedThreadCount one_thread(1);
    const uint64_t* mine = versions.data() + begin;
    const size_t count = end - begin;
    std::string* ids = out.ids.data() + begin;
    // Every record the result needs, before the check.
    const std::vector<std::vector<uint8_t>> id_records =
        ReadHashRecords(mine, count, id_keystore_, id_key_);
    std::vector<std::vector<uint8_t>> metadata_records;
    if (with_metadata) {
      metadata_records = ReadHashRecords(mine, count, metadata_keystore_, metadata_key_);
    }
    crypto::ThrowIfDecryptionFailed(
        DecryptInto(id_records, id_key_, ids, [](size_t) { return true; }));
    std::vector<std::string> batch_ids(ids, ids + count);
    const std::vector<uint64_t> hashes = crypto::ComputeSHA3256String(batch_ids, vectors_key_);
    for (std::string& id : batch_ids) Wipe(id);
    const std::vector<std::vector<uint8_t>> places = ReadInTurn(index_keystore_, [&] {
      return index_keystore_->BatchGetVariable(list_id_,
                                               crypto::DeriveKeystoreKeys(hashes, location_key_));
    });
    engine::CheckRowCount(places.size(), count);
    const std::vector<engine::Location> locations =
        engine::OpenLocations(places, hashes, location_key_);
    std::vector<uint8_t> current(count, 0);
    uint64_t* named_now = out.named.data() + begin;
    for (size_t i = 0; i < count; ++i) {
      const std::optional<uint64_t> named = engine::CurrentVersion(locations[i], hashes[i]);
      const bool of_item = !ids[i].empty() && engine::IsVersionOf(mine[i], hashes[i]);
      current[i] = of_item && named == mine[i];
      if (ids[i].empty()) {
        named_now[i] = kVersionUnknown;
      } else if (of_item && named) {
        named_now[i] = *named;
      }
      if (!current[i]) Wipe(ids[i]);
    }
    if (!with_metadata) return;
    crypto::ThrowIfDecryptionFailed(DecryptInto(metadata_records, metadata_key_,
                                                out.metadata.data() + begin,
                                                [&](size_t i) { return current[i] != 0; }));
  };
  const size_t tasks = static_cast<size_t>(nivora::ThreadCount()) * kTasksPerThread;
  const size_t batch = std::clamp((n + tasks - 1) / tasks, kLeastPerBatch, kMostPerBatch);
  try {
    nivora::ParallelForDynamic((n + batch - 1) / batch, [&](size_t b) {
      batch_of(b * batch, std::min(n, (b + 1) * batch));
    });
  } catch (...) {
    for (std::string& id : out.ids) Wipe(id);
    for (std::string& text : out.metadata) Wipe(text);
    throw;
  }
  return out;
}

}  // namespace nivora_encrypted_index
