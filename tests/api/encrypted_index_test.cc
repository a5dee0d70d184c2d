// Client and EncryptedIndex: creation and loading, upsert validation, get
// per index type, deletion, quantizer synchronisation across indexes, and
// concurrent use of one index.
#include "api/encrypted_index.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/encrypted_quantizer_cache.h"
#include "api/error_guard.h"
#include "tests/api/index_test_support.h"
#include "tests/backing_store/external/rocksdb/temp_folder.h"

namespace nivora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using nivora_encrypted_index::internal::backing_store::testing::FreshFolder;

// Every client built here reports to the one telemetry_ aggregator. Counts therefore add up across
// all clients made in the same test, which is why later checks use totals such as 4 listing calls.
class IndexTest : public ::testing::Test {
 protected:
  // Stores are given in the order index, config, items, and each defaults to ThreadSafeMemory.
  // Tests pass PlainMemory or a RocksDB folder for one position to check behaviour that depends on
  // where that store lives.
  std::unique_ptr<Client> MakeClient(DBConfig index = ThreadSafeMemory(),
                                     DBConfig config = ThreadSafeMemory(),
                                     DBConfig items = ThreadSafeMemory()) {
    return std::make_unique<Client>("test-key", index, config, items, 0, GPUConfig::NONE,
                                    telemetry_.aggregator());
  }

  // key_seed selects TestKey(key_seed). Reopening an index made with a non-default seed needs the
  // same seed, while OpenEngine and LoadIndex calls in these tests use TestKey(1).
  std::unique_ptr<EncryptedIndex> Create(Client& client, const std::string& name,
                                         const IndexConfig& config, uint8_t key_seed = 1) {
    return client.CreateIndex(name, TestKey(key_seed), config, std::nullopt, nullptr);
  }

  // An index of the given configuration whose stored state is trained with
  // hand-made quantizers (n_lists lists), loaded back through the API.
  std::unique_ptr<EncryptedIndex> TrainedByHand(Client& client, const std::string& name,
                                                const IndexConfig& config, size_t n_lists) {
    // The index is created and its object released at once. The stored index then exists, but no
    // open object holds cached quantizers that could mask the hand-written state.
    Create(client, name, config).reset();
    {
      // The handle's scope ends before LoadIndex, so the trained config and the payload size are
      // both stored before the index is read back.
      EngineHandle handle = OpenEngine(name, TestKey(1));
      std::vector<uint8_t> bytes = TrainedStateBytes(name, config, n_lists, 1);
      handle.engine->StoreIndexConfig(bytes);
      const size_t d = config.dimension();
      // Payload bytes per stored row depend on the type. Worked for d = 4: IVFFLAT uses 16 bytes
      // and IVF uses 0. IVFSQ uses 4 bytes at 8 bits and 8 bytes at 16 bits, because sq_bits / 8
      // is taken before multiplying by d. IVFPQ with pq_dim 2 uses 8 bytes.
      size_t payload = 4 * d;
      if (config.index_type_ == IndexType::IVF) payload = 0;
      if (config.index_type_ == IndexType::IVFPQ) payload = 4 * config.pq_dim();
      if (config.index_type_ == IndexType::IVFSQ) payload = config.sq_bits() / 8 * d;
      handle.engine->payload_size(payload);
    }
    return client.LoadIndex(name, TestKey(1), nullptr);
  }

  CapturedTelemetry telemetry_;
};

// ---- CreateIndex ------------------------------------------------------------

struct CreateCase {
  const char* label;
  // A factory rather than a value, so each case builds a fresh config of its own concrete type,
  // and some cases set fields the constructors would not produce.
  std::function<std::unique_ptr<IndexConfig>()> config;
  std::string name;
  std::array<uint8_t, 32> key;
  // std::nullopt leaves the config's own metric in place; a value overrides it.
  std::optional<DistanceMetric> metric;
  // The exact what() text that the refusal must carry.
  const char* message;
};

