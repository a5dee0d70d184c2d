/*
 * Tests DrawDistinct, which returns an arma::uvec of `count` distinct indices below `n` drawn with
 * the given generator. The tests check the size, distinctness and range, that every index is
 * equally likely at each position, and that two generators from FreshGenerator give different
 * draws.
 */
#include "vector/distinct_draw.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace nivora::internal::vector_index {
namespace {

TEST(DistinctDrawTest, DrawsDistinctIndicesInRange) {
  std::mt19937_64 gen(5);
  struct Case {
    size_t n, count;
  };
  // The cases cover a single index, drawing none, drawing all of n, and n = 10^12, which is far
  // above the 32-bit range, with 1000 drawn.
  for (const Case c : {Case{1, 1}, Case{10, 0}, Case{10, 3}, Case{10, 10}, Case{1000, 999},
                       Case{1'000'000'000'000, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.n << " choose " << c.count);
    const arma::uvec drawn = DrawDistinct(c.n, c.count, gen);
    ASSERT_EQ(drawn.n_elem, c.count);
    const std::set<arma::uword> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(distinct.size(), c.count);
    if (c.count > 0) {
      // The set is sorted, so checking its largest element against n bounds every drawn index.
      EXPECT_LT(*distinct.rbegin(), c.n);
    }
  }
}

// Each index equally likely at each place: 6 choose 3 (ordered) drawn
// 60,000 times; every index should land about 10,000 times in each place.
TEST(DistinctDrawTest, EveryIndexIsEquallyLikelyInEveryPlace) {
  std::mt19937_64 gen(11);
  constexpr size_t kN = 6, kCount = 3, kDraws = 60'000;
  std::vector<std::vector<size_t>> seen(kCount, std::vector<size_t>(kN, 0));
  for (size_t d = 0; d < kDraws; ++d) {
    const arma::uvec drawn = DrawDistinct(kN, kCount, gen);
    // seen[place][index] counts how often `index` came out at position `place`.
    for (size_t place = 0; place < kCount; ++place) ++seen[place][drawn[place]];
  }
  for (size_t place = 0; place < kCount; ++place) {
    for (size_t index = 0; index < kN; ++index) {
      // The expected count is 60,000 / 6 = 10,000. The binomial spread is about sqrt(60,000 · 1/6
      // · 5/6) ≈ 91, so 500 allows roughly five and a half standard deviations.
      EXPECT_NEAR(seen[place][index], kDraws / kN, 500) << "place " << place << " index " << index;
    }
  }
}

TEST(DistinctDrawTest, FreshGeneratorsDiffer) {
  std::mt19937_64 a = FreshGenerator();
  std::mt19937_64 b = FreshGenerator();
  // Four indices out of 2^30: two independently seeded generators would match in every place only
  // with negligible chance.
  const arma::uvec from_a = DrawDistinct(1u << 30, 4, a);
  const arma::uvec from_b = DrawDistinct(1u << 30, 4, b);
  EXPECT_TRUE(arma::any(from_a != from_b));
}

}  // namespace
}  // namespace nivora::internal::vector_index
