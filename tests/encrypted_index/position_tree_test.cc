/*
 * Checks the position-tree derivations against reference computations written directly with
 * OpenSSL's SHA3-256 and HMAC. A path of depth d starts at a centroid's seed and hashes once per
 * level, with one position bit XORed into byte 0 before each hash, highest bit first. The leaf,
 * combined with the centroid's salt, gives a token key and pad. The tests compare single paths,
 * incremental moves, batched and multithreaded token derivation, the salt and seed HMACs (with and
 * without a generation and history) and counter assignment with the reference. The revert-tree
 * trapdoor helpers are checked the same way.
 */
#include "encrypted_index/position_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "crypto_reference.h"
#include "encrypted_index/counter_assignment.h"
#include "encrypted_index/ingest_tokens.h"
#include "encrypted_index/token_helpers.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

using ::testing::ThrowsMessage;
using nivora_test::BigEndian64;
using nivora_test::OpenSSLSHA3;

// The path exactly as written down: state j + 1 = SHA3-256(state j with
// bit (p >> ((d - 1 - j) mod 32)) & 1 XORed into byte 0), from OpenSSL.
std::vector<Node> ReferencePath(const Node& seed, uint32_t p, size_t d) {
  // The result holds d + 1 states: the seed at index 0 and the leaf at index d.
  std::vector<Node> states = {seed};
  for (size_t j = 0; j < d; ++j) {
    Node input = states.back();
    // Bit (d - 1 - j) mod 32 is used at step j. For d = 3 the steps use bits 2, 1, 0. For d = 33,
    // step 0 uses bit 32 mod 32 = 0 and step 1 uses bit 31, so bit 0 is applied at both the first
    // and the last step.
    input[0] ^= static_cast<uint8_t>((p >> ((d - 1 - j) % 32)) & 1);
    states.push_back(OpenSSLSHA3(input.data(), input.size()));
  }
  return states;
}

// Token key and pad from OpenSSL: D64 of the salt half followed by the leaf half.
Token ReferenceToken(const std::array<uint8_t, 32>& salt, const Node& leaf) {
  // Half 0 pairs salt bytes 0..15 with leaf bytes 0..15, and half 1 pairs bytes 16..31 of each.
  // Each 32-byte input is hashed and reduced to 64 bits by BigEndian64.
  auto d64 = [&](size_t half) {
    std::array<uint8_t, 32> input;
    std::copy_n(salt.begin() + 16 * half, 16, input.begin());
    std::copy_n(leaf.begin() + 16 * half, 16, input.begin() + 16);
    return BigEndian64(OpenSSLSHA3(input.data(), input.size()).data());
  };
  // The key comes from half 0 and the pad from half 1.
  return Token{d64(0), d64(1)};
}

Node RandomNode(std::mt19937_64& rng) { return nivora_test::RandomKey(rng); }

TEST(PositionTreeTest, PathMatchesTheWrittenDefinition) {
  std::mt19937_64 rng(1);
  const Node seed = RandomNode(rng);
  // The depths sit below, at and above 32, so the mod 32 wrap of the bit index is exercised. The
  // positions include both ends of the 32-bit range and the values around the top bit.
  for (size_t depth : {1, 3, 31, 32, 33, 40}) {
    for (uint32_t p : {0u, 1u, 2u, 5u, 0x7fffffffu, 0x80000000u, 0xffffffffu,
                       static_cast<uint32_t>(rng())}) {
      PathStates states;
      RecomputePathStates(seed, p, depth, states);
      EXPECT_TRUE(std::ranges::equal(states, ReferencePath(seed, p, depth))) << depth << " " << p;
      // The CPU leaf helper must give the same leaf as the last state of the full path.
      EXPECT_EQ(cpu::GenerateNodeSHA3(p, seed, depth), states.back());
    }
  }
}

