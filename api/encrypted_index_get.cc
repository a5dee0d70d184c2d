// Get: stored items by id, with their vectors turned back into floats from
// whatever form the index stores (raw floats, SQ codes, PQ codes).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/encrypted_index.h"
#include "api/error_guard.h"
#include "core/log_and_throw.h"
#include "encrypted_index/cryptography/secret.h"
#include "vector/sq_codec.h"

namespace nivora {
namespace {

namespace crypto = nivora_encrypted_index::internal::cryptography;
namespace vi = internal::vector_index;
using internal::TelemetryEventType;

// Returns true when include is empty, because an empty include asks for every field, vectors among
// them.
bool AsksForVector(const std::vector<ItemFields>& include) {
  if (include.empty()) return true;
  for (ItemFields f : include) {
    if (f == ItemFields::VECTOR) return true;
  }
  return false;
}

// Wipes the plaintext of items read from lists that were replaced.
void WipeItems(std::vector<nivora_encrypted_index::RetrievedItem>& items) {
  // Cleanses each field before clearing, so a dropped answer's ids, metadata, vectors and contents
  // are not left as plaintext in freed memory.
  for (nivora_encrypted_index::RetrievedItem& item : items) {
    crypto::Cleanse(item.id);
    crypto::Cleanse(item.metadata);
    crypto::Cleanse(item.vector);
    crypto::Cleanse(item.contents);
  }
  items.clear();
}

[[noreturn]] void ThrowSizeMismatch() {
  LogAndThrow<std::invalid_argument>(*GetLogger(), ERROR,
                                     "Stored vector size does not match the index configuration.");
}

// Reads the payload as native floats: 12 bytes give 3 values, and 10 bytes throw. The memcpy is
// skipped for an empty payload, whose data() may be null.
std::vector<float> RawFloats(const std::vector<uint8_t>& payload) {
  if (payload.size() % sizeof(float) != 0) {
    LogAndThrow<std::invalid_argument>(*GetLogger(), ERROR,
                                       "Byte vector size is not a multiple of float size.");
  }
  std::vector<float> out(payload.size() / sizeof(float));
  if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
  return out;
}

// Decodes one SQ row. The dimension is the quantizer's min count, and the payload must hold
// exactly that many codes: for example, dim 4 with uint16_t codes needs 8 bytes.
template <typename CodeT>
std::vector<float> DecodeSQPayload(const std::vector<uint8_t>& payload,
                                   const vi::SQQuantizer& sq) {
  const size_t dim = sq.min.size();
  if (payload.size() != dim * sizeof(CodeT) || sq.scale.size() != dim) ThrowSizeMismatch();
  std::vector<CodeT> codes(dim);
  std::memcpy(codes.data(), payload.data(), payload.size());
  std::vector<float> out(dim);
  vi::cpu::DecodeSQRows<CodeT>(codes.data(), 1, dim, sq.scale.data(), sq.min.data(), out.data());
  return out;
}

// The concatenation of the codewords the PQ codes name.
std::vector<float> RebuildPQPayload(const std::vector<uint8_t>& payload,
                                    const std::vector<vi::Codebook>& codebooks, size_t dimension) {
  // Each of the m sub-vectors has one 4-byte code naming a row of its own codebook. With dimension
  // 8 and m = 2, dsub is 4 and the payload must be 8 bytes. Code s copies its codebook row into
  // out[4s, 4s+4).
  const size_t m = codebooks.size();
  if (m == 0 || payload.size() != m * sizeof(uint32_t) || dimension % m != 0) ThrowSizeMismatch();
  const size_t dsub = dimension / m;
  std::vector<float> out(dimension);
  for (size_t s = 0; s < m; ++s) {
    uint32_t code;
    std::memcpy(&code, payload.data() + s * sizeof(uint32_t), sizeof(code));
    const vi::Codebook& book = codebooks[s];
    if (code >= book.centroids.rows || book.centroids.cols != dsub) {
      LogAndThrow<std::runtime_error>(*GetLogger(), ERROR, "Stored PQ code is out of range.");
    }
    std::memcpy(out.data() + s * dsub, book.centroids.row(code), dsub * sizeof(float));
  }
  return out;
}

}  // namespace

// An untrained index stores raw floats whatever its type, so the trained flag is checked before
// the type. This needs quantizers_ synchronised (plaintext) when trained.
std::vector<float> EncryptedIndex::PayloadToFloats(const std::vector<uint8_t>& payload) const {
  if (!trained_) return RawFloats(payload);
  switch (index_config_->index_type_) {
    case IndexType::IVF:
      return {};  // a trained IVF index stores no vectors
    case IndexType::IVFPQ:
      return RebuildPQPayload(payload, quantizers_->pq_codebooks, index_config_->dimension());
    case IndexType::IVFSQ: {
      if (quantizers_->sq_quantizers.empty()) {
        LogAndThrow<std::runtime_error>(*logger_, ERROR,
                                        "No SQ quantizers found. Please train the index first.");
      }
      // Only the first SQ quantizer is used; it spans the whole vector.
      const vi::SQQuantizer& sq = quantizers_->sq_quantizers.front();
      if (index_config_->sq_bits() == 8) return DecodeSQPayload<uint8_t>(payload, sq);
      if (index_config_->sq_bits() == 16) return DecodeSQPayload<uint16_t>(payload, sq);
      // Any sq_bits other than 8 or 16 ends here with a throw, so control never falls into the
      // IVFFLAT case.
      LogAndThrow<std::invalid_argument>(
          *logger_, ERROR, "Unsupported sq_bits value: " + std::to_string(index_config_->sq_bits()),
          "Unsupported sq_bits value. Only 8 or 16 are supported.");
    }
    case IndexType::IVFFLAT:
    default:
      return RawFloats(payload);
  }
}

std::vector<GetResultItem> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                               const std::vector<ItemFields>& include) {
  // The lock is taken before the guard, so even a failing Get holds off other operations on this
  // object.
  const auto lock = LockOperation();
  const ScopedThreadCount threads = ThreadScope();
  return Guarded("Get", telemetry_.get(), [&] {
    logger_->info("Get " + std::to_string(ids.size()));
    RequireConnected();
    const bool vectors = AsksForVector(include);
    // Quantizers are needed only to decode vectors, so the stored state is synchronised only when
    // vectors are asked for and there is something to read.
    SyncForRead(/*with_state=*/vectors && !ids.empty(), "read");
    // Wipes the plaintext quantizers on every exit from the guarded body, throws included. It runs
    // after the conversion loop below, which still needs them.
    struct EndUse {
      EncryptedIndex& index;
      ~EndUse() { index.EndQuantizerUse(); }
    } end_use{*this};
    // Codes are turned back into vectors under the quantizers they were
    // encoded with.
    std::vector<nivora_encrypted_index::RetrievedItem> items;
    ReadOnCurrentLists(
        [&] {
          // Again after lists replaced: a training may have stored new ones.
          if (vectors && !ids.empty()) SyncQuantizers();
          // A missing id or an empty vector makes read report an incomplete answer. The change
          // record is then read once, even when the ids were simply never stored.
          items = client_->RetrieveItems(ids, include);
          // Every id found, with its vector where asked: removed lists
          // (location records, payload rows) took nothing from the answer.
          return items.size() == ids.size() &&
                 std::none_of(items.begin(), items.end(), [&](const auto& item) {
                   return vectors && item.vector.empty();
                 });
        },
        [&] { WipeItems(items); });
    std::vector<GetResultItem> results;
    results.reserve(items.size());
    for (nivora_encrypted_index::RetrievedItem& item : items) {
      GetLogger()->info("convertBytesToFloats");
      GetResultItem result;
      result.id = std::move(item.id);
      // A trained IVF index keeps no vectors, and rows read without the vector field have none;
      // both leave result.vector empty.
      if (!item.vector.empty()) result.vector = PayloadToFloats(item.vector);
      result.contents = std::move(item.contents);
      result.metadata = std::move(item.metadata);
      results.push_back(std::move(result));
    }
    // Counts the ids requested, not the items found.
    AddCounter(TelemetryEventType::Get, static_cast<int64_t>(ids.size()));
    return results;
  });
}

}  // namespace nivora
