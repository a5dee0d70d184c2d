// Distinct row indices drawn at random, for the samples and mini-batches of
// k-means, from a generator the caller owns. Never from libc's rand(): its
// lock is not reset by a fork, so a child forked while another thread of
// its parent was inside rand() would wait for ever in its first draw.
#ifndef NIVORA_VECTOR_DISTINCT_DRAW_H_
#define NIVORA_VECTOR_DISTINCT_DRAW_H_

#include <armadillo>
#include <cstddef>
#include <random>

namespace nivora::internal::vector_index {

// `count` (at most n) distinct indices of 0 .. n-1 in random order: every
// ordered choice is equally likely. Time and memory grow with count, not n.
arma::uvec DrawDistinct(size_t n, size_t count, std::mt19937_64& generator);

// A generator seeded from "/dev/urandom": draws differ from call to call.
std::mt19937_64 FreshGenerator();

}  // namespace nivora::internal::vector_index

#endif  // NIVORA_VECTOR_DISTINCT_DRAW_H_