TEST(PositionTreeTest, SharedPrefixesOfTheDepth32Tree) {
  std::mt19937_64 rng(2);
  const Node seed = RandomNode(rng);
  PathStates zero, one, high;
  // At depth 32 each bit of the 32-bit position is applied exactly once.
  RecomputePathStates(seed, 0, 32, zero);
  RecomputePathStates(seed, 1, 32, one);
  RecomputePathStates(seed, 0x80000000u, 32, high);
  // Position 0: the seed hashed 32 times, nothing changed.
  Node node = seed;
  // For position 0 every XORed bit is 0, so the leaf is just the seed hashed 32 times.
  for (int i = 0; i < 32; ++i) node = OpenSSLSHA3(node.data(), node.size());
  EXPECT_EQ(zero.back(), node);
  // Positions 0 and 1 part only at the last step.
  EXPECT_TRUE(std::equal(zero.begin(), zero.begin() + 32, one.begin()));
  // The last step for position 1 is rebuilt by hand: state 31 with bit 1 XORed into byte 0, then
  // hashed.
  Node flipped = zero[31];
  flipped[0] ^= 1;
  EXPECT_EQ(one.back(), OpenSSLSHA3(flipped.data(), flipped.size()));
  // The highest bit is taken first.
  EXPECT_EQ(high[0], zero[0]);
  EXPECT_NE(high[1], zero[1]);
}

// Moving along a path from any earlier (or later) position gives the path
// derived from scratch.
TEST(PositionTreeTest, IncrementalPathEqualsFullDerivation) {
  std::mt19937_64 rng(3);
  const Node seed = RandomNode(rng);
  // Depth is fixed at construction; Reset sets the seed and the starting position that MoveTo
  // moves from.
  PositionPath path(32);
  path.Reset(seed, 0);
  std::vector<uint32_t> walk;
  // The walk has three parts: consecutive positions 1..69, which change only low bits, then 30
  // random jumps, then position 3 twice. Those last two give a move backwards and a move to the
  // current position.
  for (uint32_t p = 1; p < 70; ++p) walk.push_back(p);
  for (int i = 0; i < 30; ++i) walk.push_back(static_cast<uint32_t>(rng()));
  walk.push_back(3);
  walk.push_back(3);
  for (uint32_t p : walk) {
    path.MoveTo(p);
    PathStates full;
    RecomputePathStates(seed, p, 32, full);
    // ASSERT stops at the first position whose incremental states differ, so later moves do not
    // report follow-on mismatches.
    ASSERT_EQ(path.states(), full) << p;
  }
}

TEST(PositionTreeTest, TokenUsesFirstHalvesForTheKeyAndSecondHalvesForThePad) {
  std::mt19937_64 rng(4);
  const std::array<uint8_t, 32> salt = RandomNode(rng);
  const Node leaf = RandomNode(rng);
  const Token token = DeriveToken(salt, leaf);
  const Token reference = ReferenceToken(salt, leaf);
  EXPECT_EQ(token.key, reference.key);
  EXPECT_EQ(token.pad, reference.pad);
  // The two CPU helpers must agree with DeriveToken, for the key alone and for the key and pad
  // together.
  EXPECT_EQ(cpu::GenerateKeyHash(salt, leaf), token.key);
  EXPECT_EQ(cpu::GenerateKeyValueHash(salt, leaf), std::make_pair(token.key, token.pad));

  // Swapping the salt's halves pairs each leaf half with the other salt half. Both key and pad
  // must then change, which shows the halves are not interchangeable.
  std::array<uint8_t, 32> swapped;
  std::copy_n(salt.begin() + 16, 16, swapped.begin());
  std::copy_n(salt.begin(), 16, swapped.begin() + 16);
  const Token other = DeriveToken(swapped, leaf);
  EXPECT_NE(other.key, token.key);
  EXPECT_NE(other.pad, token.pad);

  std::vector<uint64_t> keys(3), values(3);
  // The token is written into slot 1 of keys and values.
  cpu::PerformHashing(salt, leaf, keys, values, 1);
  EXPECT_EQ(keys[1], token.key);
  EXPECT_EQ(values[1], token.pad);
  // The XOR variant stores the pad XORed with the given value, here 0x1234, in slot 2.
  cpu::PerformHashingXOR(salt, leaf, keys, values, 2, 0x1234);
  EXPECT_EQ(values[2], 0x1234 ^ token.pad);
}

