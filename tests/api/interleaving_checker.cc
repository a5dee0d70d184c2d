/*
 * Checks what readers of an index see against the versions each test item may have at that moment,
 * recording each breach in findings_ under the rule it breaks. Get, ListIds and Query each judge
 * one read: ids seen twice, unknown or missing ids, torn or inadmissible versions, result counts,
 * ordering, distances and skipped nearer items; ReadAll runs all three in that order on one index
 * and turns any exception into a finding. Inspect reads the raw stores under sub keys derived from
 * the stored derivation key and the name, and sorts what it finds into versions that location
 * records name, unnamed versions, other versions and records, removal markers and versions whose
 * ID or CONTENTS records lack their METADATA record. Stored judges such a snapshot against a token
 * listing and the model's live states, counting only what the baseline_ snapshot did not already
 * hold. Fillers, ids starting with 'f', are checked as counts and by ordinal rather than through
 * allowed.items.
 */
#include "tests/api/interleaving_checker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

#include "encrypted_index/cryptography/keyed_digest.h"
#include "encrypted_index/location_record.h"
#include "encrypted_index/stored_layout.h"

namespace nivora_test::interleavings {
namespace {

using Names = std::set<std::string>;

// Joins names with "/" in set order, so {"A", "old"} gives "A/old"; an empty set gives "-" so a
// message never shows a blank list.
std::string Join(const Names& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += "/";
    out += n;
  }
  return out.empty() ? "-" : out;
}

// Whether version `by` of test item id matches the ask's filter.
bool Matches(const std::string& by, const std::string& id, const QueryAsk& ask) {
  // kAbsent stands for the item not being stored, so it matches no query; a filtered ask matches a
  // version only when the ask is not at a filler and the version's metadata contains the text
  // "g":0.
  if (by == kAbsent) return false;
  if (!ask.filtered) return true;
  // No test item has the field the queries at a filler filter by.
  return !ask.at_filler && VersionOf(id, by).metadata.find("\"g\":0") != std::string::npos;
}

// Whether filler i matches the ask's filter (as its metadata, if any, says).
bool FillerMatches(size_t i, const QueryAsk& ask, bool labelled) {
  // Under a filtered ask only even-numbered fillers match, and only when fillers carry metadata
  // and the ask is at a filler: filler 4 then matches, filler 3 never does.
  if (!ask.filtered) return true;
  return ask.at_filler && labelled && i % 2 == 0;
}

// Sums in double over the common length of the two vectors only, so extra trailing components of
// either are ignored.
double SquaredDistance(const std::vector<float>& a, const std::vector<float>& b) {
  double sq = 0;
  for (size_t d = 0; d < a.size() && d < b.size(); ++d) {
    const double x = static_cast<double>(a[d]) - b[d];
    sq += x * x;
  }
  return sq;
}

// Whether `reported` is the distance from `from` to v, as the index reports
// it (Euclidean); a squared one is accepted too. Fillers lie a unit apart
// far from the origin: the tolerance tells them apart.
bool DistanceIs(float reported, const std::vector<float>& from, const std::vector<float>& v) {
  // The tolerance grows with the squared distance: for sq 4 it is 0.005, and a reported 2.0
  // (Euclidean) or 4.0 (squared) both pass.
  const double sq = SquaredDistance(from, v);
  const double tolerance = 1e-3 * (1.0 + sq);
  return std::abs(reported - std::sqrt(sq)) < tolerance || std::abs(reported - sq) < tolerance;
}

// Any id starting with 'f' counts as a filler; FillerOrdinal parses the rest as its number, so
// "f12" is filler 12, and std::stoul throws when the rest is not a number.
bool IsFiller(const std::string& id) { return !id.empty() && id[0] == 'f'; }

size_t FillerOrdinal(const std::string& id) { return std::stoul(id.substr(1)); }

}  // namespace

// Asks at a filler query from that filler's own vector; all others from the origin of kDim
// dimensions.
std::vector<float> QueryAsk::Point() const {
  return at_filler ? FillerVector(*at_filler) : std::vector<float>(kDim, 0.0f);
}

