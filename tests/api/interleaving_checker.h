// The invariants every interleaving run must keep, judged from what
// readers see and what the stores hold. Read next to
// encrypted_index/change_log.h and client.h (ReplaceItems): each check
// names the promise it holds the engine to.
//
// Readers (get, list_ids, queries; a fresh client, a cached one):
//   whole     every item read is one whole version (vector, metadata,
//             contents of one write) that the model admits, never a mix;
//   complete  an item the model says is stored is found by get and
//             list_ids, each id once; an item it says is absent is not;
//   query     a query (at the origin, or at a filler's own vector)
//             returns min(k, live matching items of its probed lists),
//             nearest first, each id once, each at the distance and with
//             the metadata of one admissible version of that id (a
//             filler's own), and never skips an item current throughout
//             that is nearer than its last hit.
// Stores:
//   leftovers records that no location record names (versions, tokens)
//             remain only where the model allows them (a write that died
//             or failed while removing); a training removes those in its
//             lists and every removal marker; a deletion removes all;
//   one place every item has at most one token in the lists;
//   claims    no record of a version is left without its METADATA record
//             (the claim goes last), even of a write killed part-way.
#ifndef NIVORA_TESTS_API_INTERLEAVING_CHECKER_H_
#define NIVORA_TESTS_API_INTERLEAVING_CHECKER_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_records.h"
#include "api/encrypted_index.h"
#include "tests/api/interleaving_model.h"
#include "tests/api/interleaving_world.h"

namespace nivora_test::interleavings {

inline constexpr char kFilter[] = "{\"g\":0}";
// The filter of queries asked at a filler: the fillers "h" is 0 of, no
// test item.
inline constexpr char kFillerFilter[] = "{\"h\":0}";

// What differed in one run: per invariant, the details.
struct Findings {
  std::vector<std::pair<std::string, std::string>> lines;
  void Add(const std::string& invariant, const std::string& detail) {
    lines.emplace_back(invariant, detail);
  }
  bool empty() const { return lines.empty(); }
};

// A query as the test asks it: at the origin (at a filler's own vector,
// `at_filler` set: filtered by kFillerFilter), top_k, all lists probed,
// with the hits' metadata or not.
struct QueryAsk {
  bool filtered = false;
  uint64_t top_k = 2;
  uint64_t n_probes = 1;
  std::optional<size_t> at_filler;
  bool with_metadata = false;
  std::vector<float> Point() const;
  std::string Describe() const;
};
nivora::QueryResult RunQuery(nivora::EncryptedIndex& index, const QueryAsk& ask);

// What the stores hold of the test's items, read around every client.
struct StoredRecords {
  std::map<std::string, std::set<uint64_t>> named;  // versions live location records name
  std::map<std::string, size_t> markers;            // removal markers per item
  std::set<uint64_t> unnamed_versions;  // VECTORS rows of test items no record names
  std::set<uint64_t> other_versions;    // VECTORS rows of no test item
  std::set<uint64_t> other_item_keys;   // METADATA, ID, CONTENTS records of no named version
  // Versions of test items with an ID or CONTENTS record and no METADATA
  // record (their claim): of the versions rows are stored under, and of
  // the keys writes that draw the same bits take.
  std::set<uint64_t> unclaimed;
};
StoredRecords Inspect(SharedStores& stores, const std::string& name,
                      const std::array<uint8_t, 32>& key);

class Checker {
 public:
  // fillers: how many filler items the index was made with (labelled:
  // each with its FillerMetadata); baseline: what the stores held of them
  // (they are never written by the operations).
  Checker(Findings& findings, size_t fillers, const StoredRecords& baseline, bool labelled = false)
      : findings_(findings), fillers_(fillers), baseline_(baseline), labelled_(labelled) {}

  void Get(const std::string& who, const std::vector<nivora::GetResultItem>& got,
           const Allowed& allowed);
  void ListIds(const std::string& who, const std::vector<std::string>& ids,
               const Allowed& allowed);
  void Query(const std::string& who, const nivora::QueryResult& result, const QueryAsk& ask,
             const Allowed& allowed);
  // Every read of a reader: list_ids, get of every test id, and queries
  // (filtered and not) for every item of n_probes lists and the nearest two.
  void ReadAll(const std::string& who, nivora::EncryptedIndex& index, const Allowed& allowed,
               uint64_t n_probes);
  // The stores against the states the index may be in (all live under
  // the run's key): leftovers and removal markers. `tokens` are the rows
  // of every list as an engine client of the index reads them.
  void Stored(const StoredRecords& stored, const nivora_encrypted_index::RetrieveNeighborsResult& tokens,
              const Model& live_states);

 private:
  // The name of the admissible version these fields are, "" when none is.
  static std::string Which(const std::string& id, const std::set<std::string>& names,
                           const std::vector<float>& vector, const std::string& metadata,
                           const std::vector<uint8_t>* contents);
  Findings& findings_;
  size_t fillers_;
  const StoredRecords& baseline_;
  bool labelled_;
};

}  // namespace nivora_test::interleavings

#endif  // NIVORA_TESTS_API_INTERLEAVING_CHECKER_H_
