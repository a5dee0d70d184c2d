// Retrieval: the candidates of probed centroids, ids and metadata by id
// hash, items by id, centroid metadata and every stored item.
//
// Stored records are not bound to their keys, and absent keys read as zero
// rows or empty records, so presence is judged from the stored record, never
// from decrypted bytes, and a decrypted id is accepted only when it hashes
// back to the hash it was read for. Plaintext copies made on the way are
// wiped; plaintext handed to the caller is the caller's.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/parallel_for.h"
#include "encrypted_index/client.h"
#include "encrypted_index/cryptography/aes_gcm.h"
#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/gpu_support.h"
#include "encrypted_index/id_unmasking.h"
#include "encrypted_index/location_record.h"
#include "encrypted_index/query_tokens.h"

namespace nivora_encrypted_index {
namespace {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

// Payload rows are read and decrypted at most this many ids at a time, and
// at least the smaller count unless fewer are asked for: a store round trip
// and a task each cost about as much as decrypting that many records.
constexpr size_t kPayloadBatch = 1000;
constexpr size_t kMinPayloadBatch = 128;

// Records of ids and metadata are small: their batches may hold more.
constexpr size_t kHashBatch = 4096;

// Rounds of a whole read (ReadWholeItems): the items whose location record
// changed while they were read are read again, the first rounds through
// the RAM caches, then from the stores themselves. Each reread means that
// another write of the item came in meanwhile; past the last round the
// read fails rather than wait on writers that never stop.
constexpr int kCachedRounds = 3;
constexpr int kWholeReadRounds = 100;

[[noreturn]] void ThrowKeptChanging() {
  throw std::runtime_error("Items kept changing while they were read: gave up after " +
                           std::to_string(kWholeReadRounds) + " rereads");
}

// body(begin, end) over batches of [0, n), about one per thread, of at
// least kMinPayloadBatch and at most `most` items, in one parallel loop
// (none for a single batch), each batch on its own thread with no team
// inside.
template <typename Body>
void ForEachReadBatch(size_t n, size_t most, const Body& body) {
  const size_t threads = static_cast<size_t>(nivora::ThreadCount());
  const size_t batch = std::clamp((n + threads - 1) / threads, kMinPayloadBatch, most);
  const size_t batches = (n + batch - 1) / batch;
  nivora::ParallelForDynamic(batches, [&](size_t b) {
    const nivora::ScopedThreadCount one_thread(1);
    const size_t begin = b * batch;
    body(begin, std::min(n, begin + batch));
  });
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void Wipe(std::vector<std::vector<uint8_t>>& items) {
  for (auto& item : items) crypto::Cleanse(item);
  items.clear();
}

void Wipe(std::vector<std::string>& strings) {
  for (std::string& s : strings) Wipe(s);
  strings.clear();
}

// Copies plaintext bytes into a string in place: assigning from vector
// iterators goes through a temporary string, freed unwiped.
void AssignPlain(std::string& to, const std::vector<uint8_t>& from) {
  to.assign(reinterpret_cast<const char*>(from.data()), from.size());
}

// Wipes decrypted strings when the scope ends, however it ends.
struct WipeOnExit {
  std::vector<std::string>& strings;
  ~WipeOnExit() { Wipe(strings); }
};

// FNV-1a over an item's payload record and metadata record: every write
// stores them with a fresh nonce, so a rewritten item has another digest.
uint64_t RecordDigest(const uint8_t* row, size_t size, const std::vector<uint8_t>& metadata) {
  uint64_t digest = 0xcbf29ce484222325ULL;
  auto add = [&](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ULL;
  };
  add(row, size);
  add(metadata.data(), metadata.size());
  return digest;
}

void Wipe(nivora::Array2D<uint8_t>& matrix) {
  if (matrix.data != nullptr && matrix.size() != 0) OPENSSL_cleanse(matrix.data, matrix.size());
}

void WipeBatch(ItemBatch& batch) {
  batch.versions.clear();
  Wipe(batch.ids);
  Wipe(batch.metadata);
  Wipe(batch.contents);
  std::visit(
      [](auto& m) {
        if (m.data != nullptr && m.size() != 0) OPENSSL_cleanse(m.data, m.size() * sizeof(*m.data));
      },
      batch.payload);
  batch.payload = nivora::Array2D<uint8_t>();
}

// The batch RetrieveAllEmbeddings hands out on this thread; wiped when the
// thread ends.
struct ThreadEmbeddings {
  ItemBatch batch;
  ~ThreadEmbeddings() { WipeBatch(batch); }
};

ThreadEmbeddings& Embeddings() {
  thread_local ThreadEmbeddings embeddings;
  return embeddings;
}

// Keeps the first entry of each hash (in order), wiping the ids of the others.
void KeepFirstOfEach(std::vector<uint64_t>& hashes, std::vector<std::string>& ids) {
  std::vector<size_t> order(hashes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return hashes[a] < hashes[b]; });
  std::vector<uint8_t> first(hashes.size(), 0);
  for (size_t j = 0; j < order.size(); ++j) {
    first[order[j]] = j == 0 || hashes[order[j]] != hashes[order[j - 1]];
  }
  size_t kept = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!first[i]) {
      Wipe(ids[i]);
      continue;
    }
    hashes[kept] = hashes[i];
    if (kept != i) std::swap(ids[kept], ids[i]);
    ++kept;
  }
  hashes.resize(kept);
  ids.resize(kept);
}