// The description prefixes every query finding, such as "filtered query top_k 2".
std::string QueryAsk::Describe() const {
  return std::string(filtered ? "filtered query" : "query") +
         (at_filler ? " at " + FillerId(*at_filler) : std::string()) + " top_k " + std::to_string(top_k);
}

// Builds a one-row query; a filtered ask uses kFillerFilter when at a filler and kFilter
// otherwise, and metadata is requested only when the ask wants it checked.
nivora::QueryResult RunQuery(nivora::EncryptedIndex& index, const QueryAsk& ask) {
  nivora::QueryParams params;
  params.top_k = ask.top_k;
  params.n_probes = ask.n_probes;
  if (ask.filtered) params.filters = ask.at_filler ? kFillerFilter : kFilter;
  if (ask.with_metadata) params.include = {nivora::ItemFields::METADATA};
  nivora::Array2D<float> point(1, kDim);
  const std::vector<float> at = ask.Point();
  std::copy(at.begin(), at.end(), point.row(0));
  return index.Query(point, params);
}

// Returns the first name in set order whose whole version equals the given fields, skipping
// kAbsent; contents are compared only when given, and an empty string means no name fits.
std::string Checker::Which(const std::string& id, const Names& names,
                           const std::vector<float>& vector, const std::string& metadata,
                           const std::vector<uint8_t>* contents) {
  for (const std::string& by : names) {
    if (by == kAbsent) continue;
    const Version v = VersionOf(id, by);
    if (v.vector == vector && v.metadata == metadata && (!contents || v.contents == *contents)) {
      return by;
    }
  }
  return "";
}

// Each returned item must appear once, be known and equal one of its admissible versions whole;
// afterwards every item that may not be absent must have been returned.
void Checker::Get(const std::string& who, const std::vector<nivora::GetResultItem>& got,
                  const Allowed& allowed) {
  std::set<std::string> seen;
  for (const nivora::GetResultItem& item : got) {
    if (!seen.insert(item.id).second) findings_.Add("get: each id once", who + ": " + item.id + " twice");
    const auto it = allowed.items.find(item.id);
    if (it == allowed.items.end()) {
      findings_.Add("get: only stored items", who + ": unknown id " + item.id);
      continue;
    }
    // A field-for-field match with an admissible version passes; otherwise the item is compared
    // against all four writers to tell a wrong whole version from a mix of fields.
    if (!Which(item.id, it->second, item.vector, item.metadata, &item.contents).empty()) continue;
    // Which write's fields are these?
    const Names all = {"old", "A", "B", "probe"};
    const std::string whole = Which(item.id, all, item.vector, item.metadata, &item.contents);
    // A torn read: the finding lists which writer each field agrees with, plus the vector and
    // metadata actually read.
    if (whole.empty()) {
      std::string parts;
      for (const std::string& by : all) {
        const Version v = VersionOf(item.id, by);
        if (v.vector == item.vector) parts += " vector of " + by;
        if (v.metadata == item.metadata) parts += ", metadata of " + by;
        if (v.contents == item.contents) parts += ", contents of " + by;
      }
      std::ostringstream read;
      read << " (read: vector";
      for (float x : item.vector) read << ' ' << x;
      read << ", metadata " << item.metadata << ")";
      findings_.Add("get: whole version", who + ": " + item.id + " is torn:" + parts + read.str() +
                                               " (admissible: " + Join(it->second) + ")");
    } else {
      findings_.Add("get: admissible version", who + ": " + item.id + " is " + whole +
                                                   "'s version (admissible: " + Join(it->second) + ")");
    }
  }
  // An id that was not returned is missing unless kAbsent is among its admissible names.
  for (const auto& [id, names] : allowed.items) {
    if (!seen.count(id) && !names.count(kAbsent)) {
      findings_.Add("get: stored items found", who + ": " + id + " missing (admissible: " + Join(names) + ")");
    }
  }
}