TEST_F(IndexTest, CreateIndexRefusalsStoreNothing) {
  auto ivf = [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVF>(4)); };
  std::array<uint8_t, 32> zero_key{};
  const std::vector<CreateCase> cases = {
      {"long name", ivf, std::string(256, 'n'), TestKey(1), std::nullopt,
       "Index name cannot be longer than 255 bytes."},
      {"empty name", ivf, "", TestKey(1), std::nullopt, "Index name cannot be an empty string."},
      {"zero key", ivf, "zk", zero_key, std::nullopt, "An index key of all zero bytes is refused."},
      {"no lists",
       [] {
         auto c = std::make_unique<IndexIVFFlat>(4);
         c->n_lists_ = 0;
         return std::unique_ptr<IndexConfig>(std::move(c));
       },
       "nl", TestKey(1), std::nullopt, "n_lists cannot be 0."},
      {"bad type",
       [] {
         auto c = std::make_unique<IndexIVF>(4);
         c->index_type_ = static_cast<IndexType>(4);
         return std::unique_ptr<IndexConfig>(std::move(c));
       },
       "bt", TestKey(1), std::nullopt, "Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ."},
      {"bad metric", ivf, "bm", TestKey(1), static_cast<DistanceMetric>(3),
       "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"pq bits 0", [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVFPQ>(8, 4, 0)); },
       "pb0", TestKey(1), std::nullopt, "pq_bits must be between 1 and 16."},
      {"pq bits 17", [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVFPQ>(8, 4, 17)); },
       "pb17", TestKey(1), std::nullopt, "pq_bits must be between 1 and 16."},
      {"pq dim", [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVFPQ>(10, 3, 4)); },
       "pd", TestKey(1), std::nullopt,
       "Vector dimension must be divisible by the number of subvectors."},
      {"sq bits", [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVFSQ>(4, 12)); },
       "sq", TestKey(1), std::nullopt, "Unsupported sq_bits value. Only 8 or 16 are supported."},
      {"huge n_lists",
       [] {
         auto c = std::make_unique<IndexIVFFlat>(4);
         // 1 << 31 is 2147483648, one past the limit named in the message.
         c->n_lists_ = size_t{1} << 31;
         return std::unique_ptr<IndexConfig>(std::move(c));
       },
       "hn", TestKey(1), std::nullopt, "n_lists cannot exceed 2147483647."},
      {"huge dimension",
       [] { return std::unique_ptr<IndexConfig>(std::make_unique<IndexIVFFlat>(size_t{1} << 32)); },
       "hd", TestKey(1), std::nullopt,
       "Vector dimension cannot exceed 4294967295 (given 4294967296)."},
  };
  auto client = MakeClient();
  const std::vector<std::string> before = client->ListIndexes();
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::unique_ptr<IndexConfig> config = c.config();
    // Names longer than 200 bytes and the empty name are passed unchanged, so the refused 256-byte
    // length and the emptiness reach the check. Every other case gets UniqueName so that a wrongly
    // accepted create cannot collide with another case.
    const std::string name = c.name.size() > 200 || c.name.empty() ? c.name : UniqueName(c.name);
    try {
      client->CreateIndex(name, c.key, *config, c.metric, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Comparing with the listing taken before the loop shows that no refused call left a stored
  // index behind.
  EXPECT_EQ(client->ListIndexes(), before);
  // Every call counted, refused or not, and each sent an init event.
  EXPECT_EQ(telemetry_.Count("create_index"), static_cast<int64_t>(cases.size()));
}

TEST_F(IndexTest, CreateIndexLimitsAndMetricOverride) {
  auto client = MakeClient();
  std::array<uint8_t, 32> almost_zero{};
  // Only the last byte is nonzero. This key is accepted, which sets the boundary for the all-zero
  // case refused above.
  almost_zero[31] = 1;
  const std::string long_name = UniqueName(std::string(240, 'x')).substr(0, 255);
  // The UniqueName result is cut to at most 255 bytes and padded with 'y' to exactly 255, the
  // longest accepted name.
  const std::string name255 = long_name + std::string(255 - long_name.size(), 'y');
  auto index = client->CreateIndex(name255, almost_zero, IndexIVF(4), std::nullopt, nullptr);
  EXPECT_EQ(index->index_name(), name255);

  // The explicit Cosine argument replaces the config's metric, and config() reports it back
  // together with the PQ parameters given.
  auto pq = client->CreateIndex(UniqueName("pq"), TestKey(2), IndexIVFPQ(8, 8, 4),
                                DistanceMetric::Cosine, nullptr);
  const std::unique_ptr<IndexConfig> config = pq->config();
  EXPECT_EQ(config->metric_, DistanceMetric::Cosine);
  EXPECT_EQ(config->pq_dim(), 8u);
  EXPECT_EQ(config->pq_bits(), 4u);
  EXPECT_EQ(config->n_lists(), 1u);

  // The overload without a config gives a 16-bit IVFSQ index whose dimension stays 0 until the
  // first upsert.
  auto defaults = client->CreateIndex(UniqueName("def"), TestKey(3), std::nullopt, nullptr);
  const std::unique_ptr<IndexConfig> d = defaults->config();
  EXPECT_EQ(d->index_type_, IndexType::IVFSQ);
  EXPECT_EQ(d->sq_bits(), 16u);
  EXPECT_EQ(d->dimension(), 0u);

  // The same name again: the engine refuses, through the constructor's guard.
  ::testing::internal::CaptureStderr();
  // stderr is captured so the check below can see the guard's error line printed for the engine's
  // refusal.
  EXPECT_THROW(client->CreateIndex(name255, almost_zero, IndexIVF(4), std::nullopt, nullptr),
               std::runtime_error);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[ERROR] Exception in EncryptedIndex: "));
}

// ---- Upsert ---------------------------------------------------------------

struct UpsertCase {
  const char* label;
  std::vector<std::string> ids;
  // The rows and columns of the batch; its row count must equal ids.size().
  Array2D<float> vectors;
  // Empty means no contents were given. Otherwise the count must match the vectors, so one entry
  // for two rows is refused.
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  const char* message;
};

TEST_F(IndexTest, UpsertRefusalsLeaveTheStoresUnchanged) {
  Array2D<float> with_nan = Vectors(2, 4);
  // Element 5 of a 2×4 batch is row 1, column 1. The NaN sits in the second row to show that every
  // row is checked, not only the first.
  with_nan.data[5] = std::numeric_limits<float>::quiet_NaN();
  Array2D<float> with_inf = Vectors(2, 4);
  with_inf.data[0] = -std::numeric_limits<float>::infinity();
  const std::vector<UpsertCase> cases = {
      {"ids vs rows", {"a", "b"}, Vectors(3, 4), {}, {},
       "Mismatch between the number of vectors and IDs."},
      {"empty", {}, Array2D<float>(), {}, {}, "Vectors and IDs cannot be empty."},
      {"no values", {"a", "b"}, Array2D<float>(2, 0), {}, {},
       "The vectors provided are empty (dimension 0): a vector needs at least one value."},
      {"contents", {"a", "b"}, Vectors(2, 4), {{1}}, {},
       "Mismatch between the number of vectors and items."},
      {"metadata count", {"a", "b"}, Vectors(2, 4), {}, {"{}"},
       "Mismatch between the number of vectors and metadata."},
      {"bad json", {"a", "b"}, Vectors(2, 4), {}, {"{\"x\": 1}", "{secret-text"},
       "Invalid JSON metadata at position 1."},
      {"deep json", {"a", "b"}, Vectors(2, 4), {},
       {"{}", std::string(65, '[') + std::string(65, ']')},
       "Metadata at position 1 nests deeper than 64 levels; at most 64 are allowed."},
      {"nan", {"a", "b"}, with_nan, {}, {}, "Vectors must contain only finite values."},
      {"inf", {"a", "b"}, with_inf, {}, {}, "Vectors must contain only finite values."},
  };
  auto client = MakeClient();
  for (const UpsertCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = UniqueName("up");
    // Dimension left to the first upsert: a refusal must not fix it.
    auto index = Create(*client, name, IndexIVFFlat(0));
    try {
      index->Upsert(c.ids, c.vectors, c.contents, c.metadata);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Both the count and the dimension are checked first on the open object and then on a fresh
    // load, which proves that nothing from the refused call reached the store.
    EXPECT_EQ(index->get_num_vectors(), 0u);
    EXPECT_EQ(index->config()->dimension(), 0u);
    index.reset();
    auto loaded = client->LoadIndex(name, TestKey(1), nullptr);
    EXPECT_EQ(loaded->config()->dimension(), 0u);
    EXPECT_EQ(loaded->get_num_vectors(), 0u);
  }
  // Refused upserts record no upsert telemetry, unlike CreateIndex, which counts refused calls
  // too.
  EXPECT_EQ(telemetry_.Count("upsert"), 0);

  // Once known, the dimension is enforced; a detected dimension that the
  // PQ parameters cannot serve is refused before it is stored.
  auto fixed = Create(*client, UniqueName("fixed"), IndexIVFFlat(4));
  try {
    fixed->Upsert({"a"}, Vectors(1, 5), {}, {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The dimension of the vectors provided (5) doesn't match the index "
                 "configuration (4).");
  }
  // Dimension is left open with 3 subvectors. An upsert of dimension 4 cannot be split into 3, so
  // it is refused and the dimension stays 0.
  auto pq = Create(*client, UniqueName("pq"), IndexIVFPQ(0, 3, 4));
  EXPECT_THROW(pq->Upsert({"a"}, Vectors(1, 4), {}, {}), std::invalid_argument);
  EXPECT_EQ(pq->config()->dimension(), 0u);
}

TEST_F(IndexTest, FirstUpsertFixesDimensionAndGetReturnsItems) {
  auto client = MakeClient();
  const std::string name = UniqueName("first");
  auto index = client->CreateIndex(name, TestKey(1), std::nullopt, nullptr);
  const Array2D<float> v = Vectors(3, 4);
  // Each row carries its own contents and metadata; an empty metadata string and a JSON array are
  // both accepted.
  index->Upsert({"a", "b", "c"}, v, {{1, 2}, {}, {3}}, {"{\"k\": 1}", "", "[1,2]"});
  EXPECT_EQ(index->config()->dimension(), 4u);
  EXPECT_EQ(client->LoadIndex(name, TestKey(1), nullptr)->config()->dimension(), 4u);
  // Upsert telemetry counts rows, giving 3 for this batch.
  EXPECT_EQ(telemetry_.Count("upsert"), 3);

  // Results keep the request order and skip unknown ids. Asking for a, x, c, b returns a, c, b.
  // Get telemetry counts the 4 ids requested, including the missing one.
  const std::vector<GetResultItem> items = index->Get({"a", "x", "c", "b"}, {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].vector, Row(v, 0));
  EXPECT_EQ(items[0].contents, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(items[0].metadata, "{\"k\": 1}");
  EXPECT_EQ(items[1].id, "c");
  EXPECT_EQ(items[1].metadata, "[1,2]");
  EXPECT_EQ(items[2].id, "b");
  EXPECT_TRUE(items[2].contents.empty());
  EXPECT_EQ(telemetry_.Count("get"), 4);

  // Only the fields asked for.
  const std::vector<GetResultItem> meta = index->Get({"a"}, {ItemFields::METADATA});
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta[0].vector.empty());
  EXPECT_EQ(meta[0].metadata, "{\"k\": 1}");
  // An empty id list returns an empty result.
  EXPECT_TRUE(index->Get({}, {}).empty());

  // A stored zero vector is an item like any other.
  index->Upsert({"zero"}, Array2D<float>(1, 4), {}, {});
  const std::vector<GetResultItem> zero = index->Get({"zero"}, {ItemFields::VECTOR});
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].vector, std::vector<float>(4, 0.0f));
}

TEST_F(IndexTest, RepeatedIdInABatchKeepsTheLastOccurrence) {
  auto client = MakeClient();
  auto index = Create(*client, UniqueName("dup"), IndexIVFFlat(4));
  const Array2D<float> v = Vectors(3, 4);
  ::testing::internal::CaptureStderr();
  // "a" appears at rows 0 and 2. A warning is printed, and row 2 with its contents {3} and
  // metadata n = 3 is what Get returns.
  index->Upsert({"a", "b", "a"}, v, {{1}, {2}, {3}}, {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Warning: Duplicate IDs detected. Skipping duplicate IDs."));
  const std::vector<GetResultItem> a = index->Get({"a"}, {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].vector, Row(v, 2));
  EXPECT_EQ(a[0].contents, std::vector<uint8_t>{3});
  EXPECT_EQ(a[0].metadata, "{\"n\":3}");
  EXPECT_EQ(index->get_num_vectors(), 2u);  // one list entry per distinct id
  EXPECT_THAT(index->ListIDs(), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(telemetry_.Count("upsert"), 3);  // rows received
}

TEST_F(IndexTest, DeleteAndReUpsertLeaveNoPhantomOrDuplicate) {
  auto client = MakeClient();
  auto index = Create(*client, UniqueName("del"), IndexIVFFlat(4));
  index->Upsert({"a", "b"}, Vectors(2, 4), {}, {});
  // An id that was never stored is ignored without error, but it still counts toward the delete
  // telemetry of 2.
  index->Delete({"a", "never-stored"});
  EXPECT_EQ(telemetry_.Count("delete"), 2);
  EXPECT_TRUE(index->Get({"a"}, {}).empty());
  EXPECT_THAT(index->ListIDs(), UnorderedElementsAre("b"));
  EXPECT_EQ(index->get_num_vectors(), 2u);  // counters never go down

  const Array2D<float> fresh = Vectors(1, 4, 100.0f);
  // The replacement uses different values, so Get can only match if the new row took the place of
  // the deleted one.
  index->Upsert({"a"}, fresh, {}, {});
  EXPECT_THAT(index->ListIDs(), UnorderedElementsAre("a", "b"));
  const std::vector<GetResultItem> a = index->Get({"a"}, {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].vector, Row(fresh, 0));

  // Stored again under the same id: still one item.
  index->Upsert({"b"}, Vectors(1, 4, 50.0f), {}, {});
  EXPECT_THAT(index->ListIDs(), UnorderedElementsAre("a", "b"));

  // Deleting both leaves no ids, even though get_num_vectors stays at its high-water count.
  index->Delete({"a", "b"});
  EXPECT_TRUE(index->ListIDs().empty());
}

// ---- Get per index type, under hand-made trained quantizers ----------------

TEST_F(IndexTest, GetTurnsStoredPayloadsBackIntoVectorsPerType) {
  auto client = MakeClient();
  const size_t d = 4;
  // Values inside the SQ ranges of the hand-made quantizer (min 1 - i).
  const Array2D<float> v = Vectors(3, d, 2.0f);

  {
    SCOPED_TRACE("IVFFLAT");
    // A hand-trained state with 2 lists. Flat payloads are raw floats, so Get must return the
    // upserted rows exactly.
    auto index = TrainedByHand(*client, UniqueName("flat"), IndexIVFFlat(d), 2);
    ASSERT_TRUE(index->is_trained());
    index->Upsert({"a", "b", "c"}, v, {}, {});
    const auto items = index->Get({"a", "b", "c"}, {ItemFields::VECTOR});
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i].vector, Row(v, i));
  }
  for (size_t bits : {8u, 16u}) {
    SCOPED_TRACE("IVFSQ " + std::to_string(bits));
    auto index = TrainedByHand(*client, UniqueName("sq"), IndexIVFSQ(d, bits), 2);
    index->Upsert({"a", "b", "c"}, v, {}, {});
    const auto items = index->Get({"a", "b", "c"}, {});
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(items[i].vector.size(), d);
      for (size_t j = 0; j < d; ++j) {
        // The tolerance is half the per-column scale plus a small margin. Column 0 has scale 0.5
        // and tolerance about 0.25, while column 3 has scale 0.875 and tolerance about 0.4376.
        const float scale = 0.5f + static_cast<float>(j) / 8.0f;
        EXPECT_NEAR(items[i].vector[j], v.row(i)[j], scale / 2 + 1e-4f) << i << "," << j;
      }
    }
  }
  {
    // 8-bit codes of an odd dimension: rows that are no whole number of
    // floats still come back as vectors.
    SCOPED_TRACE("IVFSQ 8 bits, dimension 6");
    // With 6 columns at 8 bits each row is 6 bytes, which is not a multiple of the 4-byte float
    // size.
    auto index = TrainedByHand(*client, UniqueName("sq6"), IndexIVFSQ(6, 8), 2);
    const Array2D<float> v6 = Vectors(2, 6, 2.0f);
    index->Upsert({"a", "b"}, v6, {}, {});
    const auto items = index->Get({"b"}, {ItemFields::VECTOR});
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].vector.size(), 6u);
    EXPECT_NEAR(items[0].vector[5], v6.row(1)[5], 0.6f);
  }
  {
    SCOPED_TRACE("IVFPQ");
    // Dimension 4 is split into 2 subvectors of 2 values each, with 2-bit codes.
    auto index = TrainedByHand(*client, UniqueName("pq"), IndexIVFPQ(d, 2, 2), 2);
    index->Upsert({"a"}, Vectors(1, d, 2.0f), {}, {});
    const auto items = index->Get({"a"}, {});
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].vector.size(), d);
    // Each half is one codeword of its codebook (values base + 100 + s + ...).
    for (size_t s = 0; s < 2; ++s) {
      const float first = items[0].vector[2 * s];
      EXPECT_GE(first, 101.0f + static_cast<float>(s));
      EXPECT_LT(first, 103.0f + static_cast<float>(s));
      // Inside one codeword the second value sits exactly 1/1024 above the first, while the first
      // lies in [101 + s, 103 + s).
      EXPECT_FLOAT_EQ(items[0].vector[2 * s + 1] - first, 1.0f / 1024.0f);
    }
  }
  {
    SCOPED_TRACE("IVF");
    // IVF stores a payload of 0 bytes, so Get has no vector to rebuild but still returns the
    // contents.
    auto index = TrainedByHand(*client, UniqueName("ivf"), IndexIVF(d), 2);
    index->Upsert({"a"}, Vectors(1, d), {{9}}, {});
    const auto items = index->Get({"a"}, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].vector.empty());
    EXPECT_EQ(items[0].contents, std::vector<uint8_t>{9});
  }
}

