/*
 * Rejects an index configuration whose dimension, n_lists or type-specific quantizer bits are out
 * of range, logging each refusal at ERROR before throwing std::invalid_argument.
 */
#include "api/quantizer_params.h"

#include <stdexcept>
#include <string>

#include "core/log_and_throw.h"
#include "core/logger.h"

namespace nivora {
namespace {

[[noreturn]] void Refuse(const std::string& message) {
  LogAndThrow<std::invalid_argument>(*GetLogger(), ERROR, message);
}

}  // namespace

void ValidateQuantizerParams(const IndexConfig& config) {
  if (config.dimension() > kMaxDimension) {
    Refuse("Vector dimension cannot exceed 4294967295 (given " +
           std::to_string(config.dimension()) + ").");
  }
  if (config.n_lists() > kMaxNLists) Refuse("n_lists cannot exceed 2147483647.");
  if (config.index_type_ == IndexType::IVFPQ) {
    if (config.pq_bits() < 1 || config.pq_bits() > 16) Refuse("pq_bits must be between 1 and 16.");
    const size_t dim = config.dimension();
    // A zero dimension or pq_dim skips this check; otherwise dimension 128 with pq_dim 12 fails
    // (128 % 12 = 8), while pq_dim 16 passes.
    if (dim != 0 && config.pq_dim() != 0 &&
        (config.pq_dim() > dim || dim % config.pq_dim() != 0)) {
      Refuse("Vector dimension must be divisible by the number of subvectors.");
    }
  }
  // sq_bits is checked only for IVFSQ indexes, so other types may carry any value.
  if (config.index_type_ == IndexType::IVFSQ && config.sq_bits() != 8 && config.sq_bits() != 16) {
    Refuse("Unsupported sq_bits value. Only 8 or 16 are supported.");
  }
}

}  // namespace nivora