// Moves the items of `digests` not `seen` (of `only`, when given) to
// `removed`.
void TakeRemoved(const std::unordered_set<uint64_t>& seen, const std::vector<uint64_t>* only,
                 Client::ItemDigests& digests, std::vector<uint64_t>& removed) {
  if (only != nullptr) {
    for (uint64_t hash : *only) {
      if (seen.count(hash) == 0 && digests.erase(hash) != 0) removed.push_back(hash);
    }
    return;
  }
  for (auto it = digests.begin(); it != digests.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    it = digests.erase(it);
  }
}

}  // namespace

void Client::CheckPayloadRows(const nivora::Array2D<unsigned char>& rows, size_t keys) const {
  const size_t expected = payload_size_ + crypto::kRecordOverhead;
  if (rows.cols != expected) {
    throw std::runtime_error("Stored payload rows are " + std::to_string(rows.cols) +
                             " bytes, expected " + std::to_string(expected));
  }
  engine::CheckRowCount(rows.rows, keys);
}

std::vector<std::string> Client::RetrieveStrings(Keystore* store, const std::vector<uint64_t>& keys,
                                                 const crypto::Key& key, bool from_store) {
  if (keys.empty()) return {};
  return OpenStrings(from_store ? store->BatchGetVariableImpl(index_id_, keys)
                                : store->BatchGetVariable(index_id_, keys),
                     key);
}

std::vector<std::string> Client::OpenStrings(const std::vector<std::vector<uint8_t>>& records,
                                             const crypto::Key& key) {
  std::vector<std::string> out(records.size());
  std::vector<std::vector<uint8_t>> plain = crypto::DecryptItemsVariable(records, key);
  nivora::ParallelForStatic(plain.size(), nivora::kSerialReadLimit, [&](size_t i) {
    AssignPlain(out[i], plain[i]);
  });
  Wipe(plain);
  return out;
}

void Client::RetrieveNeighbors(std::vector<uint32_t>& centroid_ids, RetrieveNeighborsResult& result) {
  RetrieveCandidates(centroid_ids, result);
  result.read_payloads = nullptr;
  const size_t n = result.matching_ids.size();
  if (n == 0) return;
  const auto threads = ThreadScope();
  logger_->info("Retrieving and decrypting vectors");
  // Every row is written by ReadPayloads: decrypted, or zeroed when its
  // record is absent or fails. A large query's payloads run to hundreds of
  // MB, whose zero-filling would cost as much as their decryption.
  nivora::Array2D<uint8_t> payloads;
  payloads.rows = n;
  payloads.cols = payload_size_;
  if (payload_size_ != 0) payloads.AllocateWiped(n * payload_size_);
  ReadPayloads(result.matching_ids, result.row_present, payloads);
  result.payloads = std::move(payloads);
  logger_->info("Retrieved " + std::to_string(n) + " items with vectors and item_ids");
}

void Client::RetrieveCandidates(std::vector<uint32_t>& centroid_ids,
                                RetrieveNeighborsResult& result) {
  const auto threads = ThreadScope();
  LoadMap();
  GetSaltsAndSeeds();
  const size_t k = centroid_ids.size();
  logger_->info("Generating query tokens for " + std::to_string(k) + " query tokens");
  result.matching_ids.clear();
  result.payloads = nivora::Array2D<uint8_t>();
  result.payloads.cols = payload_size_;
  result.row_present.clear();
  result.tokens_gone = false;
  result.centroid_to_matching_indices.assign(k + 1, 0);
  result.read_payloads = [this](const uint64_t* ids, size_t count, uint8_t* out,
                                uint8_t* present) { ReadPayloadRows(ids, count, out, present); };
  if (nivora::HasFlag(static_cast<nivora::GPUConfig>(gpu_config_), nivora::GPUConfig::QUERY)) {
    engine::ThrowCudaRequired();
  }

  const engine::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      centroid_ids, salts_and_seeds_, counters_->counters(),
      static_cast<uint32_t>(tree_depth_), token_cache_.get());
  if (tokens.keys.empty()) {
    logger_->info("No valid encrypted tokens - tokens were never ingested");
    return;
  }
  logger_->info("Retrieving encrypted hash IDs");
  const nivora::Array2D<unsigned char> masked = index_keystore_->BatchGetItems(list_id_, tokens.keys);
  engine::CheckRowCount(masked.rows, tokens.keys.size());
  logger_->info("Decrypting hash IDs");
  std::vector<uint64_t> ids =
      engine::DecryptItemIdSHAs(masked, tokens.value_hashes.data(), tokens.value_hashes.size());
  if (ids.empty()) {
    logger_->info("No items found for the given query tokens");
    result.centroid_to_matching_indices = tokens.offsets;
    return;
  }
  // A token without an INDEX entry (its ingest failed, or its item was
  // replaced or removed) leads nowhere. A write that replaced the item
  // after the map was read stored the new token at a position handed out
  // since, before it removed this one: asked only when one is missing.
  const size_t n = ids.size();
  std::vector<uint8_t> present(n);
  bool missing = false;
  for (size_t i = 0; i < n; ++i) {
    present[i] = engine::HasNonZeroByte(masked.row(i), masked.cols);
    missing = missing || present[i] == 0;
  }
  result.tokens_gone = missing && counters_->MovedOn();
  candidate_token_missing_ = candidate_token_missing_ || missing;
  result.matching_ids = std::move(ids);
  result.row_present = std::move(present);
  result.centroid_to_matching_indices = tokens.offsets;
}