// The batch derivation against tokens derived from scratch, for request
// lists that exercise its four walks: fewer requests than walks, walks of
// unequal work, trees changing inside a walk, repeated and far-apart
// positions, moves back to earlier positions, and depths 0 (the leaf is the
// seed), 1, 3 and 32.
TEST(PositionTreeTest, DeriveTokensEqualsTokensFromScratch) {
  std::mt19937_64 rng(4);
  // Three centroids, each with its own random salt and seed.
  SaltsAndSeedsList centroids(3);
  for (auto& c : centroids) {
    c.salt = RandomNode(rng);
    c.seed = RandomNode(rng);
  }
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint32_t>> requests;  // (centroid, position)
  };
  // An empty list, a single request, and three requests across two trees.
  std::vector<Case> cases = {{"none", {}}, {"one", {{1, 5}}}, {"three", {{0, 0}, {0, 1}, {2, 9}}}};
  Case consecutive{"consecutive in two trees", {}};
  // 37 consecutive positions in tree 0 are followed by 11 in tree 1, so the tree changes partway
  // through the list.
  for (uint32_t p = 0; p < 37; ++p) consecutive.requests.push_back({0, p});
  for (uint32_t p = 100; p < 111; ++p) consecutive.requests.push_back({1, p});
  cases.push_back(consecutive);
  Case mixed{"random, repeated, backwards", {}};
  for (int i = 0; i < 45; ++i) {
    // Every 7th request uses position 3, so positions repeat. The other requests use random
    // positions in random trees, which gives far jumps and moves backwards.
    mixed.requests.push_back({rng() % 3, i % 7 == 0 ? 3u : static_cast<uint32_t>(rng())});
  }
  // The last request is repeated right after itself.
  mixed.requests.push_back(mixed.requests.back());
  cases.push_back(mixed);

  // At depth 0, ReferencePath returns only the seed, so the expected leaf is the seed itself.
  for (size_t depth : {0, 1, 3, 32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth));
      std::vector<TokenRequest> requests;
      for (const auto& [centroid, position] : c.requests) {
        requests.push_back({&centroids[centroid], position});
      }
      // The extra last slot, prefilled with 7, acts as a guard: DeriveTokens may write only
      // requests.size() tokens.
      std::vector<Token> tokens(requests.size() + 1, Token{7, 7});
      DeriveTokens(requests, depth, tokens.data());
      for (size_t k = 0; k < requests.size(); ++k) {
        const SaltsAndSeeds& s = *requests[k].centroid;
        const Token expected =
            ReferenceToken(s.salt, ReferencePath(s.seed, requests[k].position, depth).back());
        EXPECT_EQ(tokens[k].key, expected.key) << k;
        EXPECT_EQ(tokens[k].pad, expected.pad) << k;
      }
      EXPECT_EQ(tokens.back().key, 7u);  // nothing written past the end
    }
  }
}

TEST(PositionTreeTest, SaltsAndSeedsAreHMACsOfLittleEndianCentroidIds) {
  std::mt19937_64 rng(5);
  const cryptography::Key index_key = nivora_test::RandomKey(rng);
  const cryptography::Key name_key = nivora_test::RandomKey(rng);
  // The expected value is HMAC-SHA3-256 under a 32-byte key of the centroid id as 4 little-endian
  // bytes. For c = 256 the message is {0, 1, 0, 0}.
  auto hmac = [](const cryptography::Key& key, uint32_t c) {
    const uint8_t le[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                           static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24)};
    std::array<uint8_t, 32> out;
    unsigned int len = 0;
    HMAC(EVP_sha3_256(), key.data(), 32, le, 4, out.data(), &len);
    return out;
  };
  // Salts are keyed with name_key and seeds with index_key.
  const SaltsAndSeedsList all = ComputeAllSaltsAndSeeds(300, index_key, name_key);
  ASSERT_EQ(all.size(), 300u);
  // Ids 255 and 256 straddle a byte boundary, so a wrong byte order in the message would show.
  for (uint32_t c : {0u, 1u, 255u, 256u, 299u}) {
    EXPECT_EQ(all[c].salt, hmac(name_key, c));
    EXPECT_EQ(all[c].seed, hmac(index_key, c));
  }
  // The subset function takes explicit ids and returns results in list order. An id like
  // 0x01020304 need not be below the 300 used for the full list.
  const auto some = ComputeSaltsAndSeeds({299, 0x01020304u}, index_key, name_key);
  EXPECT_EQ(some[0].salt, all[299].salt);
  EXPECT_EQ(some[1].seed, hmac(index_key, 0x01020304u));
}

