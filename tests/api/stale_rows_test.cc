// Queries beside other clients' writes, interleaved step by step: a second
// index object of the same stored index runs on keystores that hand the
// other client's whole operation in at one chosen store call. A query meets
// the tokens of a write whose location records have not moved yet (versions
// not current), and a writer that replaces an item between the reads of one
// query's result.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interleaving_store.h"
#include "query_test_support.h"

namespace nivora::testing {
namespace {

using nivora_encrypted_index::BackingStoreType;
using nivora_encrypted_index::internal::backing_store::Keystore;

constexpr size_t kDim = 16;
constexpr size_t kLists = 16;

// A second index object of a stored index, on the process-wide in-memory
// stores behind InterleavingStores.
using InterleavedIndex = WrappedIndex<InterleavingStore>;

class StaleRowsTest : public IndexApiTest {
 protected:
  std::unique_ptr<InterleavedIndex> OpenInterleaved(const EncryptedIndex& index) {
    return OpenWrapped<InterleavingStore>(index);
  }

  // An index of `type` holding data: trained by hand on it with kLists
  // lists, or untrained.
  std::unique_ptr<EncryptedIndex> Filled(const IndexConfig& type, const ClusteredData& data,
                                         bool trained) {
    std::unique_ptr<EncryptedIndex> index = Create(type);
    if (trained) TrainByHand(*index, data, kLists);
    UpsertAll(*index, data);
    return index;
  }
};

// `count` new ids "<stem>-j" whose vectors sit around `point` at distances
// 0.05 (j + 1), the first hundred nearer to it than any stored item but the
// one at it, with metadata {"cat": 1}.
struct NewItems {
  std::vector<std::string> ids;
  Array2D<float> vectors;
  std::vector<std::string> metadata;