void Checker::ListIds(const std::string& who, const std::vector<std::string>& ids,
                      const Allowed& allowed) {
  std::set<std::string> seen;
  size_t fillers = 0;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) findings_.Add("list_ids: each id once", who + ": " + id + " twice");
    if (IsFiller(id)) {
      ++fillers;
      continue;
    }
    const auto it = allowed.items.find(id);
    // An id whose only admissible state is kAbsent must not be listed; one that may be either
    // present or absent may be listed or not.
    if (it == allowed.items.end() || it->second == Names{kAbsent}) {
      findings_.Add("list_ids: only stored items", who + ": lists " + id);
    }
  }
  for (const auto& [id, names] : allowed.items) {
    if (!seen.count(id) && !names.count(kAbsent)) {
      findings_.Add("list_ids: stored items listed", who + ": " + id + " missing (admissible: " + Join(names) + ")");
    }
  }
  // Fillers are checked only as a count: with fillers_ 10, must-live false and may-live true any
  // count in 0..10 passes; both true demands exactly 10.
  const size_t least = allowed.fillers_must_live ? fillers_ : 0;
  const size_t most = allowed.fillers_may_live ? fillers_ : 0;
  if (fillers < least || fillers > most) {
    findings_.Add("list_ids: stored items listed", who + ": " + std::to_string(fillers) + " of " +
                                                       std::to_string(fillers_) + " untouched items listed");
  }
}