// HMAC-SHA3-256(key, LE32(c) || LE64(m) for each m of `mixed`), from OpenSSL.
std::array<uint8_t, 32> ReferenceMixedHMAC(const cryptography::Key& key, uint32_t c,
                                           const std::vector<uint64_t>& mixed) {
  // The message is the 4 id bytes followed by 8 bytes for each mixed value, all little-endian. For
  // c = 1 and {2} it is 12 bytes: 01 00 00 00 02 00 00 00 00 00 00 00.
  std::vector<uint8_t> message;
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(c >> (8 * i)));
  for (const uint64_t m : mixed) {
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(m >> (8 * i)));
  }
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  HMAC(EVP_sha3_256(), key.data(), 32, message.data(), message.size(), out.data(), &len);
  return out;
}

// A generation mixed in is appended to the message as LE64; generation 0
// mixes in nothing, so that lists built before keep their salts and seeds.
TEST(PositionTreeTest, AMixedGenerationIsAppendedToTheMessage) {
  std::mt19937_64 rng(7);
  const cryptography::Key index_key = nivora_test::RandomKey(rng);
  const cryptography::Key name_key = nivora_test::RandomKey(rng);
  auto hmac = [](const cryptography::Key& key, uint32_t c, uint64_t g) {
    return ReferenceMixedHMAC(key, c, {g});
  };
  const SaltsAndSeedsList unmixed = ComputeAllSaltsAndSeeds(300, index_key, name_key);
  // 0x0102030405060708 has a distinct byte in each place, so a wrong byte order would show.
  for (const uint64_t g : {uint64_t{1}, uint64_t{2}, uint64_t{0x0102030405060708}}) {
    SCOPED_TRACE(g);
    const SaltsAndSeedsList mixed = ComputeAllSaltsAndSeeds(300, index_key, name_key, g);
    for (uint32_t c : {0u, 1u, 256u, 299u}) {
      EXPECT_EQ(mixed[c].salt, hmac(name_key, c, g));
      EXPECT_EQ(mixed[c].seed, hmac(index_key, c, g));
      EXPECT_NE(mixed[c].seed, unmixed[c].seed);
    }
    EXPECT_EQ(ComputeSaltsAndSeeds({299}, index_key, name_key, g)[0].seed, mixed[299].seed);
  }
  // Passing generation 0 explicitly gives the same list as passing no generation.
  const SaltsAndSeedsList none = ComputeAllSaltsAndSeeds(300, index_key, name_key, 0);
  EXPECT_EQ(none[299].salt, unmixed[299].salt);
  EXPECT_EQ(none[299].seed, unmixed[299].seed);
}