void Client::StartCandidateReads() {
  candidate_record_gone_.store(false, std::memory_order_relaxed);
  candidate_token_missing_ = false;
}

bool Client::CandidateRecordsGone() const {
  return candidate_record_gone_.load(std::memory_order_relaxed) &&
         (candidate_token_missing_ || counters_->MovedOn());
}

void Client::ReadPayloads(const std::vector<uint64_t>& ids, std::vector<uint8_t>& present,
                          nivora::Array2D<uint8_t>& payloads) {
  const size_t width = payloads.cols;
  // One parallel pass: each task reads one batch of records from the store
  // and decrypts it as it arrives, straight into its rows.
  uint8_t no_payload = 0;  // a valid address for rows of 0 bytes
  ForEachReadBatch(ids.size(), kPayloadBatch, [&](size_t begin, size_t end) {
    ReadPayloadRows(ids.data() + begin, end - begin,
                    width == 0 ? &no_payload : payloads.row(begin), present.data() + begin);
  });
}

void Client::ReadPayloadRows(const uint64_t* ids, size_t count, uint8_t* out, uint8_t* present) {
  const std::vector<uint64_t> keys(ids, ids + count);
  const size_t width = payload_size_;
  // A store holding its records in this process hands each one to the
  // decryption where it lies: no copy of the batch's records.
  if (vectors_keystore_->ConcurrentReads()) {
    const size_t expected = width + crypto::kRecordOverhead;
    const size_t stored = vectors_keystore_->GetValueSize(list_id_);
    crypto::RecordDecryptor decryptor(vectors_key_, expected);
    uint64_t failures = 0;
    const bool visited = stored == expected &&
        vectors_keystore_->VisitItems(list_id_, keys, [&](size_t i, const uint8_t* record) {
          uint8_t* row = out + i * width;
          if (record == nullptr || crypto::IsAbsentRecord(record)) {
            if (present[i] != 0) candidate_record_gone_.store(true, std::memory_order_relaxed);
            present[i] = 0;
            if (width != 0) std::memset(row, 0, width);
          } else if (!decryptor.Decrypt(record, row)) {
            ++failures;
          }
        });
    if (visited) {
      crypto::ThrowIfDecryptionFailed(failures);
      return;
    }
  }
  const nivora::Array2D<unsigned char> rows = ReadInTurn(
      vectors_keystore_, [&] { return vectors_keystore_->BatchGetItems(list_id_, keys); });
  CheckPayloadRows(rows, count);
  for (size_t i = 0; i < rows.rows; ++i) {
    if (!crypto::IsAbsentRecord(rows.row(i))) continue;
    if (present[i] != 0) candidate_record_gone_.store(true, std::memory_order_relaxed);
    present[i] = 0;
    if (width != 0) std::memset(out + i * width, 0, width);  // skipped below
  }
  // On this thread: no team inside the caller's team.
  const nivora::ScopedThreadCount one_thread(1);
  crypto::DecryptItemsFixedInto(rows.data, rows.rows, rows.cols, vectors_key_, out, width);
}

void Client::RetrieveItemIDs(const std::vector<uint64_t>& id_hashes, std::vector<std::string>& out) {
  const auto threads = ThreadScope();
  RetrieveByHash(id_hashes, out, id_keystore_, id_key_, "item ID", "item IDs", true);
}

void Client::RetrieveItemMetadata(const std::vector<uint64_t>& id_hashes,
                                  std::vector<std::string>& out) {
  const auto threads = ThreadScope();
  RetrieveByHash(id_hashes, out, metadata_keystore_, metadata_key_, "metadata", "metadata", false);
}