void Checker::Query(const std::string& who, const nivora::QueryResult& result, const QueryAsk& ask,
                    const Allowed& allowed) {
  const std::string what = who + ", " + ask.Describe();
  // One query vector must yield exactly one id list and one distance list of equal length;
  // otherwise nothing else can be paired up, so the check stops here.
  if (result.ids.size() != 1 || result.distances.size() != 1 ||
      result.distances[0].size() != result.ids[0].size()) {
    findings_.Add("query: one answer per query vector", what);
    return;
  }
  const std::vector<std::string>& ids = result.ids[0];
  const std::vector<float>& distances = result.distances[0];
  const std::vector<float> point = ask.Point();
  const std::vector<std::string>* metadata = nullptr;
  // With metadata missing or of the wrong length, metadata stays null and the per-hit metadata
  // checks below are skipped.
  if (ask.with_metadata) {
    if (result.metadata.size() != 1 || result.metadata[0].size() != ids.size()) {
      findings_.Add("query: metadata of every hit", what);
    } else {
      metadata = &result.metadata[0];
    }
  }
  // Items that must match (every admissible version does) and may match.
  size_t certain = 0, possible = 0;
  // certain counts items all of whose admissible versions match, since such an item matches
  // whichever write won; possible counts items with any matching version, so an item that may be
  // absent is only possible.
  for (const auto& [id, names] : allowed.items) {
    const bool all = std::all_of(names.begin(), names.end(),
                                 [&](const std::string& by) { return Matches(by, id, ask); });
    const bool any = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& by) { return Matches(by, id, ask); });
    certain += all ? 1 : 0;
    possible += any ? 1 : 0;
  }
  size_t matching_fillers = 0;
  for (size_t i = 0; i < fillers_; ++i) matching_fillers += FillerMatches(i, ask, labelled_) ? 1 : 0;
  certain += allowed.fillers_must_live ? matching_fillers : 0;
  possible += allowed.fillers_may_live ? matching_fillers : 0;
  // With top_k 2, certain 1 and possible 3, any result count from 1 to 2 passes.
  const size_t least = std::min<size_t>(ask.top_k, certain);
  const size_t most = std::min<size_t>(ask.top_k, possible);
  if (ids.size() < least || ids.size() > most) {
    findings_.Add("query: min(k, live matching) results",
                  what + ": " + std::to_string(ids.size()) + " results, expected " +
                      std::to_string(least) + (least == most ? "" : ".." + std::to_string(most)));
  }
  std::set<std::string> seen;
  for (size_t r = 0; r < ids.size(); ++r) {
    const std::string& id = ids[r];
    const std::string hit = id + " at distance " + std::to_string(distances[r]) +
                            (metadata ? ", metadata " + (*metadata)[r] : std::string());
    if (!seen.insert(id).second) findings_.Add("query: each id once", what + ": " + id + " twice");
    // Distances must not decrease along the results.
    if (r > 0 && distances[r] < distances[r - 1]) {
      findings_.Add("query: nearest first", what + ": " + id + " after a farther result");
    }
    if (IsFiller(id)) {
      const size_t i = FillerOrdinal(id);
      const std::string own = labelled_ ? FillerMetadata(i) : "";
      // A filler hit must have a known ordinal, match the filter, be allowed to live, lie at its
      // own vector's distance and carry its own metadata (empty when fillers are unlabelled).
      if (i >= fillers_ || !FillerMatches(i, ask, labelled_) || !allowed.fillers_may_live ||
          !DistanceIs(distances[r], point, FillerVector(i)) || (metadata && (*metadata)[r] != own)) {
        findings_.Add("query: admissible results", what + ": " + hit + " (its own: " + own + ")");
      }
      continue;
    }
    const auto it = allowed.items.find(id);
    // A test item hit is admissible when some matching admissible version has the reported
    // distance and, when checked, the reported metadata.
    const bool admissible =
        it != allowed.items.end() &&
        std::any_of(it->second.begin(), it->second.end(), [&](const std::string& by) {
          if (!Matches(by, id, ask)) return false;
          const Version v = VersionOf(id, by);
          return DistanceIs(distances[r], point, v.vector) && (!metadata || (*metadata)[r] == v.metadata);
        });
    if (!admissible) {
      findings_.Add("query: admissible results",
                    what + ": " + hit + " (admissible: " + (it == allowed.items.end() ? "-" : Join(it->second)) + ")");
    }
  }
  // No matching item current throughout the query and nearer than the last
  // result is skipped (every list is probed).
  const double last = ids.size() < ask.top_k ? INFINITY : distances.back();
  // With fewer than top_k results last is infinity, so every item that must match has to appear;
  // the 1e-3 margin keeps ties with the last result from being flagged.
  const auto nearer = [&](double squared) { return std::sqrt(squared) < last - 1e-3; };
  for (const auto& [id, names] : allowed.items) {
    if (seen.count(id) || names.count(kAbsent)) continue;
    // An item is flagged only if every admissible version matches and even its farthest version
    // beats the last result, since any of them may be current.
    double farthest = 0;
    bool all = true;
    for (const std::string& by : names) {
      all = all && Matches(by, id, ask);
      farthest = std::max(farthest, SquaredDistance(point, VersionOf(id, by).vector));
    }
    if (all && nearer(farthest)) {
      findings_.Add("query: nearest stored items found", what + ": " + id + " (" + Join(names) + ") missing");
    }
  }
  // Fillers are required in the results only when they must be live.
  if (!allowed.fillers_must_live) return;
  for (size_t i = 0; i < fillers_; ++i) {
    const std::string id = FillerId(i);
    if (seen.count(id) || !FillerMatches(i, ask, labelled_)) continue;
    const double squared = SquaredDistance(point, FillerVector(i));
    if (nearer(squared)) {
      findings_.Add("query: nearest stored items found",
                    what + ": " + id + " at distance " + std::to_string(std::sqrt(squared)) + " missing");
    }
  }
}

// step counts the steps completed, so an exception names the one that raised it; the query step
// runs twice, unfiltered and then filtered.
void Checker::ReadAll(const std::string& who, nivora::EncryptedIndex& index,
                      const Allowed& allowed, uint64_t n_probes) {
  const std::string step_names[] = {"list_ids", "get", "query", "filtered query"};
  int step = 0;
  try {
    ListIds(who, index.ListIDs(), allowed);
    ++step;
    Get(who, index.Get(AllIds(), {}), allowed);
    ++step;
    for (bool filtered : {false, true}) {
      // Every item, and the nearest two: rows of versions not current
      // nearer than those make the query rank again.
      for (uint64_t top_k : {uint64_t{allowed.items.size() + fillers_ + 1}, uint64_t{2}}) {
        // top_k first covers every item and filler plus one, so the whole matching set must come
        // back, then 2 for the nearest only.
        const QueryAsk ask{filtered, top_k, n_probes, std::nullopt, false};
        Query(who, RunQuery(index, ask), ask, allowed);
      }
      ++step;
    }
  } catch (const std::exception& e) {
    findings_.Add("readers of a stored index do not fail",
                  who + ": " + step_names[step] + " raised: " + e.what());
  }
}

