// Two clients writing the same items at once: client B's whole upsert or
// delete runs at every store call of client A's upsert or delete in turn.
// Both calls succeed, and every item is afterwards wholly one of the two
// writes (absent after a delete), alike to get, list_ids and queries, with
// one token, in the list of that write. Also when both writes draw the
// same random bits for their version keys (one in 2^32 pairs): each claims
// its key before storing under it, so neither touches the other's records.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/test_points.h"

#include "item_versions.h"
#include "planned_call_store.h"

namespace nivora_test {
namespace {

constexpr size_t kWidth = 4;
constexpr uint32_t kLists = 3;

// Items a and b are stored in list 0 (a with contents, b without); c is
// not stored. Writer A puts its version into list 1 with contents, writer
// B its own into list 2 without.
Version Written(const std::string& id, const std::string& by) {
  const size_t seed = (id[0] - 'a') * 10 + (by == "old" ? 1 : by == "A" ? 2 : 3);
  const uint32_t list = by == "old" ? 0 : by == "A" ? 1 : 2;
  std::vector<uint8_t> contents;
  if (by == "A" || (by == "old" && id == "a")) contents = Bytes(by + " contents of " + id);
  return {ExpectedPayload(seed, kWidth), "{\"by\":\"" + by + "\"}", contents, list};
}

NamedVersions VersionsOf(const std::string& id) {
  return {{"old", Written(id, "old")}, {"A", Written(id, "A")}, {"B", Written(id, "B")}};
}

enum class Op { kUpsert, kDelete };

struct Overlap {
  Op a;
  Op b;
  bool same_bits = false;  // every write draws the same version bits
  bool fail = false;       // A's call fails right after B's write
};

const std::vector<std::string> kIds = {"a", "b", "c"};

// `by`'s write of every item: its version, or the delete.
void WriteAs(Client& client, Op op, const std::string& by) {
  if (op == Op::kDelete) {
    client.RemoveItems(kIds);
    return;
  }
  std::vector<Version> versions;
  for (const std::string& id : kIds) versions.push_back(Written(id, by));
  ItemBatch batch = BatchOf(kIds, versions, by == "A");
  client.AddItems(batch, CentroidsOf(versions));
}

class OverlappingWritesTest : public EngineTest, public ::testing::WithParamInterface<Overlap> {};

TEST_P(OverlappingWritesTest, EveryItemIsWhollyOneWriteWhereverTheOtherComesIn) {
  const Overlap overlap = GetParam();
  const std::string a_leaves = overlap.a == Op::kDelete ? "absent" : "A";
  const std::string b_leaves = overlap.b == Op::kDelete ? "absent" : "B";
  std::set<std::string> outcomes;  // of item a, over the whole table
  size_t raised = 0, runs = 0;
  std::optional<SameVersionBits> fixed;
  if (overlap.same_bits) fixed.emplace();
  for (size_t at = 0;; ++at) {
    SCOPED_TRACE("B writes before call " + std::to_string(at) + " of A");
    name_ = UniqueIndexName();  // a fresh index in the process-wide stores
    Create(kLists, kWidth);
    {
      auto writer = Open();
      const std::vector<Version> old = {Written("a", "old"), Written("b", "old")};
      ItemBatch batch = BatchOf({"a", "b"}, old, true);
      writer->AddItems(batch, CentroidsOf(old));
    }

    CallPlan plan;
    PlannedStores planned(stores_, plan);
    ExistingIndexConfig config = OpenConfig(planned.stores(), name_, key_);
    Client a(config, logger_);
    plan.calls = 0;
    plan.at = at;
    plan.action = [&] {
      WriteAs(*Open(), overlap.b, "B");
      if (overlap.fail) throw std::runtime_error("planned failure");
    };
    bool a_raised = false;
    try {
      WriteAs(a, overlap.a, "A");
    } catch (const std::runtime_error&) {
      a_raised = true;
    }
    if (!plan.fired) break;  // B has come in at every call of A
    EXPECT_TRUE(overlap.fail || !a_raised);
    raised += a_raised;
    ++runs;

    for (const std::string& id : kIds) {
      SCOPED_TRACE("item " + id);
      const Sighting seen = Look(*Open(), id, Hash(id), VersionsOf(id));
      if (id == "a") outcomes.insert(seen.got);
      EXPECT_TRUE(seen.got == a_leaves || seen.got == b_leaves) << seen.got;
      // A call that raised left nothing of its own standing.
      if (a_raised && overlap.a == Op::kUpsert) {
        EXPECT_NE(seen.got, "A");
      }
      ExpectWhole(seen, seen.got, VersionsOf(id), /*leftovers=*/overlap.fail);
    }
  }
  // B came in both before A made the items current and after.
  if (!overlap.fail) {
    EXPECT_EQ(outcomes, (std::set<std::string>{a_leaves, b_leaves}));
  } else {
    EXPECT_GT(raised, runs / 2) << "of " << runs << " runs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OverlappingWritesTest,
    ::testing::Values(Overlap{Op::kUpsert, Op::kUpsert}, Overlap{Op::kUpsert, Op::kDelete},
                      Overlap{Op::kDelete, Op::kUpsert},
                      Overlap{Op::kUpsert, Op::kUpsert, /*same_bits=*/true},
                      Overlap{Op::kUpsert, Op::kUpsert, /*same_bits=*/false, /*fail=*/true},
                      Overlap{Op::kUpsert, Op::kUpsert, /*same_bits=*/true, /*fail=*/true},
                      Overlap{Op::kUpsert, Op::kDelete, /*same_bits=*/true, /*fail=*/true}),
    [](const ::testing::TestParamInfo<Overlap>& info) {
      const auto name = [](Op op) { return op == Op::kUpsert ? std::string("Upsert") : "Delete"; };
      return name(info.param.a) + "_Meets" + name(info.param.b) +
             (info.param.same_bits ? "_SameVersionBits" : "") +
             (info.param.fail ? "_ThenFails" : "");
    });

}  // namespace
}  // namespace nivora_test