  NewItems(const std::string& stem, size_t count, const float* point) {
    std::vector<float> values;
    for (size_t j = 0; j < count; ++j) {
      ids.push_back(stem + "-" + std::to_string(j));
      metadata.push_back("{\"cat\": 1}");
      for (size_t d = 0; d < kDim; ++d) {
        values.push_back(point[d] + (d == j % kDim ? 0.05f * static_cast<float>(j + 1) : 0.0f));
      }
    }
    vectors = Array2D<float>(values, kDim);
  }
};

bool CatIsOne(const std::string& metadata) {
  return !metadata.empty() && nlohmann::json::parse(metadata).value("cat", -1) == 1;
}

struct TypeCase {
  const char* name;
  std::unique_ptr<IndexConfig> (*make)();
  bool trained;
};

const std::vector<TypeCase>& TypeCases() {
  static const std::vector<TypeCase> cases = {
      {"untrained IVFFLAT", [] { return std::unique_ptr<IndexConfig>(new IndexIVFFlat(kDim)); },
       false},
      {"untrained IVFSQ8", [] { return std::unique_ptr<IndexConfig>(new IndexIVFSQ(kDim, 8)); },
       false},
      {"IVF", [] { return std::unique_ptr<IndexConfig>(new IndexIVF(kDim)); }, true},
      {"IVFPQ", [] { return std::unique_ptr<IndexConfig>(new IndexIVFPQ(kDim, 8, 8)); }, true},
      {"IVFFLAT", [] { return std::unique_ptr<IndexConfig>(new IndexIVFFlat(kDim)); }, true},
      {"IVFSQ8", [] { return std::unique_ptr<IndexConfig>(new IndexIVFSQ(kDim, 8)); }, true},
  };
  return cases;
}

// Another client's upsert of 300 new items around a stored item's vector
// is held between its tokens and its location records: the query meets
// 300 rows of versions that are not current, nearer than every live item.
// It still answers top_k live items (all of which match), on every index
// type and every path: fixed n_probes with and without a post-filter, and
// the filtered widening; with fixed n_probes at the distances it answered
// before the write.
TEST_F(StaleRowsTest, QueryReturnsTopKLiveItemsBesideAnUpsertNotYetCurrent) {
  const ClusteredData data(2000, kDim, kLists, 91);
  const size_t at = 1;  // item 1 carries {"cat": 1}
  const Array2D<float> query = data.Rows(at, at + 1);
  struct PathCase {
    const char* name;
    std::string filters;
    uint64_t n_probes;  // 0: automatic (with a filter: the widening)
    uint64_t top_k;
  };
  const std::vector<PathCase> paths = {
      {"unfiltered", "", kLists, 10},
      {"unfiltered, deep", "", kLists, 100},
      {"post-filtered", "{\"cat\": 1}", kLists, 10},
      {"widening", "{\"cat\": 1}", 0, 10},
  };
  for (const TypeCase& type : TypeCases()) {
    SCOPED_TRACE(type.name);
    std::unique_ptr<EncryptedIndex> reader = Filled(*type.make(), data, type.trained);
    std::unique_ptr<InterleavedIndex> writer = OpenInterleaved(*reader);
    for (size_t p = 0; p < paths.size(); ++p) {
      const PathCase& path = paths[p];
      SCOPED_TRACE(path.name);
      QueryParams params = Params(path.top_k, path.filters, type.trained ? path.n_probes : 0);
      params.include = {ItemFields::METADATA};
      const QueryResult before = reader->Query(query, params);
      ASSERT_EQ(before.ids[0].size(), path.top_k);

      const NewItems fresh(std::string("fresh") + std::to_string(p), 300, data.row(at));
      QueryResult beside;
      writer->store(BackingStoreType::INDEX).BeforeItemSet([&] {
        beside = reader->Query(query, params);
      });
      writer->index->Upsert(fresh.ids, fresh.vectors, {}, fresh.metadata);
      ASSERT_TRUE(writer->store(BackingStoreType::INDEX).fired());

      ASSERT_EQ(beside.num_queries, 1u);
      EXPECT_EQ(beside.ids[0].size(), path.top_k);
      EXPECT_EQ(beside.num_results[0], path.top_k);
      ASSERT_EQ(beside.metadata[0].size(), beside.ids[0].size());
      const std::set<std::string> unfinished(fresh.ids.begin(), fresh.ids.end());
      for (size_t j = 0; j < beside.ids[0].size(); ++j) {
        EXPECT_EQ(unfinished.count(beside.ids[0][j]), 0u) << beside.ids[0][j];
        if (!path.filters.empty()) {
          EXPECT_TRUE(CatIsOne(beside.metadata[0][j]));
        }
      }
      EXPECT_FALSE(HasDuplicates(beside.ids[0]));
      EXPECT_TRUE(std::is_sorted(beside.distances[0].begin(), beside.distances[0].end()));
      // The same distances as before (items of equal codes, or of one
      // list under IVF, may trade places).
      if (path.n_probes != 0 && beside.distances[0].size() == path.top_k) {
        for (size_t j = 0; j < path.top_k; ++j) {
          EXPECT_NEAR(beside.distances[0][j], before.distances[0][j],
                      1e-3f * std::max(1.0f, before.distances[0][j]));
        }
      }
    }
  }
}

// A writer replaces the nearest item (new metadata) and removes its earlier
// version between the reads of one query's result: every result is read
// whole from one version, its id with that version's metadata, and the
// query still answers top_k items. Unfiltered, the metadata is read for the
// winners; a filtered query of an IVF index reads it for them as well (its
// ranker carries none), after the filter's own reads of every row.
TEST_F(StaleRowsTest, QueryResultIsReadWholeFromOneVersionWhileAWriterReplacesIt) {
  const ClusteredData data(2000, kDim, kLists, 93);
  const size_t at = 1;
  const Array2D<float> query = data.Rows(at, at + 1);
  struct Case {
    const char* name;
    std::unique_ptr<IndexConfig> (*make)();
    std::string filters;
  };
  const std::vector<Case> cases = {
      {"IVFFLAT", [] { return std::unique_ptr<IndexConfig>(new IndexIVFFlat(kDim)); }, ""},
      {"IVFSQ8", [] { return std::unique_ptr<IndexConfig>(new IndexIVFSQ(kDim, 8)); }, ""},
      {"IVF, filtered", [] { return std::unique_ptr<IndexConfig>(new IndexIVF(kDim)); },
       "{\"cat\": 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EncryptedIndex> writer = Filled(*c.make(), data, true);
    std::unique_ptr<InterleavedIndex> reader = OpenInterleaved(*writer);
    QueryParams params = Params(10, c.filters, kLists);
    params.include = {ItemFields::METADATA};
    const std::string replaced = "{\"cat\": 1, \"tag\": \"replaced\"}";
    // The first read of no more records than results: the winners'.
    reader->store(BackingStoreType::METADATA).BeforeVariableRead(params.top_k, [&] {
      writer->Upsert({data.ids[at]}, data.Rows(at, at + 1), {}, {replaced});
    });
    const QueryResult got = reader->index->Query(query, params);
    ASSERT_TRUE(reader->store(BackingStoreType::METADATA).fired());

    ASSERT_EQ(got.ids[0].size(), 10u);
    ASSERT_EQ(got.metadata[0].size(), 10u);
    for (size_t j = 0; j < got.ids[0].size(); ++j) {
      const std::string& id = got.ids[0][j];
      const std::string expected =
          id == data.ids[at] ? replaced : data.metadata[std::stoul(id.substr(5))];
      EXPECT_EQ(got.metadata[0][j], expected) << id;
    }
    EXPECT_FALSE(HasDuplicates(got.ids[0]));
  }
}

// A query of the origin on items placed on the axes: the row of `distance`
// on axis `axis`.
std::vector<float> OnAxis(size_t axis, float distance) {
  std::vector<float> row(kDim, 0.0f);
  row[axis] = distance;
  return row;
}
Array2D<float> Rows(const std::vector<std::vector<float>>& values) {
  std::vector<float> flat;
  for (const auto& row : values) flat.insert(flat.end(), row.begin(), row.end());
  return Array2D<float>(flat, kDim);
}

// Another index object's upsert (with `metadata`, or none), run on its own
// thread and held until Release: right before its location records (its
// tokens stored), or right before its tokens (its positions taken, its
// other records stored).
class HeldUpsert {
 public:
  enum class At { kLocations, kTokens };
  HeldUpsert(InterleavedIndex& writer, std::vector<std::string> ids, Array2D<float> vectors,
             At at = At::kLocations, std::vector<std::string> metadata = {}) {
    auto hold = [this] {
      held_.set_value();
      ASSERT_EQ(go_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    };
    InterleavingStore& tokens = writer.store(BackingStoreType::INDEX);
    if (at == At::kTokens) {
      tokens.BeforeRowStore(hold);
    } else {
      tokens.BeforeItemSet(hold);
    }
    upsert_ = std::async(std::launch::async, [&writer, ids, vectors, metadata] {
      writer.index->Upsert(ids, vectors, {}, metadata);
    });
    EXPECT_EQ(held_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  ~HeldUpsert() {
    if (!released_) go_on_.set_value();
    if (upsert_.valid()) upsert_.wait_for(std::chrono::seconds(60));
  }
  // Lets the upsert make its versions current, and waits until it returned.
  void Release() {
    released_ = true;
    go_on_.set_value();
    ASSERT_EQ(upsert_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

 private:
  std::promise<void> held_, go_on_;
  std::shared_future<void> go_ = go_on_.get_future().share();
  bool released_ = false;
  std::future<void> upsert_;
};

// Stored: x at distance 1 from the query, y at 3, s at 10. Another index
// object upserts x (to 2) and s (to 1.5) and is held after its tokens. The
// query (top 2) ranks old x and new s, finds new s not current and ranks
// again deeper; the upsert makes its versions current between the two
// checks of the winners. Every winner the answer keeps is judged by the
// same check: s (now at 1.5) and x (now at 2), each once.
TEST_F(StaleRowsTest, AWriteBetweenTwoChecksOfTheWinnersLeavesNoRepeatAndNoGap) {
  std::unique_ptr<EncryptedIndex> stored = Create(IndexIVFFlat(kDim));
  stored->Upsert({"x", "y", "s"}, Rows({OnAxis(0, 1.0f), OnAxis(1, 3.0f), OnAxis(2, 10.0f)}), {},
                 {});
  std::unique_ptr<InterleavedIndex> writer = OpenInterleaved(*stored);
  std::unique_ptr<InterleavedIndex> reader = OpenInterleaved(*stored);
  HeldUpsert upsert(*writer, {"x", "s"}, Rows({OnAxis(3, 2.0f), OnAxis(4, 1.5f)}));
  // Before the second check's first read: the winners' ID records.
  reader->store(BackingStoreType::ID).BeforeVariableRead(
      SIZE_MAX, [&] { upsert.Release(); }, /*skipped=*/1);
  const QueryResult got =
      reader->index->Query(Array2D<float>(std::vector<float>(kDim, 0.0f), kDim), Params(2));
  ASSERT_TRUE(reader->store(BackingStoreType::ID).fired());

  ASSERT_EQ(got.num_queries, 1u);
  EXPECT_THAT(got.ids[0], ::testing::ElementsAre("s", "x"));
  ASSERT_EQ(got.distances[0].size(), 2u);
  EXPECT_LT(got.distances[0][0], got.distances[0][1]);
}

// Stored: x at 1, y at 3. Another index object upserts x (to 2), held after
// its token. The query (top 3) checks old x, new x and y by one read of
// their location records, and the upsert makes new x current between the
// reads of the two versions' (one and the same) record: both are judged
// current. The answer holds x once.
TEST_F(StaleRowsTest, TwoVersionsOfAnItemJudgedCurrentByOneCheckGiveItOnce) {
  std::unique_ptr<EncryptedIndex> stored = Create(IndexIVFFlat(kDim));
  stored->Upsert({"x", "y"}, Rows({OnAxis(0, 1.0f), OnAxis(1, 3.0f)}), {}, {});
  std::unique_ptr<InterleavedIndex> writer = OpenInterleaved(*stored);
  std::unique_ptr<InterleavedIndex> reader = OpenInterleaved(*stored);
  HeldUpsert upsert(*writer, {"x"}, Rows({OnAxis(3, 2.0f)}));
  reader->store(BackingStoreType::INDEX).AfterFirstKeyOfRead(3, [&] { upsert.Release(); });
  const QueryResult got =
      reader->index->Query(Array2D<float>(std::vector<float>(kDim, 0.0f), kDim), Params(3));
  ASSERT_TRUE(reader->store(BackingStoreType::INDEX).fired());

  ASSERT_EQ(got.num_queries, 1u);
  EXPECT_THAT(got.ids[0], ::testing::UnorderedElementsAre("x", "y"));
}

// Another index object upserts x (to 2) and y (to 4) while the query (top
// 2) reads: after it read its candidates and before its first check of its
// winners (the rows of x and y it read are of versions replaced since), or
// after it read the counter map and before it read its tokens (the tokens
// of x and y at the positions it knows are removed, the new ones are at
// positions it does not know). With only x and y stored its candidates are
// used up; with z and w stored farther, its deeper ranking has two current
// winners, farther than x and y are now. Either way it reads its lists
// again and answers x and y at their new places.
TEST_F(StaleRowsTest, AQueryWhoseNearestRowsWereReplacedReadsItsListsAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::vector<float>> rows;
  };
  const std::vector<Case> cases = {
      {"no other items", {"x", "y"}, {OnAxis(0, 1.0f), OnAxis(1, 3.0f)}},
      {"farther items", {"x", "y", "z", "w"},
       {OnAxis(0, 1.0f), OnAxis(1, 3.0f), OnAxis(4, 5.0f), OnAxis(5, 7.0f)}},
  };
  for (const bool at_tokens : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_tokens ? ", before its tokens" : ", before its check"));
      std::unique_ptr<EncryptedIndex> stored = Create(IndexIVFFlat(kDim));
      stored->Upsert(c.ids, Rows(c.rows), {}, {});
      std::unique_ptr<InterleavedIndex> writer = OpenInterleaved(*stored);
      std::unique_ptr<InterleavedIndex> reader = OpenInterleaved(*stored);
      const auto upsert = [&] {
        writer->index->Upsert({"x", "y"}, Rows({OnAxis(2, 2.0f), OnAxis(3, 4.0f)}), {}, {});
      };
      InterleavingStore& hooked =
          reader->store(at_tokens ? BackingStoreType::INDEX : BackingStoreType::ID);
      if (at_tokens) {
        hooked.BeforeRowRead(upsert);
      } else {
        hooked.BeforeVariableRead(SIZE_MAX, upsert);
      }
      const QueryResult got =
          reader->index->Query(Array2D<float>(std::vector<float>(kDim, 0.0f), kDim), Params(2));
      ASSERT_TRUE(hooked.fired());

      ASSERT_EQ(got.num_queries, 1u);
      EXPECT_THAT(got.ids[0], ::testing::ElementsAre("x", "y"));
      EXPECT_THAT(got.distances[0], ::testing::ElementsAre(::testing::FloatNear(2.0f, 1e-3f),
                                                           ::testing::FloatNear(4.0f, 1e-3f)));
    }
  }
}

// Stored: x at 1, y at 3, both {"cat": 1}. Another index object upserts x
// (to 2): it has taken its position, and is held before it stores its
// token. The query reads the counter map and its tokens (old x's, and none
// yet at the new position); then the upsert ends whole (the new version
// current, logged, the old one's records removed) before the query reads
// old x's row (unfiltered: its VECTORS row, as it ranks; filtered: its
// METADATA record, as it filters). The query reads its lists again and
// answers x at 2, then y: not y alone.
TEST_F(StaleRowsTest, AQueryWhoseCandidatesRecordsWentBeforeItReadThemReadsItsListsAgain) {
  struct Case {
    const char* name;
    std::string filters;
    BackingStoreType read;  // where the query meets old x gone
  };
  const std::vector<Case> cases = {
      {"unfiltered", "", BackingStoreType::VECTORS},
      {"filtered", "{\"cat\": 1}", BackingStoreType::METADATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EncryptedIndex> stored = Create(IndexIVFFlat(kDim));
    stored->Upsert({"x", "y"}, Rows({OnAxis(0, 1.0f), OnAxis(1, 3.0f)}), {},
                   {"{\"cat\": 1}", "{\"cat\": 1}"});
    std::unique_ptr<InterleavedIndex> writer = OpenInterleaved(*stored);
    std::unique_ptr<InterleavedIndex> reader = OpenInterleaved(*stored);
    HeldUpsert upsert(*writer, {"x"}, Rows({OnAxis(2, 2.0f)}), HeldUpsert::At::kTokens,
                      {"{\"cat\": 1}"});
    InterleavingStore& hooked = reader->store(c.read);
    const auto release = [&] { upsert.Release(); };
    if (c.read == BackingStoreType::VECTORS) {
      hooked.BeforeRowRead(release);
    } else {
      hooked.BeforeVariableRead(SIZE_MAX, release);
    }
    const QueryResult got = reader->index->Query(
        Array2D<float>(std::vector<float>(kDim, 0.0f), kDim), Params(2, c.filters));
    ASSERT_TRUE(hooked.fired());

    ASSERT_EQ(got.num_queries, 1u);
    EXPECT_THAT(got.ids[0], ::testing::ElementsAre("x", "y"));
    EXPECT_THAT(got.distances[0], ::testing::ElementsAre(::testing::FloatNear(2.0f, 1e-3f),
                                                         ::testing::FloatNear(3.0f, 1e-3f)));
  }
}

}  // namespace
}  // namespace nivora::testing