// ---- Quantizer synchronisation -----------------------------------------------

TEST_F(IndexTest, AnOpenIndexAdoptsATrainingStoredMeanwhile) {
  auto client = MakeClient();
  const std::string name = UniqueName("adopt");
  auto index = Create(*client, name, IndexIVFSQ(4, 8));
  index->Upsert({"a"}, Vectors(1, 4, 2.0f), {}, {});  // caches the untrained state
  EXPECT_FALSE(index->is_trained());
  {
    EngineHandle handle = OpenEngine(name, TestKey(1));
    // A 4-list training is written behind the open object, which keeps its own cached untrained
    // state.
    handle.engine->StoreIndexConfig(TrainedStateBytes(name, IndexIVFSQ(4, 8), 4, 1));
  }
  // This object's own untrained entry still matches its stamp; a training
  // by another process reaches it once that entry is gone.
  internal::EncryptedQuantizerCache::Instance().Remove(index->cache_key());
  // After the cache entry is removed, this upsert misses the cache and reads the stored state, so
  // the object reports trained with 4 lists.
  index->Upsert({"b"}, Vectors(1, 4, 3.0f), {}, {});
  EXPECT_TRUE(index->is_trained());
  EXPECT_EQ(index->config()->n_lists(), 4u);
  const auto b = index->Get({"b"}, {});
  ASSERT_EQ(b.size(), 1u);
  // 8-bit SQ rebuilds the value 3.0 to within 0.5.
  EXPECT_NEAR(b[0].vector[0], 3.0f, 0.5f);

  // A second object on the same stored index sees the training too: its
  // stamp differs from the cached one, so it rereads the stored state.
  auto other = client->LoadIndex(name, TestKey(1), nullptr);
  EXPECT_TRUE(other->is_trained());
  EXPECT_EQ(other->Get({"b"}, {}).size(), 1u);
}