bool Client::RetrieveByHash(const std::vector<uint64_t>& id_hashes, std::vector<std::string>& out,
                            Keystore* store, const crypto::Key& key, const char* field,
                            const char* fields, bool ids_hash_back) {
  if (id_hashes.empty()) {
    logger_->info(std::string("No item_ids provided for ") + field + " retrieval");
    return false;
  }
  logger_->info(std::string("Retrieving ") + fields + " for " + std::to_string(id_hashes.size()) +
                " items");
  out.assign(id_hashes.size(), std::string());
  // One parallel pass: each task derives its batch's keys, reads their
  // records and decrypts them as they arrive.
  ForEachReadBatch(id_hashes.size(), kHashBatch, [&](size_t begin, size_t end) {
    std::vector<std::vector<uint8_t>> plain = crypto::DecryptItemsVariable(
        ReadHashRecords(id_hashes.data() + begin, end - begin, store, key), key);
    for (size_t i = 0; i < plain.size(); ++i) AssignPlain(out[begin + i], plain[i]);
    Wipe(plain);
    if (!ids_hash_back) return;
    const std::vector<uint64_t> hashes(id_hashes.begin() + begin, id_hashes.begin() + end);
    // An ID record moved under another item's key still decrypts: only an
    // id that hashes back to the hash asked for is that item's.
    std::vector<std::string> batch_ids(std::make_move_iterator(out.begin() + begin),
                                       std::make_move_iterator(out.begin() + end));
    const std::vector<uint64_t> rehashed = crypto::ComputeSHA3256String(batch_ids, vectors_key_);
    for (size_t i = 0; i < batch_ids.size(); ++i) {
      if (!engine::IsVersionOf(hashes[i], rehashed[i])) Wipe(batch_ids[i]);
      out[begin + i] = std::move(batch_ids[i]);
    }
  });
  return true;
}

std::vector<std::vector<uint8_t>> Client::ReadHashRecords(const uint64_t* hashes, size_t count,
                                                          Keystore* store,
                                                          const crypto::Key& key) {
  const std::vector<uint64_t> keys =
      crypto::DeriveKeystoreKeys(std::vector<uint64_t>(hashes, hashes + count), key);
  std::vector<std::vector<uint8_t>> records =
      ReadInTurn(store, [&] { return store->BatchGetVariable(index_id_, keys); });
  engine::CheckRowCount(records.size(), keys.size());
  return records;
}

std::vector<uint8_t> Client::JudgeItemMetadata(const std::vector<uint64_t>& id_hashes,
                                               const std::function<MetadataJudgeFn()>& make_judge,
                                               std::vector<std::string>& kept) {
  const auto threads = ThreadScope();
  const size_t n = id_hashes.size();
  logger_->info("Judging metadata of " + std::to_string(n) + " items");
  std::vector<uint8_t> keep(n, 0);
  kept.assign(n, std::string());
  // Judged where they are decrypted: only the texts kept are copied out.
  auto judge_batch = [&](size_t begin, size_t end) {
    const std::vector<std::vector<uint8_t>> records =
        ReadHashRecords(id_hashes.data() + begin, end - begin, metadata_keystore_, metadata_key_);
    crypto::VariableRecordDecryptor decryptor(metadata_key_);
    const std::vector<uint8_t>& plain = decryptor.plaintext();
    const MetadataJudgeFn judge = make_judge();
    uint64_t failures = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      // Its token was read: a version removed since.
      if (records[i].empty()) candidate_record_gone_.store(true, std::memory_order_relaxed);
      if (!decryptor.Decrypt(records[i])) {
        ++failures;
        continue;
      }
      const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
      if (!judge(text, begin + i)) continue;
      keep[begin + i] = 1;
      AssignPlain(kept[begin + i], plain);
    }
    crypto::ThrowIfDecryptionFailed(failures);
  };
  try {
    ForEachReadBatch(n, kHashBatch, judge_batch);
  } catch (...) {
    Wipe(kept);  // a failed call leaves no plaintext behind
    throw;
  }
  return keep;
}