StoredRecords Inspect(SharedStores& stores, const std::string& name,
                      const std::array<uint8_t, 32>& key) {
  namespace layout = nivora_encrypted_index::internal::encrypted_index;
  // Under the index of the name as stored now (each creation derives its own).
  const std::array<uint8_t, 32> derivation =
      StoredDerivationKey(stores.raw(BackingStoreType::CONFIG), key, name);
  // Each sub key is an HMAC of the derivation key over the name plus a suffix, one per kind of
  // record.
  const auto sub_key = [&](const char* suffix) {
    return crypto::Key(ReferenceHMAC(derivation, name + suffix));
  };
  const crypto::Key location_key = sub_key(".location");
  const std::vector<std::string> ids = AllIds();
  // Each test id is hashed under the ".vectors" sub key, and its location record key is derived
  // from that hash.
  const std::vector<uint64_t> hashes = crypto::ComputeSHA3256String(ids, sub_key(".vectors"));
  const std::vector<uint64_t> location_keys = crypto::DeriveKeystoreKeys(hashes, location_key);

  StoredRecords out;
  // Location records are read per index: live ones add their version to named, removed ones count
  // as removal markers.
  for (uint64_t index : stores.indexes()) {
    const auto records = stores.raw(BackingStoreType::INDEX).BatchGetVariableImpl(index, location_keys);
    const std::vector<layout::Location> places = layout::OpenLocations(records, hashes, location_key);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (places[i].live()) out.named[ids[i]].insert(places[i].version);
      if (places[i].state == layout::Location::State::kRemoved) ++out.markers[ids[i]];
    }
  }
  // Keys of the METADATA, ID and CONTENTS records of named versions; any other key in those stores
  // goes to other_item_keys.
  std::set<uint64_t> named_keys;
  for (const char* suffix : {".metadata", ".id", ".contents"}) {
    for (const auto& [id, versions] : out.named) {
      for (uint64_t v : versions) named_keys.insert(crypto::DeriveKeystoreKey(v, sub_key(suffix)));
    }
  }
  for (uint64_t index : stores.indexes()) {
    // Each vector row is tied to the first test id it is a version of; rows of no test id go to
    // other_versions, rows no location record names go to unnamed_versions.
    for (uint64_t v : stores.raw(BackingStoreType::VECTORS).GetAllKeys(index)) {
      size_t i = 0;
      while (i < ids.size() && !layout::IsVersionOf(v, hashes[i])) ++i;
      if (i == ids.size()) {
        out.other_versions.insert(v);
      } else if (!out.named[ids[i]].count(v)) {
        out.unnamed_versions.insert(v);
      }
    }
    for (BackingStoreType t : {BackingStoreType::METADATA, BackingStoreType::ID, BackingStoreType::CONTENTS}) {
      for (uint64_t k : stores.raw(t).GetAllKeys(index)) {
        if (!named_keys.count(k)) out.other_item_keys.insert(k);
      }
    }
  }
  // The versions whose claims are looked at: those rows or records name,
  // and the first keys of the same bits (SameVersionBits, stepped by one).
  std::set<uint64_t> versions(out.unnamed_versions.begin(), out.unnamed_versions.end());
  for (const auto& [id, named] : out.named) versions.insert(named.begin(), named.end());
  // Each hash also adds eight candidate versions: its upper 32 bits with low bits running from
  // SameVersionBits::Bits(hash) to seven past it.
  for (uint64_t hash : hashes) {
    for (uint32_t bits = SameVersionBits::Bits(hash); bits < SameVersionBits::Bits(hash) + 8; ++bits) {
      versions.insert((hash & ~uint64_t{0xffffffff}) | bits);
    }
  }
  for (uint64_t index : stores.indexes()) {
    std::set<uint64_t> held[3];
    const BackingStoreType kinds[3] = {BackingStoreType::METADATA, BackingStoreType::ID, BackingStoreType::CONTENTS};
    for (int t = 0; t < 3; ++t) {
      const std::vector<uint64_t> keys = stores.raw(kinds[t]).GetAllKeys(index);
      held[t].insert(keys.begin(), keys.end());
    }
    // A version is unclaimed when an index holds its ID or CONTENTS record but not its METADATA
    // record.
    for (uint64_t v : versions) {
      const bool claimed = held[0].count(crypto::DeriveKeystoreKey(v, sub_key(".metadata"))) != 0;
      const bool records = held[1].count(crypto::DeriveKeystoreKey(v, sub_key(".id"))) != 0 ||
                           held[2].count(crypto::DeriveKeystoreKey(v, sub_key(".contents"))) != 0;
      if (records && !claimed) out.unclaimed.insert(v);
    }
  }
  return out;
}