TEST_F(IndexTest, StaleObjectRereadsWhenTheCachedStampDiffers) {
  auto client = MakeClient();
  const std::string name = UniqueName("stale");
  auto stale = Create(*client, name, IndexIVFFlat(4));
  stale->Upsert({"a"}, Vectors(1, 4), {}, {});
  // Another object of this process publishes a trained state.
  {
    EngineHandle handle = OpenEngine(name, TestKey(1));
    // A 2-list trained state is stored while the stale object still holds its untrained entry.
    handle.engine->StoreIndexConfig(TrainedStateBytes(name, IndexIVFFlat(4), 2, 1));
  }
  auto fresh = client->LoadIndex(name, TestKey(1), nullptr);  // puts the trained set
  EXPECT_TRUE(fresh->is_trained());
  // The stale object's untrained stamp no longer matches the entry: it
  // rereads the stored state instead of running with a set of another state.
  stale->Upsert({"b"}, Vectors(1, 4, 9.0f), {}, {});
  EXPECT_TRUE(stale->is_trained());
  // The stale object now reports the 2 lists of the stored state.
  EXPECT_EQ(stale->config()->n_lists(), 2u);
}

TEST_F(IndexTest, SameNameElsewhereOrUnderAnotherKeySharesNothing) {
  auto client = MakeClient();
  const std::string name = UniqueName("shared");
  // Trained with 2 lists and 16-bit SQ, on the default in-memory stores.
  auto trained = TrainedByHand(*client, name, IndexIVFSQ(4, 16), 2);
  trained->Upsert({"a"}, Vectors(1, 4, 2.0f), {}, {});

  // Same name in a RocksDB folder, other key: an untrained index of its own.
  const std::string folder = FreshFolder("shared");
  // All three stores share one RocksDB folder, so the same name lives in a different location from
  // the trained index.
  auto rocks_client = MakeClient(RocksDB(folder), RocksDB(folder), RocksDB(folder));
  auto rocks = rocks_client->CreateIndex(name, TestKey(9), IndexIVFSQ(4, 16), std::nullopt,
                                         nullptr);
  const Array2D<float> raw = Vectors(1, 4, 7.0f);
  rocks->Upsert({"a"}, raw, {}, {});
  EXPECT_FALSE(rocks->is_trained());
  const auto items = rocks->Get({"a"}, {});
  ASSERT_EQ(items.size(), 1u);
  // The untrained RocksDB index returns the upserted values exactly, with no quantization from the
  // trained index of the same name.
  EXPECT_EQ(items[0].vector, Row(raw, 0));
  // Different location and different key give different cache keys, so neither index can pick up
  // the other's quantizers.
  EXPECT_NE(rocks->cache_key(), trained->cache_key());

  // The trained one is still served its own set.
  const auto mine = trained->Get({"a"}, {});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NEAR(mine[0].vector[0], 2.0f, 0.5f);
}