std::vector<RetrievedItem> Client::RetrieveItems(const std::vector<std::string>& ids,
                                                 const std::vector<nivora::ItemFields>& fields) {
  const auto threads = ThreadScope();
  const size_t n = ids.size();
  logger_->info("Retrieving " + std::to_string(n) + " items");
  if (n == 0) return {};
  auto asked = [&](nivora::ItemFields field) {
    return fields.empty() || std::find(fields.begin(), fields.end(), field) != fields.end();
  };
  const ItemParts parts{asked(nivora::ItemFields::VECTOR), asked(nivora::ItemFields::METADATA),
                        asked(nivora::ItemFields::CONTENTS)};
  const WholeItems whole = ReadWholeItems(crypto::ComputeSHA3256String(ids, vectors_key_), parts);
  // A stored variable record is never empty (28 bytes at least).
  std::vector<uint8_t> present(n, 0);
  for (size_t i = 0; i < n; ++i) {
    present[i] = whole.versions[i] &&
                 ((parts.vector && !crypto::IsAbsentRecord(whole.rows.row(i))) ||
                  (parts.metadata && !whole.metadata[i].empty()) ||
                  (parts.contents && !whole.contents[i].empty()));
  }
  nivora::Array2D<uint8_t> vectors;
  if (parts.vector) {
    vectors = crypto::DecryptItemsFixed(whole.rows.data, whole.rows.rows, whole.rows.cols,
                                        vectors_key_);
  }
  std::vector<std::vector<uint8_t>> metadata, contents;
  if (parts.metadata) metadata = crypto::DecryptItemsVariable(whole.metadata, metadata_key_);
  if (parts.contents) contents = crypto::DecryptItemsVariable(whole.contents, contents_key_);

  std::vector<RetrievedItem> items(n);
  nivora::ParallelForStatic(n, nivora::kSerialReadLimit, [&](size_t i) {
    if (!present[i]) return;
    RetrievedItem& item = items[i];
    item.id = ids[i];
    if (parts.vector) item.vector.assign(vectors.row(i), vectors.row(i) + vectors.cols);
    if (parts.metadata) AssignPlain(item.metadata, metadata[i]);
    if (parts.contents) item.contents = contents[i];
  });
  Wipe(vectors);
  Wipe(metadata);
  Wipe(contents);

  std::vector<RetrievedItem> found;
  found.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (present[i]) found.push_back(std::move(items[i]));
  }
  return found;
}

bool Client::ReadsThroughCache(ItemParts parts) const {
  return index_keystore_->IsCacheLoaded(list_id_) ||
         (parts.vector && vectors_keystore_->IsCacheLoaded(list_id_)) ||
         (parts.metadata && metadata_keystore_->IsCacheLoaded(index_id_)) ||
         (parts.contents && contents_keystore_->IsCacheLoaded(index_id_));
}

std::vector<std::vector<uint8_t>> Client::LocationRecords(const std::vector<uint64_t>& id_hashes,
                                                          bool from_store) {
  const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(id_hashes, location_key_);
  std::vector<std::vector<uint8_t>> records =
      from_store ? index_keystore_->BatchGetVariableImpl(list_id_, keys)
                 : index_keystore_->BatchGetVariable(list_id_, keys);
  engine::CheckRowCount(records.size(), id_hashes.size());
  return records;
}

Client::WholeItems Client::ReadParts(const std::vector<uint64_t>& versions, ItemParts parts,
                                     bool from_store) {
  WholeItems read;
  const size_t n = versions.size();
  if (parts.vector) {
    read.rows = from_store ? vectors_keystore_->BatchGetItemsImpl(list_id_, versions)
                           : vectors_keystore_->BatchGetItems(list_id_, versions);
    CheckPayloadRows(read.rows, n);
  }
  auto read_variable = [&](Keystore* store, const crypto::Key& key) {
    const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(versions, key);
    std::vector<std::vector<uint8_t>> records = from_store
                                                    ? store->BatchGetVariableImpl(index_id_, keys)
                                                    : store->BatchGetVariable(index_id_, keys);
    engine::CheckRowCount(records.size(), n);
    return records;
  };
  if (parts.metadata) read.metadata = read_variable(metadata_keystore_, metadata_key_);
  if (parts.contents) read.contents = read_variable(contents_keystore_, contents_key_);
  return read;
}

Client::WholeItems Client::ReadWholeItems(const std::vector<uint64_t>& id_hashes,
                                          ItemParts parts) {
  const size_t n = id_hashes.size();
  WholeItems whole;
  whole.versions.resize(n);
  if (parts.vector) {
    whole.rows = nivora::Array2D<unsigned char>(n, payload_size_ + crypto::kRecordOverhead);
  }
  if (parts.metadata) whole.metadata.resize(n);
  if (parts.contents) whole.contents.resize(n);
  std::vector<size_t> cached(n), stored;
  std::iota(cached.begin(), cached.end(), size_t{0});
  for (int round = 0; !cached.empty() || !stored.empty(); ++round) {
    if (round == kWholeReadRounds) ThrowKeptChanging();
    if (round == kCachedRounds) {
      stored.insert(stored.end(), cached.begin(), cached.end());
      cached.clear();
    }
    std::vector<size_t> to_store;
    cached = ReadWholeRound(id_hashes, parts, /*from_store=*/false, cached, whole, to_store);
    stored = ReadWholeRound(id_hashes, parts, /*from_store=*/true, stored, whole, to_store);
    stored.insert(stored.end(), to_store.begin(), to_store.end());
  }
  return whole;
}