void Checker::Stored(const StoredRecords& stored,
                     const nivora_encrypted_index::RetrieveNeighborsResult& tokens,
                     const Model& live_states) {
  // Leftovers are tolerated if any live state allows them; trained_last holds only when every
  // state ended with a training, and is false for an empty model.
  bool leftovers = false, trained_last = !live_states.empty();
  for (const State& s : live_states) {
    leftovers = leftovers || s.leftovers;
    trained_last = trained_last && s.trained_last;
  }
  // Tokens: per test item, the rows of versions its location record names.
  std::map<std::string, size_t> rows_of;
  size_t stale = 0;
  // Tokens of baseline other versions are skipped; each remaining token counts toward every item
  // naming its version, and one naming none is stale.
  for (size_t r = 0; r < tokens.matching_ids.size(); ++r) {
    // A position whose token is gone reads as a row not present.
    if (!tokens.row_present[r]) continue;
    const uint64_t v = tokens.matching_ids[r];
    if (baseline_.other_versions.count(v)) continue;  // an untouched item
    bool named = false;
    for (const auto& [id, versions] : stored.named) {
      if (versions.count(v)) {
        ++rows_of[id];
        named = true;
      }
    }
    stale += named ? 0 : 1;
  }
  for (const auto& [id, n] : rows_of) {
    // More than one token for an item means its rows sit in several places.
    if (n > 1) findings_.Add("one place: a token per item", id + " has " + std::to_string(n) + " tokens");
  }
  size_t other_versions = 0, other_records = 0;
  // Only other versions and records absent from baseline_ count toward the leftover tally.
  for (uint64_t v : stored.other_versions) other_versions += baseline_.other_versions.count(v) ? 0 : 1;
  for (uint64_t k : stored.other_item_keys) other_records += baseline_.other_item_keys.count(k) ? 0 : 1;
  const size_t unnamed_rows = stored.unnamed_versions.size() + other_versions;
  const std::string counts = std::to_string(stale) + " tokens, " + std::to_string(unnamed_rows) +
                             " payload rows, " + std::to_string(other_records) +
                             " metadata/id/contents records";
  // When no live state tolerates leftovers, any stale token, unnamed row or extra record is a
  // finding.
  if (!leftovers && (stale || unnamed_rows || other_records)) {
    findings_.Add("leftovers: none after operations that ended", counts + " no location record names");
  }
  // After a training, stale tokens and unnamed rows must be gone, while extra metadata, id and
  // contents records are not checked here.
  if (trained_last && (stale || unnamed_rows)) {
    findings_.Add("leftovers: a training removes those in its lists",
                  counts + " no location record names after the training");
  }
  // Any unclaimed version is a finding whatever the live states are.
  if (!stored.unclaimed.empty()) {
    findings_.Add("a version's claim goes last (V1)",
                  std::to_string(stored.unclaimed.size()) +
                      " versions keep ID or CONTENTS records without their METADATA record");
  }
  size_t markers = 0;
  for (const auto& [id, n] : stored.markers) markers += n;
  // Removal markers are judged only after a training, which must leave none.
  if (trained_last && markers) {
    findings_.Add("leftovers: a training removes removal markers",
                  std::to_string(markers) + " removal markers after the training");
  }
}

}  // namespace nivora_test::interleavings