TEST_F(IndexTest, APlainMemoryIndexNeverRunsOnZeros) {
  auto client = MakeClient(PlainMemory(), PlainMemory(), PlainMemory());
  const std::string name = UniqueName("plain");
  auto index = Create(*client, name, IndexIVFSQ(4, 8));
  // No stored state to reread here: install a trained state by hand.
  index->DeserializeIndexState(TrainedStateBytes(name, IndexIVFSQ(4, 8), 2, 1));
  index->SyncEngineShape();
  index->CacheQuantizers();
  index->EndQuantizerUse();
  index->Upsert({"a"}, Vectors(1, 4, 2.0f), {}, {});
  const auto served = index->Get({"a"}, {});
  ASSERT_EQ(served.size(), 1u);
  EXPECT_NEAR(served[0].vector[0], 2.0f, 0.5f);
  // The entry was the only copy; once gone, operations fail instead of
  // using the wiped set.
  internal::EncryptedQuantizerCache::Instance().Remove(index->cache_key());
  // Both the vector read and the upsert need quantizers, and with the only cached copy gone both
  // throw runtime_error.
  EXPECT_THROW(index->Get({"a"}, {}), std::runtime_error);
  EXPECT_THROW(index->Upsert({"b"}, Vectors(1, 4), {}, {}), std::runtime_error);
  // Fields that need no quantizers are still served.
  EXPECT_EQ(index->Get({"a"}, {ItemFields::METADATA}).size(), 1u);

  // Two plain-memory clients never share entries, even for the same name.
  auto other_client = MakeClient(PlainMemory(), PlainMemory(), PlainMemory());
  // Each plain-memory client has its own cache location, so entries for the same name never mix.
  EXPECT_NE(other_client->quantizer_cache_location(), client->quantizer_cache_location());
}