// A history mixed in follows the generation, generation 0 included, as
// LE64: each (generation, history) derives its own salts and seeds, none
// of them one of the derivations without a history.
TEST(PositionTreeTest, AMixedHistoryFollowsTheGeneration) {
  std::mt19937_64 rng(8);
  const cryptography::Key index_key = nivora_test::RandomKey(rng);
  const cryptography::Key name_key = nivora_test::RandomKey(rng);
  auto hmac = [](const cryptography::Key& key, uint32_t c, uint64_t g, uint64_t h) {
    return ReferenceMixedHMAC(key, c, {g, h});
  };
  std::set<std::array<uint8_t, 32>> seeds;
  // Two generations without a history add 2 seeds, and each with 3 histories adds 6 more. A set
  // size of 8 shows none coincide, including history 0 against no history.
  for (const uint64_t g : {uint64_t{0}, uint64_t{1}}) {
    seeds.insert(ComputeAllSaltsAndSeeds(1, index_key, name_key, g)[0].seed);
    for (const uint64_t h : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}}) {
      SCOPED_TRACE(testing::Message() << g << " " << h);
      const SaltsAndSeedsList mixed = ComputeAllSaltsAndSeeds(300, index_key, name_key, g, h);
      for (uint32_t c : {0u, 256u, 299u}) {
        EXPECT_EQ(mixed[c].salt, hmac(name_key, c, g, h));
        EXPECT_EQ(mixed[c].seed, hmac(index_key, c, g, h));
      }
      EXPECT_EQ(ComputeSaltsAndSeeds({299}, index_key, name_key, g, h)[0].salt, mixed[299].salt);
      seeds.insert(mixed[0].seed);
    }
  }
  EXPECT_EQ(seeds.size(), 8u);
}

class IngestCentroidsTest : public ::testing::Test {
 protected:
  // rng_ is declared before salts_ and so is initialized first. The fixture's salts and seeds for
  // 5 centroids then come from the two keys drawn from it.
  std::mt19937_64 rng_{6};
  SaltsAndSeedsList salts_ = ComputeAllSaltsAndSeeds(
      5, nivora_test::RandomKey(rng_), nivora_test::RandomKey(rng_));

  // Reference token of centroid c at position p, built from the OpenSSL path and token functions.
  Token Expected(uint32_t c, uint32_t p, size_t depth = 32) {
    return ReferenceToken(salts_[c].salt, ReferencePath(salts_[c].seed, p, depth).back());
  }
};

// Items in any order, of several centroids, with repeated and far-apart
// positions: every token equals the one derived from scratch, whatever the
// number of threads.
TEST_F(IngestCentroidsTest, TokensEqualThoseDerivedFromScratch) {
  std::vector<uint32_t> centroids, positions;
  std::vector<uint64_t> hashes;
  for (uint32_t c = 0; c < 5; ++c) {
    for (uint32_t p = 0; p < 40; ++p) {
      centroids.push_back(c);
      // Centroid 3 gets positions p * 1000003 (up to 39000117 for p = 39, still within 32 bits),
      // so its paths part near the root. The other centroids get consecutive positions.
      positions.push_back(c == 3 ? p * 1000003u : p);
      hashes.push_back(rng_());
    }
  }
  // The pair (2, 7) also appears among the first 200 items, so one (c, p) is ingested twice with
  // different hashes.
  centroids.push_back(2);  // the same (c, p) twice, another hash
  positions.push_back(7);
  hashes.push_back(rng_());
  // The same permutation is applied to all three vectors, so each item keeps its centroid,
  // position and hash together.
  std::vector<size_t> order(centroids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), rng_);
  auto permute = [&](auto v) {
    auto out = v;
    for (size_t i = 0; i < order.size(); ++i) out[i] = v[order[i]];
    return out;
  };
  centroids = permute(centroids);
  positions = permute(positions);
  hashes = permute(hashes);

  // The thread count is saved and restored afterwards so later tests run as configured.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const EncryptedTokens single = cpu::IngestCentroids(centroids, hashes, salts_, 32, positions);
  omp_set_num_threads(8);
  const EncryptedTokens parallel = cpu::IngestCentroids(centroids, hashes, salts_, 32, positions);
  omp_set_num_threads(saved);

  // One thread and eight threads must give identical keys and values in input order.
  EXPECT_EQ(single.keys, parallel.keys);
  EXPECT_EQ(single.values, parallel.values);
  for (size_t i = 0; i < centroids.size(); ++i) {
    const Token t = Expected(centroids[i], positions[i]);
    ASSERT_EQ(single.keys[i], t.key) << i;
    // Each stored value is the item's hash XORed with its token's pad.
    ASSERT_EQ(single.values[i], hashes[i] ^ t.pad) << i;
  }
}

