#include "vector/distinct_draw.h"

#include "absl/container/flat_hash_map.h"

namespace nivora::internal::vector_index {

arma::uvec DrawDistinct(size_t n, size_t count, std::mt19937_64& generator) {
  // A partial Fisher-Yates shuffle of the identity 0 .. n-1 that keeps only
  // the positions moved away from it. Position i is final after step i and
  // never read again, so it need not be written back.
  arma::uvec drawn(count);
  absl::flat_hash_map<size_t, size_t> moved;
  moved.reserve(count);
  const auto at = [&moved](size_t position) {
    const auto it = moved.find(position);
    return it == moved.end() ? position : it->second;
  };
  for (size_t i = 0; i < count; ++i) {
    const size_t j = std::uniform_int_distribution<size_t>(i, n - 1)(generator);
    drawn[i] = at(j);
    if (j != i) moved[j] = at(i);
  }
  return drawn;
}

std::mt19937_64 FreshGenerator() {
  std::random_device device("/dev/urandom");
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace nivora::internal::vector_index