TEST_F(IndexTest, AMissWhoseStoredStateIsUnreadableFails) {
  auto client = MakeClient();
  const std::string name = UniqueName("broken");
  auto index = Create(*client, name, IndexIVFFlat(4));
  index->Upsert({"a"}, Vectors(1, 4), {}, {});
  {
    EngineHandle handle = OpenEngine(name, TestKey(1));
    // A buffer that is not a readable state.
    handle.engine->StoreIndexConfig(std::vector<uint8_t>(40, 0x5a));
  }
  // Removing the entry forces the next upsert to read the unreadable stored bytes.
  internal::EncryptedQuantizerCache::Instance().Remove(index->cache_key());
  try {
    index->Upsert({"b"}, Vectors(1, 4), {}, {});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The failure is an invalid_argument carrying the deserialize message.
    EXPECT_STREQ(e.what(), "Could not deserialize index config: buffer is invalid");
  }
  // The failed upsert stored nothing for "b", even for fields that need no quantizers.
  EXPECT_TRUE(index->Get({"b"}, {ItemFields::METADATA, ItemFields::CONTENTS}).empty());
  // The count stays at 1, from the row stored before the corruption.
  EXPECT_EQ(index->get_num_vectors(), 1u);
}

// ---- LoadIndex, DeleteIndex, guards -------------------------------------------