TEST_F(IngestCentroidsTest, ShallowTreesFollowTheModuloRule) {
  const std::vector<uint32_t> centroids = {1, 1, 1};
  const std::vector<uint32_t> positions = {0, 9, 1};  // 9 and 1 share a leaf at depth 3
  const EncryptedTokens t = cpu::IngestCentroids(centroids, {10, 20, 30}, salts_, 3, positions);
  EXPECT_EQ(t.keys[0], Expected(1, 0, 3).key);
  // Equal leaves give equal tokens, so the keys match and the values differ only by the hashes: 20
  // ^ pad against 30 ^ pad.
  EXPECT_EQ(t.keys[1], t.keys[2]);
  EXPECT_EQ(t.values[1] ^ 20, t.values[2] ^ 30);
}

TEST_F(IngestCentroidsTest, ArgumentChecks) {
  // IngestCentroids rejects mismatched centroid and hash counts, a depth of 0 (which DeriveTokens
  // accepts), a positions list of another length, and a centroid id not below the number of salts.
  EXPECT_THAT([&] { cpu::IngestCentroids({0, 1, 2}, {1, 2}, salts_, 32, {0, 0, 0}); },
              ThrowsMessage<std::invalid_argument>(
                  "The number of centroid Ids does not match the number item Ids."));
  EXPECT_THAT([&] { cpu::IngestCentroids({0}, {1}, salts_, 0, {0}); },
              ThrowsMessage<std::invalid_argument>("The number of round should be at least 1."));
  EXPECT_THROW(cpu::IngestCentroids({0, 1}, {1, 2}, salts_, 32, {0}), std::invalid_argument);
  EXPECT_THAT([&] { cpu::IngestCentroids({0, 5}, {1, 2}, salts_, 32, {0, 0}); },
              ThrowsMessage<std::out_of_range>("Centroid id 5 is out of range for 5 salts and seeds"));
  // Empty input is accepted and gives empty output.
  const EncryptedTokens none = cpu::IngestCentroids({}, {}, salts_, 32, {});
  EXPECT_TRUE(none.keys.empty());
  // A depth whose path cannot be held is refused, also from the parallel loop.
  const uint64_t unholdable = std::numeric_limits<size_t>::max();
  EXPECT_THROW(cpu::IngestCentroids({0}, {1}, salts_, unholdable, {0}), std::length_error);
  PathStates states;
  EXPECT_THROW(RecomputePathStates(salts_[0].seed, 0, unholdable, states), std::length_error);
}

TEST(CountCentroidsTest, HandsOutConsecutivePositionsAndNeverWraps) {
  // Trace of the call: counters start at {5, 0, 7}. Id 2 gets 7 and counter 2 becomes 8. Id 0 gets
  // 5 and counter 0 becomes 6. Id 2 gets 8 and counter 2 becomes 9.
  std::vector<uint32_t> counters = {5, 0, 7};
  EXPECT_EQ(CountCentroids({2, 0, 2}, counters), (std::vector<uint32_t>{7, 5, 8}));
  EXPECT_EQ(counters, (std::vector<uint32_t>{6, 0, 9}));

  // The failed call leaves every counter unchanged, as the next check shows.
  EXPECT_THAT([&] { CountCentroids({0, 3}, counters); },
              ThrowsMessage<std::out_of_range>("Centroid id 3 is out of range for 3 counters"));
  EXPECT_EQ(counters, (std::vector<uint32_t>{6, 0, 9}));

  // Centroid 0 could hand out 0xfffffffe, but a second position would need 0xffffffff and then a
  // counter that wraps. The whole call is refused, and centroid 1's counter also stays 4.
  counters = {0xfffffffeu, 4};
  EXPECT_THAT([&] { CountCentroids({1, 0, 0}, counters); },
              ThrowsMessage<std::overflow_error>("Counter of centroid 0 is exhausted"));
  EXPECT_EQ(counters, (std::vector<uint32_t>{0xfffffffeu, 4}));
  // A single position is still given out, leaving counter 0 at 0xffffffff.
  EXPECT_EQ(CountCentroids({0}, counters), (std::vector<uint32_t>{0xfffffffeu}));
}