std::vector<size_t> Client::ReadWholeRound(const std::vector<uint64_t>& id_hashes,
                                           ItemParts parts, bool from_store,
                                           const std::vector<size_t>& items, WholeItems& whole,
                                           std::vector<size_t>& to_store) {
  if (items.empty()) return {};
  const size_t m = items.size();
  std::vector<uint64_t> hashes(m);
  for (size_t j = 0; j < m; ++j) hashes[j] = id_hashes[items[j]];
  const std::vector<std::vector<uint8_t>> before = LocationRecords(hashes, from_store);
  const std::vector<engine::Location> places =
      engine::OpenLocations(before, hashes, location_key_);
  std::vector<std::optional<uint64_t>> versions(m);
  std::vector<uint64_t> keys(m, 0);  // version keys read (0 for none)
  for (size_t j = 0; j < m; ++j) {
    versions[j] = engine::CurrentVersion(places[j], hashes[j]);
    keys[j] = versions[j].value_or(0);
  }
  const WholeItems read = ReadParts(keys, parts, from_store);
  const std::vector<std::vector<uint8_t>> after = LocationRecords(hashes, from_store);
  // Read through a cache, a version named there whose records it lacks is
  // a copy behind its store or torn by a catch-up: read from the stores,
  // unless only CONTENTS (never cached) is missing and the stores' record
  // names the version still (it has none).
  const bool cached = !from_store && ReadsThroughCache(parts);
  const bool contents_cached = parts.contents && contents_keystore_->IsCacheLoaded(index_id_);
  std::vector<size_t> again, unconfirmed;
  auto settle = [&](size_t j) {
    const size_t i = items[j];
    whole.versions[i] = versions[j];
    if (parts.vector) std::memcpy(whole.rows.row(i), read.rows.row(j), read.rows.cols);
    if (parts.metadata) whole.metadata[i] = read.metadata[j];
    if (parts.contents) whole.contents[i] = read.contents[j];
  };
  for (size_t j = 0; j < m; ++j) {
    if (before[j] != after[j]) {
      again.push_back(items[j]);
      continue;
    }
    if (cached && versions[j]) {
      const bool row = parts.vector && !crypto::IsAbsentRecord(read.rows.row(j));
      const bool metadata = parts.metadata && !read.metadata[j].empty();
      const bool contents = parts.contents && !read.contents[j].empty();
      const bool fixed_parts_whole = row == parts.vector && metadata == parts.metadata;
      // An item without a location record has every record or none.
      const bool none = !row && !metadata && !contents;
      if (places[j].live() || !none) {
        if (!fixed_parts_whole || (!contents && parts.contents && contents_cached)) {
          to_store.push_back(items[j]);
          continue;
        }
        if (!contents && parts.contents) {
          unconfirmed.push_back(j);
          continue;
        }
      }
    }
    settle(j);
  }
  if (!unconfirmed.empty()) {
    const std::vector<std::vector<uint8_t>> now =
        LocationRecords(engine::Pick(hashes, unconfirmed), /*from_store=*/true);
    for (size_t u = 0; u < unconfirmed.size(); ++u) {
      const size_t j = unconfirmed[u];
      if (now[u] == before[j]) {
        settle(j);
      } else {
        to_store.push_back(items[j]);
      }
    }
  }
  return again;
}

std::vector<std::optional<uint64_t>> Client::CurrentVersions(
    const std::vector<uint64_t>& id_hashes, bool from_store) {
  std::vector<std::optional<uint64_t>> out(id_hashes.size());
  if (id_hashes.empty()) return out;
  const std::vector<std::vector<uint8_t>> records = LocationRecords(id_hashes, from_store);
  const std::vector<engine::Location> places =
      engine::OpenLocations(records, id_hashes, location_key_);
  for (size_t i = 0; i < places.size(); ++i) {
    out[i] = engine::CurrentVersion(places[i], id_hashes[i]);
  }
  return out;
}

std::vector<uint64_t> Client::NotCurrent(const std::vector<uint64_t>& id_hashes,
                                         const std::vector<uint64_t>& versions) {
  const std::vector<std::optional<uint64_t>> now = CurrentVersions(id_hashes, /*from_store=*/true);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] != versions[i]) out.push_back(versions[i]);
  }
  return out;
}

std::vector<uint8_t> Client::CurrentOf(const std::vector<std::string>& ids,
                                       const std::vector<uint64_t>& versions) {
  const auto threads = ThreadScope();
  std::vector<uint8_t> keep(ids.size(), 0);
  std::vector<size_t> named;  // ids read back
  std::vector<std::string> named_ids;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) continue;
    named.push_back(i);
    named_ids.push_back(ids[i]);
  }
  const WipeOnExit wipe{named_ids};
  const std::vector<std::optional<uint64_t>> current =
      CurrentVersions(crypto::ComputeSHA3256String(named_ids, vectors_key_), /*from_store=*/false);
  for (size_t j = 0; j < named.size(); ++j) {
    keep[named[j]] = current[j] && *current[j] == versions[named[j]];
  }
  return keep;
}