TEST_F(IndexTest, LoadIndexOfABrokenStateReportsOnceAndPrintsTwice) {
  auto client = MakeClient();
  const std::string name = UniqueName("nested");
  Create(*client, name, IndexIVFFlat(4)).reset();
  {
    EngineHandle handle = OpenEngine(name, TestKey(1));
    // A buffer too short to be a state.
    handle.engine->StoreIndexConfig(std::vector<uint8_t>{1, 2, 3});
  }
  // Earlier telemetry is cleared, so only errors from this load are counted.
  telemetry_.Reset();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(client->LoadIndex(name, TestKey(1), nullptr), std::invalid_argument);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string what = "Could not deserialize index config: buffer is invalid";
  const size_t inner = err.find("[ERROR] Exception in EncryptedIndex: " + what);
  const size_t outer = err.find("[ERROR] Exception in LoadIndex: " + what);
  ASSERT_NE(inner, std::string::npos) << err;
  ASSERT_NE(outer, std::string::npos) << err;
  // The inner EncryptedIndex guard prints before the outer LoadIndex guard. Both lines appear, yet
  // telemetry gets exactly one error report, the inner one.
  EXPECT_LT(inner, outer);
  const std::vector<std::string> errors = telemetry_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Exception in EncryptedIndex"));
  EXPECT_EQ(internal::t_api_call_depth, 0);
  // The thread-local guard depth and the reported flag are back at rest after the failure, so the
  // next failing call reports again.
  EXPECT_FALSE(internal::t_api_error_reported);

  // A wrong key and a missing index fail the same way.
  EXPECT_ANY_THROW(client->LoadIndex(name, TestKey(2), nullptr));
  EXPECT_ANY_THROW(client->LoadIndex(UniqueName("missing"), TestKey(1), nullptr));
}

TEST_F(IndexTest, AKeystoreThatCannotBeMadeFailsTheClientUnguarded) {
  ::testing::internal::CaptureStderr();
  // A config location of NONE makes the constructor throw invalid_argument. No guard line is
  // printed and no telemetry error is recorded.
  EXPECT_THROW(MakeClient(ThreadSafeMemory(), DBConfig(Location::NONE, std::nullopt, std::nullopt)),
               std::invalid_argument);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::Not(HasSubstr("[ERROR] Exception in Client")));
  EXPECT_TRUE(telemetry_.Errors().empty());
}