TEST(TokenHelpersTest, BitsCommonNodesAndTrapdoors) {
  // 5 is 0101 in 4 bits, listed highest bit first.
  EXPECT_EQ(ConvertToBinaryRevert(5, 4), (std::vector<uint8_t>{0, 1, 0, 1}));
  struct Case {
    uint32_t a, b, depth, expected;
  };
  // In the listed cases: 0 (000) and 5 (101) share no leading bit and give 1. 4 (100) and 5 (101)
  // share two bits and give 3. 5 and 5 give the depth, 3. 6 and 7 at depth 32 share 31 bits and
  // give 32.
  for (const Case& c : std::vector<Case>{{0, 5, 3, 1}, {4, 5, 3, 3}, {5, 5, 3, 3}, {2, 3, 3, 3},
                                         {0, 0x80000000u, 32, 1}, {6, 7, 32, 32}}) {
    EXPECT_EQ(ClosestCommonNode(c.a, c.b, c.depth), c.expected) << c.a << " " << c.b;
  }

  const cryptography::Key key{};
  // Three trapdoors are expected. The first starts at 0, one level below the seed with 2 levels
  // remaining. The next two start at 4 and 5 and go to full depth 3 with none remaining. Each node
  // must equal the revert node of its start taken to its length.
  const auto trapdoors = GenerateTrapdoors(9, key, 5, 3);
  ASSERT_EQ(trapdoors.size(), 3u);
  Node seed;
  CentroidHMAC(key, 9, seed);
  const uint32_t starts[] = {0, 4, 5}, remaining[] = {2, 0, 0}, lengths[] = {1, 3, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trapdoors[i].remaining_depth, remaining[i]);
    EXPECT_EQ(trapdoors[i].node, GenerateNodeRevert(starts[i], seed, lengths[i]));
  }
  // For positions 4 and 5 at depth 3, the expected largest common trapdoor is the full-depth
  // trapdoor at 4.
  const Trapdoor largest = LargestCommonTrapdoor(seed, 4, 5, 3);
  EXPECT_EQ(largest.remaining_depth, 0u);
  EXPECT_EQ(largest.node, trapdoors[1].node);
  // Covering up to the last position of a 32-bit tree ends instead of
  // wrapping: halves of shrinking size, then the last leaf.
  const auto full = GenerateTrapdoors(1, key, 0xffffffffu, 32);
  ASSERT_EQ(full.size(), 33u);
  EXPECT_EQ(full.front().remaining_depth, 31u);
  EXPECT_EQ(full.back().remaining_depth, 0u);

  // A revert node is an HMAC-SHA-256 chain, not the SHA3 tree.
  std::array<uint8_t, 32> once;
  Node message = seed;
  message[0] ^= 1;
  unsigned int len = 0;
  // The expected node is HMAC-SHA-256 keyed with the seed over the seed with bit 1 XORed into byte
  // 0. This is the one step for position 1 at depth 1.
  HMAC(EVP_sha256(), seed.data(), 32, message.data(), 32, once.data(), &len);
  EXPECT_EQ(GenerateNodeRevert(1, seed, 1), once);
}

TEST(TokenHelpersTest, MetadataFieldHashesAreUnkeyedDigests) {
  std::vector<std::string> fields;
  // 1000 distinct field names; every 97th is compared, 11 in all, against the unkeyed reference
  // digest.
  for (int i = 0; i < 1000; ++i) fields.push_back("field." + std::to_string(i));
  const std::vector<uint64_t> hashes = HashMetadataFields(fields);
  for (size_t i = 0; i < fields.size(); i += 97) {
    EXPECT_EQ(hashes[i], nivora_test::ReferenceD64(nivora_test::Bytes(fields[i])));
  }
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::encrypted_index