std::vector<uint64_t> Client::CurrentIdKeys(const std::vector<uint64_t>& named) {
  const std::vector<std::optional<uint64_t>> current = CurrentVersions(named, /*from_store=*/true);
  std::vector<uint64_t> versions;
  for (const std::optional<uint64_t>& version : current) {
    if (version) versions.push_back(*version);
  }
  // An item's hash and its logged version lead to the same key when that
  // version is still current (a version named, of no location record, is
  // its own).
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return crypto::DeriveKeystoreKeys(versions, id_key_);
}

std::vector<std::optional<uint64_t>> Client::CurrentIdVersions(
    const std::vector<std::string>& ids, const std::vector<uint64_t>& hashes,
    const std::vector<uint64_t>& id_keys, bool from_store) {
  std::vector<std::optional<uint64_t>> current = CurrentVersions(hashes, from_store);
  std::vector<uint64_t> named(ids.size(), 0);
  for (size_t i = 0; i < ids.size(); ++i) named[i] = current[i].value_or(0);
  const std::vector<uint64_t> expected_keys = crypto::DeriveKeystoreKeys(named, id_key_);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty() || expected_keys[i] != id_keys[i]) current[i].reset();
  }
  return current;
}

ItemBatch& Client::RetrieveAllEmbeddings() {
  const auto threads = ThreadScope();
  ItemBatch& batch = Embeddings().batch;
  WipeBatch(batch);
  logger_->info("Retrieving all embeddings");
  std::vector<std::string> ids;
  const WipeOnExit wipe_ids{ids};
  const std::vector<uint64_t> hashes = ListItems(ids);
  if (hashes.empty()) {
    logger_->warning("No embeddings found in id keystore");
    batch.payload = nivora::Array2D<uint8_t>::Wiped(0, payload_size_);
    return batch;
  }
  logger_->info("Found " + std::to_string(hashes.size()) + " embeddings");
  const WholeItems whole = ReadWholeItems(hashes, ItemParts{true, true, false});
  std::vector<size_t> kept;  // items stored, as one whole version each
  std::vector<uint64_t> versions(hashes.size(), 0);
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!whole.versions[i]) continue;
    if (crypto::IsAbsentRecord(whole.rows.row(i)) && whole.metadata[i].empty()) continue;
    versions[i] = *whole.versions[i];
    kept.push_back(i);
  }
  FillBatch(batch, whole.rows, whole.metadata, kept, ids, versions);
  logger_->info("Retrieved " + std::to_string(kept.size()) + " embeddings");
  return batch;
}

std::vector<uint64_t> Client::ListItems(std::vector<std::string>& ids) {
  std::vector<uint64_t> keys = id_keystore_->GetAllKeys(index_id_);
  std::vector<uint64_t> listed;  // sorted, once a record has vanished
  std::vector<uint64_t> hashes;  // one per id, of the same item where versions are
  for (int round = 0; !keys.empty(); ++round) {
    if (round == kWholeReadRounds) ThrowKeptChanging();
    bool vanished = false;
    std::vector<std::string> texts = OpenStrings(ReadIdRecords(keys, vanished), id_key_);
    const WipeOnExit wipe{texts};
    const std::vector<uint64_t> hashed = crypto::ComputeSHA3256String(texts, vectors_key_);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].empty()) continue;
      hashes.push_back(hashed[i]);
      ids.push_back(std::move(texts[i]));
    }
    if (!vanished) break;
    // A record listed and gone by its read: its version was replaced, and the
    // write that replaced it stored its own ID record first, which a new
    // listing names.
    listed.insert(listed.end(), keys.begin(), keys.end());
    std::sort(listed.begin(), listed.end());
    keys.clear();
    for (uint64_t key : id_keystore_->GetAllKeys(index_id_)) {
      if (!std::binary_search(listed.begin(), listed.end(), key)) keys.push_back(key);
    }
  }
  KeepFirstOfEach(hashes, ids);
  return hashes;
}

std::vector<std::vector<uint8_t>> Client::ReadIdRecords(const std::vector<uint64_t>& keys,
                                                        bool& vanished) {
  std::vector<std::vector<uint8_t>> records = id_keystore_->BatchGetVariable(index_id_, keys);
  engine::CheckRowCount(records.size(), keys.size());
  std::vector<size_t> missing;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) missing.push_back(i);
  }
  // The keys are listed from the store: a cache may not hold the records
  // stored since it caught up.
  if (!missing.empty() && id_keystore_->IsCacheLoaded(index_id_)) {
    const std::vector<std::vector<uint8_t>> stored =
        id_keystore_->BatchGetVariableImpl(index_id_, engine::Pick(keys, missing));
    engine::CheckRowCount(stored.size(), missing.size());
    for (size_t u = 0; u < missing.size(); ++u) records[missing[u]] = stored[u];
  }
  vanished = std::any_of(records.begin(), records.end(),
                         [](const std::vector<uint8_t>& record) { return record.empty(); });
  return records;
}

