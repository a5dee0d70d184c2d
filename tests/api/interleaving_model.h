// The model of acknowledged writes that the interleaving test judges every
// run by: the items of the test index and each writer's version of them,
// and the states the index may be in after operations whose outcomes are
// known (returned, raised) or not (the process died).
#ifndef NIVORA_TESTS_API_INTERLEAVING_MODEL_H_
#define NIVORA_TESTS_API_INTERLEAVING_MODEL_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nivora_test::interleavings {

inline constexpr size_t kDim = 2;
inline constexpr char kAbsent[] = "absent";

// Items stored before the run ("old" versions), ids new to the index, the
// ids a delete names, and the id a late writer adds to check that its
// write is found.
inline const std::vector<std::string> kStoredIds = {"a", "b", "c", "d"};
inline const std::vector<std::string> kNewIds = {"n0", "n1", "n2", "n3"};
inline const std::vector<std::string> kDeletedIds = {"c", "d", "n0", "n1"};
inline const std::string kProbeId = "p";

inline std::vector<std::string> AllIds() {
  std::vector<std::string> ids = kStoredIds;
  ids.insert(ids.end(), kNewIds.begin(), kNewIds.end());
  ids.push_back(kProbeId);
  return ids;
}

// What one write of an item stores.
struct Version {
  std::vector<float> vector;
  std::string metadata;
  std::vector<uint8_t> contents;
};

// Writer `by` ("old", "A", "B", "C" or "probe") of item `id`. The writers'
// vectors lie near the origin, where the queries look, the old ones farther
// out but one (interleaving_model.cc); A and C store contents, B none;
// metadata "g" is 0 for half the items.
Version VersionOf(const std::string& id, const std::string& by);
// Filler i, of a large index (enough items to train): far from the
// origin, no contents; each vector its own, a unit from the next filler's.
// No metadata, but in labelled indexes: FillerMetadata, of no field the
// test items have ("h" is 0 for half the fillers).
std::string FillerId(size_t i);
std::vector<float> FillerVector(size_t i);
std::string FillerMetadata(size_t i);

// Where the index may be after a run.
enum class Fate {
  kLive,   // the index of the run, under its key
  kGone,   // deleted
  kFresh,  // deleted and created anew under the name (fresh_key), empty
};

struct State {
  Fate fate = Fate::kLive;
  int fresh_key = 0;
  // A write or deletion died or failed part-way: records that no location
  // record names, lists of an unfinished training, a deletion's rest.
  bool leftovers = false;
  // A training committed after every write: its lists hold no tokens
  // beyond the items' and no removal markers.
  bool trained_last = false;
  // Per item id, the versions ("absent" among them) it may be.
  std::map<std::string, std::set<std::string>> items;
};

// What an operation does to the index when it takes effect.
struct Effect {
  // kWriteLoaded: a write through an index object loaded by the operation
  // under `key`, of whichever index holds the name under it then.
  enum class Kind { kNone, kWrite, kTrain, kDeleteIndex, kCreate, kWriteLoaded };
  Kind kind = Kind::kNone;
  // kWrite, kWriteLoaded, and kCreate of a creation that writes: id ->
  // version name or
  // "absent"
  std::map<std::string, std::string> writes;
  int key = 1;                                // kCreate, kWriteLoaded: which key
};

// What is known of whether it did: it returned (taken effect, whole), it
// raised (nothing of it stands), or its process died (each item either).
enum class Outcome { kApplied, kNotApplied, kInDoubt };

// The states admissible after an operation. A state an acknowledged write
// cannot have met (its index gone) is no state at all. States of the same
// fate are merged item by item.
using Model = std::vector<State>;
Model Apply(const Model& before, const Effect& effect, Outcome outcome);
// Either of two models.
Model Union(const Model& a, const Model& b);
std::string Describe(const Model& model);

// Per item the versions it may be in any live state of the model (what a
// reader during those states may see), and whether the fillers may be
// live, or must be.
struct Allowed {
  std::map<std::string, std::set<std::string>> items;
  bool fillers_may_live = false;
  bool fillers_must_live = false;
  bool any_live = false;
  bool all_live = false;
};
Allowed LiveView(const Model& model, int key = 1);

}  // namespace nivora_test::interleavings

#endif  // NIVORA_TESTS_API_INTERLEAVING_MODEL_H_
