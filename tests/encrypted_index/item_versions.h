// Versions of test items and which of them a reader sees: get, list_ids and
// a query of every list each name the version they find, so a test can ask
// that an item is wholly one version (or absent) to all three, in one list.
#ifndef NIVORA_TESTS_ENCRYPTED_INDEX_ITEM_VERSIONS_H_
#define NIVORA_TESTS_ENCRYPTED_INDEX_ITEM_VERSIONS_H_

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ingest_fixture.h"

namespace nivora_test {

// What one version of an item shows: payload, metadata, contents, list.
struct Version {
  std::vector<uint8_t> payload;
  std::string metadata;
  std::vector<uint8_t> contents;
  uint32_t centroid = 0;
};

// The versions a test tells apart, each with its name.
using NamedVersions = std::vector<std::pair<std::string, Version>>;

inline ItemBatch BatchOf(const std::vector<std::string>& ids, const std::vector<Version>& versions,
                         bool with_contents) {
  ItemBatch batch;
  nivora::Array2D<uint8_t> payload(ids.size(), versions.empty() ? 0 : versions[0].payload.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    batch.ids.push_back(ids[i]);
    std::copy(versions[i].payload.begin(), versions[i].payload.end(), payload.row(i));
    batch.metadata.push_back(versions[i].metadata);
    if (with_contents) batch.contents.push_back(versions[i].contents);
  }
  batch.payload = payload;
  return batch;
}

inline std::vector<uint32_t> CentroidsOf(const std::vector<Version>& versions) {
  std::vector<uint32_t> out;
  for (const Version& v : versions) out.push_back(v.centroid);
  return out;
}

// What a reader finds of one item: the name of the version (or "absent", or
// "mixed" for none of the versions) that get, list_ids and the query show,
// and the lists holding a token that leads to it (one entry per token).
struct Sighting {
  std::string got;
  std::string listed;
  std::string queried;
  std::vector<uint32_t> lists;
  size_t stale_tokens = 0;  // tokens of versions no location record names
};

// The name of the version whose payload (and metadata and contents, where
// given) these are; "mixed" when none.
inline std::string Which(const NamedVersions& versions, const std::vector<uint8_t>& payload,
                         const std::string* metadata, const std::vector<uint8_t>* contents) {
  for (const auto& [name, v] : versions) {
    if (payload == v.payload && (!metadata || *metadata == v.metadata) &&
        (!contents || *contents == v.contents)) {
      return name;
    }
  }
  return "mixed";
}

// Item `id` (of hash `hash`) as `reader` finds it, straight from the stores.
inline Sighting Look(Client& reader, const std::string& id, uint64_t hash,
                     const NamedVersions& versions) {
  Sighting seen;
  const auto items = reader.RetrieveItems({id}, {});
  seen.got = items.empty() ? "absent"
                           : Which(versions, items[0].vector, &items[0].metadata,
                                   &items[0].contents);

  ItemBatch& all = reader.RetrieveAllEmbeddings();
  const auto it = std::find(all.ids.begin(), all.ids.end(), id);
  const size_t row = it - all.ids.begin();
  seen.listed = it == all.ids.end()
                    ? "absent"
                    : Which(versions, Row(std::get<nivora::Array2D<uint8_t>>(all.payload), row),
                            &all.metadata[row], nullptr);

  std::vector<uint32_t> lists(reader.vocab_size());
  std::iota(lists.begin(), lists.end(), 0u);
  RetrieveNeighborsResult result;
  reader.RetrieveNeighbors(lists, result);
  std::vector<std::string> rows_seen;
  for (size_t r = 0; r < result.matching_ids.size(); ++r) {
    const uint64_t version = result.matching_ids[r];
    using nivora_encrypted_index::internal::encrypted_index::IsVersionOf;
    if (!IsVersionOf(version, hash) || !result.row_present[r]) continue;
    // A query keeps only the version the item's location record names.
    if (!reader.CurrentOf({id}, {version})[0]) {
      ++seen.stale_tokens;
      continue;
    }
    uint32_t list = 0;
    while (r >= result.centroid_to_matching_indices[list + 1]) ++list;
    seen.lists.push_back(list);
    rows_seen.push_back(Which(versions, Row(result.payloads, r), nullptr, nullptr));
  }
  seen.queried = rows_seen.empty() ? "absent" : rows_seen.size() == 1 ? rows_seen[0] : "several";
  return seen;
}

// Expects the item wholly version `name` (or absent) to every reader, with
// one token, in that version's list, and no token of another version unless
// `leftovers` (a call that failed may leave those; no reader takes them).
inline void ExpectWhole(const Sighting& seen, const std::string& name,
                        const NamedVersions& versions, bool leftovers = false) {
  EXPECT_EQ(seen.got, name) << "get";
  EXPECT_EQ(seen.listed, name) << "list_ids";
  EXPECT_EQ(seen.queried, name) << "query";
  std::vector<uint32_t> lists;
  for (const auto& [named, v] : versions) {
    if (named == name) lists.push_back(v.centroid);
  }
  EXPECT_EQ(seen.lists, lists) << "lists holding a token of version " << name;
  if (!leftovers) {
    EXPECT_EQ(seen.stale_tokens, 0u) << "tokens of versions no record names";
  }
}

}  // namespace nivora_test

#endif  // NIVORA_TESTS_ENCRYPTED_INDEX_ITEM_VERSIONS_H_