void Client::FillBatch(ItemBatch& batch, const nivora::Array2D<unsigned char>& rows,
                       const std::vector<std::vector<uint8_t>>& metadata,
                       const std::vector<size_t>& picked, std::vector<std::string>& ids,
                       const std::vector<uint64_t>& versions) {
  const size_t m = picked.size();
  nivora::Array2D<unsigned char> records(m, rows.cols);
  std::vector<std::vector<uint8_t>> metadata_records(m);
  // Room for every id at once: a growing vector would free a buffer that
  // holds short ids in place, unwiped.
  batch.ids.reserve(m);
  batch.versions.reserve(m);
  for (size_t j = 0; j < m; ++j) {
    std::memcpy(records.row(j), rows.row(picked[j]), rows.cols);
    metadata_records[j] = metadata[picked[j]];
    batch.ids.push_back(std::move(ids[picked[j]]));
    batch.versions.push_back(versions[picked[j]]);
  }
  Wipe(ids);
  auto payload = nivora::Array2D<uint8_t>::Wiped(m, payload_size_);
  uint8_t no_payload = 0;
  if (m != 0) {
    crypto::DecryptItemsFixedInto(records.data, m, records.cols, vectors_key_,
                                  payload_size_ == 0 ? &no_payload : payload.data, payload_size_);
  }
  batch.payload = std::move(payload);
  std::vector<std::vector<uint8_t>> plain =
      crypto::DecryptItemsVariable(metadata_records, metadata_key_);
  batch.metadata.resize(m);
  for (size_t j = 0; j < m; ++j) AssignPlain(batch.metadata[j], plain[j]);
  Wipe(plain);
}

void Client::ReleaseAllEmbeddings() { WipeBatch(Embeddings().batch); }

ItemBatch& Client::RetrieveChangedItems(ItemDigests& digests, std::vector<uint64_t>& removed,
                                        const std::vector<uint64_t>* only) {
  const auto threads = ThreadScope();
  ItemBatch& batch = Embeddings().batch;
  WipeBatch(batch);
  removed.clear();
  // Of the items named, the versions current now: an item whose logged
  // version was replaced by a write never logged is live all the same.
  const std::vector<uint64_t> id_keys =
      only != nullptr ? CurrentIdKeys(*only) : id_keystore_->GetAllKeys(index_id_);
  if (id_keys.empty()) {
    // Nothing named (a round whose changes touched no item) or nothing
    // stored: no read, which would find rows of no width.
    TakeRemoved({}, only, digests, removed);
    batch.payload = nivora::Array2D<uint8_t>::Wiped(0, payload_size_);
    return batch;
  }
  std::vector<std::string> ids = RetrieveStrings(id_keystore_, id_keys, id_key_, /*from_store=*/true);
  const WipeOnExit wipe_ids{ids};  // a read or check below may throw
  const std::vector<uint64_t> hashes = crypto::ComputeSHA3256String(ids, vectors_key_);
  const std::vector<std::optional<uint64_t>> current =
      CurrentIdVersions(ids, hashes, id_keys, /*from_store=*/true);
  std::vector<uint64_t> versions(hashes.size(), 0);
  for (size_t i = 0; i < hashes.size(); ++i) versions[i] = current[i].value_or(0);
  const nivora::Array2D<unsigned char> rows =
      vectors_keystore_->BatchGetItemsImpl(list_id_, versions);
  CheckPayloadRows(rows, hashes.size());
  const std::vector<std::vector<uint8_t>> metadata = metadata_keystore_->BatchGetVariableImpl(
      index_id_, crypto::DeriveKeystoreKeys(versions, metadata_key_));
  engine::CheckRowCount(metadata.size(), hashes.size());

  std::unordered_set<uint64_t> seen;
  std::vector<size_t> changed;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!current[i] || crypto::IsAbsentRecord(rows.row(i))) {
      continue;  // not an item, not its current version, or one not complete yet
    }
    seen.insert(hashes[i]);
    const uint64_t digest = RecordDigest(rows.row(i), rows.cols, metadata[i]);
    auto [it, fresh] = digests.try_emplace(hashes[i], digest);
    if (fresh || it->second != digest) {
      it->second = digest;
      changed.push_back(i);
    }
  }
  TakeRemoved(seen, only, digests, removed);
  FillBatch(batch, rows, metadata, changed, ids, versions);
  return batch;
}

}  // namespace nivora_encrypted_index