TEST_F(IndexTest, LoadIndexRefusesPlainMemoryAndEmptyNames) {
  // Only the items store is plain memory, which is enough for LoadIndex to be refused.
  auto client = MakeClient(ThreadSafeMemory(), ThreadSafeMemory(), PlainMemory());
  try {
    client->LoadIndex("x", TestKey(1), nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Memory location is not supported for loading an existing index.");
  }
  auto ok = MakeClient();
  // An empty name is refused even with loadable stores.
  EXPECT_THROW(ok->LoadIndex("", TestKey(1), nullptr), std::invalid_argument);
}

TEST_F(IndexTest, OperationsAfterDeleteIndexFailAsNotConnected) {
  auto client = MakeClient();
  const std::string name = UniqueName("gone");
  auto index = Create(*client, name, IndexIVFFlat(4));
  index->Upsert({"a"}, Vectors(1, 4), {}, {});
  index->DeleteIndex();
  EXPECT_EQ(telemetry_.Count("delete_index"), 1);
  // After DeleteIndex the object reports untrained, an empty name and a null config instead of
  // throwing.
  EXPECT_FALSE(index->is_trained());
  EXPECT_EQ(index->index_name(), "");
  EXPECT_EQ(index->config(), nullptr);

  // Each operation must throw runtime_error carrying exactly kNotConnectedMessage.
  auto expect_runtime = [](const std::function<void()>& op) {
    try {
      op();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kNotConnectedMessage);
    }
  };
  expect_runtime([&] { index->Get({"a"}, {}); });
  expect_runtime([&] { index->Delete({"a"}); });
  expect_runtime([&] { index->ListIDs(); });
  expect_runtime([&] { index->get_num_vectors(); });
  expect_runtime([&] { index->DeleteIndex(); });
  try {
    // Upsert is checked separately because it fails as a logic_error with the same message.
    index->Upsert({"a"}, Vectors(1, 4), {}, {});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), kNotConnectedMessage);
  }
  // The second, failing DeleteIndex is still counted, which brings the total to 2.
  EXPECT_EQ(telemetry_.Count("delete_index"), 2);

  EXPECT_THAT(client->ListIndexes(), ::testing::Not(::testing::Contains(name)));
  // The deleted index can no longer be listed or loaded.
  EXPECT_ANY_THROW(client->LoadIndex(name, TestKey(1), nullptr));
  // The name is free again, and the new index starts empty.
  auto again = Create(*client, name, IndexIVFFlat(4));
  EXPECT_EQ(again->get_num_vectors(), 0u);
  EXPECT_TRUE(again->Get({"a"}, {}).empty());
}

TEST_F(IndexTest, ListIndexesReadsTheConfigLocation) {
  const std::string folder = FreshFolder("listing");
  const std::string name = UniqueName("listed");
  {
    // Items in memory, states in RocksDB.
    auto client = MakeClient(ThreadSafeMemory(), RocksDB(folder), ThreadSafeMemory());
    // The new index is listed by the client whose config store is the RocksDB folder. A fresh
    // all-memory client does not see it.
    Create(*client, name, IndexIVFFlat(4)).reset();
    EXPECT_THAT(client->ListIndexes(), ::testing::Contains(name));
    EXPECT_THAT(MakeClient()->ListIndexes(), ::testing::Not(::testing::Contains(name)));
  }
  // Items in RocksDB, states in memory.
  const std::string folder2 = FreshFolder("listing2");
  const std::string name2 = UniqueName("listed");
  auto client = MakeClient(RocksDB(folder2), ThreadSafeMemory(), RocksDB(folder2));
  Create(*client, name2, IndexIVFFlat(4)).reset();
  EXPECT_THAT(client->ListIndexes(), ::testing::Contains(name2));
  // The first name lives in the first folder, so this client, whose config store is memory, does
  // not list it.
  EXPECT_THAT(client->ListIndexes(), ::testing::Not(::testing::Contains(name)));
  // At least the four listing calls made after the creates (two in each block) were counted.
  EXPECT_GE(telemetry_.Count("list_indexes"), 4);
}

TEST_F(IndexTest, ConcurrentCallsOnOneIndexAreSerialised) {
  auto client = MakeClient();
  auto index = Create(*client, UniqueName("conc"), IndexIVFFlat(4));
  constexpr int kThreads = 4;
  constexpr int kBatches = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        // Ids t * 1000 + b are distinct across threads because b stays below 10.
        std::string id = std::to_string(t * 1000 + b);
        // The value t * 100 + b is distinct for every thread and batch, so reading it back shows
        // each Get saw its own thread's upsert.
        index->Upsert({id}, Vectors(1, 4, static_cast<float>(t * 100 + b)), {}, {});
        const auto got = index->Get({id}, {});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].vector[0], static_cast<float>(t * 100 + b));
        if (b % 3 == 0) index->ListIDs();
        // These upserts never train the index, so it stays untrained while the threads run.
        EXPECT_FALSE(index->is_trained());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 10 batches gives 40 distinct ids and 40 stored vectors, so no upsert was lost
  // or doubled.
  EXPECT_EQ(index->ListIDs().size(), static_cast<size_t>(kThreads * kBatches));
  EXPECT_EQ(index->get_num_vectors(), static_cast<size_t>(kThreads * kBatches));
}

}  // namespace
}  // namespace nivora::testing
