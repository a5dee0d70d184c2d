// Query and its core, Retrieve.
//
// Between retrieval and ranking the candidates are narrowed in one place
// (row_compaction.h): rows of deleted items go, an item with several tokens
// in one list keeps one row, and a filter drops the rows whose metadata
// fails it (on every index type: a trained IVF index's pre-filter judges
// whole lists, which may still hold items that fail the filter). Only ids
// are narrowed there: the payload rows are read, decrypted and scored list
// by list during ranking, which skips the rows dropped (without a filter,
// the rows are only marked) and the rows whose record is absent. An item
// upserted again into another list keeps a row in each list; when a query
// probes both, its ranking would hold the item twice, so the rankers are
// asked for as many more results as there are such rows, and each query's
// list is cut back to top_k after its repeats are dropped.
//
// A token names the version of its item it was written with, which is the
// item only while the item's location record names it: a write under way,
// or one killed part-way, leaves tokens of versions that are not (and a
// reader deletes none of them: they are that write's). The winners are
// checked after every record the result needs is read (RankCurrent,
// CheckWinners), and a query left short of top_k current winners is ranked
// again twice as deep, so however many such rows it meets, it answers the
// top_k current items its lists hold. A query whose rows were read before a
// write made other versions of their items current (a winner dropped ahead
// of its last pick, or in a short ranking, whose item's record names a
// version its candidates lack, or whose records are gone), or whose tokens
// were read after such a write removed some of them (a position the map it
// read counts holds none, and the map has moved on since), or whose
// candidates' rows or metadata such a write removed before it read them
// (Client::CandidateRecordsGone), reads its lists again, 3 runs at most:
// that version may be among its results. Every ranking's winners are checked
// anew, and a query answers on its last check alone, each item once: a
// write that makes its versions current between two checks would
// otherwise leave an item's replaced version beside its new one.
//
// A training of another client switches every client to new lists and
// removes the old ones (their filter summaries too) while a query may be
// reading them: their reads then come back empty, or fail. A query whose
// run failed, came back short of top_k, or found a filter field without
// summary reads the change record once more; when it names other lists,
// the object synchronises and the query runs again on them (3 runs at
// most, as a write is made), so it answers from lists current when it ends.
//
// The plaintext quantizers live from SyncQuantizers to EndQuantizerUse; the
// end runs however the query ends, so a failed query leaves no plaintext.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "absl/container/flat_hash_set.h"

#include "api/encrypted_index.h"
#include "api/error_guard.h"
#include "api/finite_values.h"
#include "api/row_compaction.h"
#include "core/log_and_throw.h"
#include "vector/adaptive_probes.h"
#include "vector/entry_points.h"
#include "vector/gpu_entry_points.h"
#include "vector/rank_ivf.h"
#include "vector/rank_ivf_flat.h"
#include "vector/rank_ivf_pq.h"
#include "vector/rank_ivf_sq.h"
#include "vector/select_centroids.h"

namespace nivora {

namespace {

namespace vi = internal::vector_index;
using nivora_encrypted_index::RetrieveNeighborsResult;

constexpr uint64_t kUntrainedScanWarning = 50000;
constexpr double kTargetRecall = 0.95;
// Runs of a query whose rows were read before writes made other versions
// of their items current: each run reads the lists anew.
constexpr int kRereadRuns = 3;

bool Holds(const std::vector<ItemFields>& include, ItemFields field) {
  return std::find(include.begin(), include.end(), field) != include.end();
}

// printf("%f") of value, cut to its first `width` characters.
std::string FixedPrefix(double value, size_t width) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%f", value);
  return std::string(buffer).substr(0, width);
}

void LogAdaptive(Logger& logger, size_t n_probes, double difficulty, double budget,
                 uint64_t top_k) {
  logger.log(INFO, "Adaptive n_probes: " + std::to_string(n_probes) +
                       " (top_k=" + std::to_string(top_k) +
                       ", difficulty=" + FixedPrefix(difficulty, 4) + "x" +
                       ", budget=" + FixedPrefix(budget, 6) + " items)");
}

QueryResult EmptyResult(size_t n_queries) {
  QueryResult result;
  result.num_queries = n_queries;
  result.ids.resize(n_queries);
  result.distances.resize(n_queries);
  result.num_results.assign(n_queries, 0);
  result.metadata.resize(n_queries);
  return result;
}

// The selection of an untrained index: every query probes list 0.
vi::CentroidSelection UntrainedSelection(size_t n_queries) {
  vi::CentroidSelection selection;
  selection.n_queries = n_queries;
  selection.probed_lists = {0};
  selection.query_lists = Array2D<uint32_t>(n_queries, 1);
  selection.query_distances = Array2D<float>(n_queries, 1);
  return selection;
}

// Drops the later repeats of an id hash in every query's ranking and keeps
// at most top_k entries.
void DropRepeatedResults(vi::RankingResults& ranking, uint32_t top_k) {
  std::unordered_set<uint64_t> seen;
  for (size_t q = 0; q < ranking.ids.size(); ++q) {
    auto& ids = ranking.ids[q];
    auto& distances = ranking.distances[q];
    auto& metadata = ranking.metadata[q];
    const bool with_metadata = metadata.size() == ids.size() && !ids.empty();
    seen.clear();
    size_t out = 0;
    for (size_t i = 0; i < ids.size() && out < top_k; ++i) {
      if (!seen.insert(ids[i]).second) continue;
      ids[out] = ids[i];
      distances[out] = distances[i];
      // Moving a string onto itself empties it.
      if (with_metadata && out != i) metadata[out] = std::move(metadata[i]);
      ++out;
    }
    ids.resize(out);
    distances.resize(out);
    if (with_metadata) metadata.resize(out);
    ranking.num_results[q] = static_cast<uint32_t>(out);
  }
}

// The rows `which` of a selection, in that order (its lists stay).
vi::CentroidSelection SelectionRows(const vi::CentroidSelection& selection,
                                    const std::vector<size_t>& which) {
  vi::CentroidSelection out;
  out.n_queries = which.size();
  out.probed_lists = selection.probed_lists;
  out.query_lists = Array2D<uint32_t>(which.size(), selection.query_lists.cols);
  const bool distances = selection.query_distances.rows != 0;
  if (distances) {
    out.query_distances = Array2D<float>(which.size(), selection.query_distances.cols);
  }
  for (size_t a = 0; a < which.size(); ++a) {
    const uint32_t* lists = selection.query_lists.row(which[a]);
    std::copy(lists, lists + selection.query_lists.cols, out.query_lists.row(a));
    if (!distances) continue;
    const float* to = selection.query_distances.row(which[a]);
    std::copy(to, to + selection.query_distances.cols, out.query_distances.row(a));
  }
  return out;
}

// The winners a query keeps, picked from its ranking: its first top_k
// winners that `checked` judged current, each item once. Two versions of
// one item may both be judged current when the item changed between the
// reads of its location record: the nearer stands. Versions of one item
// share their high 32 bits; the ids tell apart items that share them too.
class CurrentPicker {
 public:
  // Positions in `versions` (one query's ranking) of the winners kept.
  const std::vector<size_t>& Pick(const std::vector<uint64_t>& versions, uint32_t top_k,
                                  const EncryptedIndex::CheckedWinners& checked) {
    picked_.clear();
    prefixes_.clear();
    for (size_t j = 0; j < versions.size() && picked_.size() < top_k; ++j) {
      const std::string& id = checked.ids[checked.slot.at(versions[j])];
      if (id.empty()) continue;
      const uint32_t prefix = static_cast<uint32_t>(versions[j] >> 32);
      if (!prefixes_.insert(prefix).second && Repeats(versions, j, id, checked)) continue;
      picked_.push_back(j);
    }
    return picked_;
  }

 private:
  bool Repeats(const std::vector<uint64_t>& versions, size_t j, const std::string& id,
               const EncryptedIndex::CheckedWinners& checked) const {
    return std::any_of(picked_.begin(), picked_.end(), [&](size_t k) {
      return (versions[k] >> 32) == (versions[j] >> 32) &&
             checked.ids[checked.slot.at(versions[k])] == id;
    });
  }
  std::vector<size_t> picked_;
  absl::flat_hash_set<uint32_t> prefixes_;
};

// Keeps the winners `picked` of query q, in order, each named by its entry
// in `checked` instead of its version.
void KeepPicked(vi::RankingResults& ranking, size_t q, const std::vector<size_t>& picked,
                const EncryptedIndex::CheckedWinners& checked) {
  auto& ids = ranking.ids[q];
  auto& distances = ranking.distances[q];
  const bool with_metadata =
      q < ranking.metadata.size() && ranking.metadata[q].size() == ids.size();
  for (size_t kept = 0; kept < picked.size(); ++kept) {
    const size_t j = picked[kept];
    ids[kept] = checked.slot.at(ids[j]);
    distances[kept] = distances[j];
    // Moving a string onto itself empties it.
    if (with_metadata && kept != j) ranking.metadata[q][kept] = std::move(ranking.metadata[q][j]);
  }
  ids.resize(picked.size());
  distances.resize(picked.size());
  if (with_metadata) ranking.metadata[q].resize(picked.size());
  ranking.num_results[q] = static_cast<uint32_t>(picked.size());
}

// Whether a query dropped a winner whose item is current in a version its
// candidates lack, or in one unknown: its rows were read before a write made
// that version current, which may rank among its results. The candidates'
// versions are gathered only when a dropped winner names another.
class MissedVersions {
 public:
  explicit MissedVersions(const RetrieveNeighborsResult& rows) : rows_(rows) {}

  // Over the first `end` entries of one query's checked ranking.
  bool Any(const std::vector<uint64_t>& versions, size_t end,
           const EncryptedIndex::CheckedWinners& checked) {
    for (size_t j = 0; j < end; ++j) {
      const uint64_t named = checked.named[checked.slot.at(versions[j])];
      if (named == versions[j]) continue;
      if (named == nivora_encrypted_index::Client::kVersionUnknown) return true;
      if (read_.empty()) read_.insert(rows_.matching_ids.begin(), rows_.matching_ids.end());
      if (read_.count(named) == 0) return true;
    }
    return false;
  }

 private:
  const RetrieveNeighborsResult& rows_;
  absl::flat_hash_set<uint64_t> read_;
};

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Wipes the ids and metadata texts of an answer that is dropped.
void WipeAnswer(QueryResult& result) {
  for (auto* texts : {&result.ids, &result.metadata}) {
    for (std::vector<std::string>& row : *texts) {
      for (std::string& text : row) Wipe(text);
    }
    texts->clear();
  }
}

}  // namespace

QueryResult EncryptedIndex::Query(const Array2D<float>& queries, const QueryParams& params) {
  const auto lock = LockOperation();
  return internal::Guarded("Query", telemetry_.get(), [&]() -> QueryResult {
    logger_->log(INFO, "Query");
    if (queries.rows == 0) throw std::invalid_argument("Query vectors cannot be empty.");
    RequireConnected();
    SyncForRead(/*with_state=*/true, "query");
    const size_t dimension = index_config_->dimension();
    if (dimension == 0) {
      LogAndThrow<std::runtime_error>(
          *logger_, ERROR,
          "Index dimension is not set. Please upsert vectors first to auto-detect dimension.");
    }
    CheckVectorWidth(queries.cols);
    if (!internal::AllFinite(queries)) {
      LogAndThrow<std::invalid_argument>(*logger_, ERROR,
                                         "Vectors must contain only finite values.");
    }
    if (params.top_k > std::numeric_limits<uint32_t>::max()) {
      LogAndThrow<std::invalid_argument>(*logger_, ERROR, "top_k must not exceed 4294967295.");
    }

    QueryResult result;
    ReadOnCurrentLists(
        [&] {
          RetrieveOnLists(queries, params, result);
          // Lists removed while this query read them, or while a fill of
          // this process's caches read them before, read as partly absent:
          // even a full answer may come from half of them.
          return false;
        },
        [&] { WipeAnswer(result); }, "query");

    // Counted as the product of two 32-bit signed values, wrapping.
    const uint32_t product = static_cast<uint32_t>(queries.rows) *
                             static_cast<uint32_t>(params.top_k);
    const int32_t counted = static_cast<int32_t>(product);
    if (counted >= 1) AddCounter(internal::TelemetryEventType::Query, counted);
    return result;
  });
}

void EncryptedIndex::RetrieveOnLists(const Array2D<float>& queries, const QueryParams& params,
                                     QueryResult& result) {
  QueryParams settled = params;
  if (settled.n_probes == 0 && !trained_) settled.n_probes = 1;
  const size_t n_lists = index_config_->n_lists();
  if (settled.n_probes > n_lists) {
    logger_->log(WARNING, "n_probes exceeds n_lists. Capping to n_lists (" +
                              std::to_string(n_lists) + ").");
    settled.n_probes = n_lists;
  }
  struct QuantizerUse {
    EncryptedIndex* index;
    ~QuantizerUse() { index->EndQuantizerUse(); }
  } use{this};
  SyncQuantizers();
  for (int run = 1;; ++run) {
    QueryParams run_params = settled;
    bool missed = false;
    client_->StartCandidateReads();
    result = Retrieve(queries, run_params, &missed);
    missed = missed || client_->CandidateRecordsGone();
    if (!missed || run == kRereadRuns) return;
    logger_->log(INFO, "Items changed after this query read their rows: querying again");
    WipeAnswer(result);
  }
}

bool EncryptedIndex::ListsReplacedMeanwhile() {
  const std::optional<nivora_encrypted_index::ChangeStamp> stamp = CheckStoredIndex();
  return stamp && stamp->generation != client_->generation();
}

QueryResult EncryptedIndex::Retrieve(const Array2D<float>& queries, QueryParams& params,
                                     bool* missed) {
  if (!trained_) return RetrieveOnce(queries, params, nullptr, missed);
  const PreFilterResult pre = PreFiltering(params.filters);
  if (params.n_probes != 0 || params.filters.empty() || params.top_k == 0) {
    return RetrieveOnce(queries, params, &pre, missed);
  }
  return RetrieveWidening(queries, params, pre, missed);
}

vi::CentroidSelection EncryptedIndex::SelectLists(const Array2D<float>& queries,
                                                  const PreFilterResult& pre,
                                                  const QueryParams& params,
                                                  bool with_distances) {
  client_->LoadMap();
  const std::vector<uint32_t>& counters = client_->get_counter_map();
  uint64_t total = 0;
  for (uint32_t c : counters) total += c;
  std::vector<uint32_t> list_sizes;
  list_sizes.reserve(pre.centroid_ids.size());
  for (uint32_t id : pre.centroid_ids) {
    if (id >= counters.size()) {
      LogAndThrow<std::out_of_range>(*logger_, ERROR,
                                     "Centroid id " + std::to_string(id) +
                                         " is past the counter map (" +
                                         std::to_string(counters.size()) + " lists).");
    }
    list_sizes.push_back(counters[id]);
  }
  const bool gpu = HasFlag(gpu_config_, GPUConfig::QUERY);
  vi::SelectCentroidsFn select = nullptr;
  switch (index_config_->index_type_) {
    case IndexType::IVF:
      select = gpu ? &vi::gpu::SelectCentroidsIVF : &vi::cpu::SelectCentroidsIVF;
      break;
    case IndexType::IVFPQ:
    case IndexType::IVFFLAT:
    case IndexType::IVFSQ:
      // The IVF selection orders the lists alike, and gives their distances.
      select = with_distances ? (gpu ? &vi::gpu::SelectCentroidsIVF : &vi::cpu::SelectCentroidsIVF)
                              : (gpu ? &vi::gpu::SelectCentroids : &vi::cpu::SelectCentroids);
      break;
    default:
      LogAndThrow<std::invalid_argument>(*logger_, ERROR,
                                         "Unsupported index type for quantization.");
  }
  vi::CentroidSelection selection =
      select(queries, *pre.quantizers, params.n_probes, index_config_->metric_, params.top_k,
             list_sizes, total, params.greedy ? 1.0f : 0.0f, kTargetRecall);
  if (selection.n_probes != 0) {
    LogAdaptive(*logger_, selection.n_probes, selection.difficulty, selection.budget,
                params.top_k);
  }
  for (uint32_t p : selection.probed_lists) {
    if (p >= pre.centroid_ids.size()) {
      LogAndThrow<std::out_of_range>(*logger_, ERROR,
                                     "Invalid filtered centroid index: " + std::to_string(p) +
                                         " (mapping size: " +
                                         std::to_string(pre.centroid_ids.size()) + ")");
    }
  }
  return selection;
}

size_t EncryptedIndex::UnfilteredProbeCount(const Array2D<float>& queries, uint64_t top_k) {
  client_->LoadMap();
  const std::vector<uint32_t>& counters = client_->get_counter_map();
  const Array2D<float>& centres = quantizers_->centroids.front().centroids;
  const size_t n_lists = std::min(centres.rows, counters.size());
  uint64_t total = 0;
  for (uint32_t c : counters) total += c;
  if (n_lists == 0 || total == 0) return 1;
  const std::vector<uint32_t> sizes(counters.begin(), counters.begin() + n_lists);
  const vi::cpu::AdaptiveChoice choice = vi::cpu::ChooseAdaptiveProbes(
      queries.row(0), queries.cols, centres, top_k, sizes, total, kTargetRecall);
  LogAdaptive(*logger_, choice.n_probes, choice.difficulty, choice.budget, top_k);
  return choice.n_probes;
}

EncryptedIndex::Candidates EncryptedIndex::FetchCandidates(std::vector<uint32_t>& lists,
                                                           IndexType kind,
                                                           const std::string& filters) {
  // The rankers that score read each list's payload rows as they score it;
  // an IVF index scores nothing, and reads its rows only for their presence.
  Candidates candidates;
  RetrieveNeighborsResult& retrieved = candidates.rows;
  if (kind == IndexType::IVF) {
    client_->RetrieveNeighbors(lists, retrieved);
  } else {
    client_->RetrieveCandidates(lists, retrieved);
  }
  // Kept across the filter, which empties the rows when it keeps none.
  const bool tokens_gone = retrieved.tokens_gone;
  internal::LiveRows live = internal::FindLiveRows(retrieved);
  candidates.repeated = live.repeated_across_lists;
  const bool post_filtered = !filters.empty();
  if (retrieved.read_payloads && !post_filtered) {
    // The rankers skip the rows not kept as they score each list.
    retrieved.row_present = std::move(live.keep);
  } else {
    internal::CompactRows(retrieved, nullptr, live.keep);
  }
  if (post_filtered) {
    FilterByMetadata(retrieved, candidates.metadata, filters);
  }
  retrieved.tokens_gone = tokens_gone;
  return candidates;
}

vi::RankingResults EncryptedIndex::RankCandidates(IndexType kind, const Candidates& candidates,
                                                  const vi::CentroidSelection& selection,
                                                  Array2DView<float> view,
                                                  const QueryParams& params) {
  const RetrieveNeighborsResult& retrieved = candidates.rows;
  const bool gpu = HasFlag(gpu_config_, GPUConfig::QUERY);
  const DistanceMetric metric = index_config_->metric_;
  const bool post_filtered = !params.filters.empty();
  const uint32_t wanted = static_cast<uint32_t>(params.top_k);
  const uint64_t widened = static_cast<uint64_t>(wanted) + candidates.repeated;
  const uint32_t rank_k = wanted == 0 ? 0
                                      : static_cast<uint32_t>(std::min<uint64_t>(
                                            widened, std::numeric_limits<uint32_t>::max()));
  std::vector<ItemFields> ranker_include;
  if (post_filtered) {
    ranker_include = params.include;
  } else if (Holds(params.include, ItemFields::VECTOR)) {
    ranker_include = {ItemFields::VECTOR};
  }
  const std::vector<std::string>& ranker_metadata = candidates.metadata;

  logger_->log(INFO, "Ranking with index type: " + std::to_string(static_cast<int>(kind)));
  vi::RankingResults ranking;
  switch (kind) {
    case IndexType::IVF: {
      const vi::RankIVFFn rank = gpu ? &vi::gpu::RankIVF : &vi::cpu::RankIVF;
      ranking = rank(retrieved, selection, rank_k);
      break;
    }
    case IndexType::IVFPQ: {
      const vi::RankIVFPQFn rank = gpu ? &vi::gpu::RankIVFPQ : &vi::cpu::RankIVFPQ;
      ranking = rank(retrieved, ranker_metadata, selection, view, quantizers_->pq_codebooks,
                     rank_k, metric, ranker_include);
      break;
    }
    case IndexType::IVFFLAT: {
      const vi::RankIVFFlatFn rank = gpu ? &vi::gpu::RankIVFFlat : &vi::cpu::RankIVFFlat;
      ranking = rank(retrieved, ranker_metadata, selection, view, rank_k, metric, ranker_include);
      break;
    }
    case IndexType::IVFSQ: {
      if (!quantizers_ || quantizers_->sq_quantizers.empty()) {
        LogAndThrow<std::runtime_error>(*logger_, ERROR,
                                        "No SQ quantizers found. Please train the index first.");
      }
      const size_t bits = index_config_->sq_bits();
      vi::RankIVFSQFn rank = nullptr;
      if (bits == 8) {
        rank = gpu ? &vi::gpu::RankIVFSQ<uint8_t> : &vi::cpu::RankIVFSQ<uint8_t>;
      } else if (bits == 16) {
        rank = gpu ? &vi::gpu::RankIVFSQ<uint16_t> : &vi::cpu::RankIVFSQ<uint16_t>;
      } else {
        LogAndThrow<std::invalid_argument>(*logger_, ERROR,
                                           "Unsupported sq_bits value: " + std::to_string(bits),
                                           "Unsupported sq_bits value. Only 8 or 16 are supported.");
      }
      ranking = rank(retrieved, ranker_metadata, selection, view,
                     quantizers_->sq_quantizers.front(), rank_k, metric, ranker_include);
      break;
    }
    default:
      LogAndThrow<std::runtime_error>(*logger_, ERROR, "Unsupported index type for ranking.");
  }
  if (rank_k != wanted) DropRepeatedResults(ranking, wanted);
  return ranking;
}

EncryptedIndex::CheckedWinners::~CheckedWinners() {
  for (std::string& text : ids) Wipe(text);
  for (std::string& text : metadata) Wipe(text);
}

bool EncryptedIndex::ReadsWinnerMetadata(const QueryParams& params, IndexType kind) {
  const bool ranker_carries_metadata = !params.filters.empty() && kind != IndexType::IVF;
  return Holds(params.include, ItemFields::METADATA) && !ranker_carries_metadata;
}

void EncryptedIndex::CheckWinners(const vi::RankingResults& ranking, bool with_metadata,
                                  CheckedWinners& checked) {
  size_t entries = 0;
  for (const auto& winners : ranking.ids) entries += winners.size();
  checked.slot.reserve(checked.slot.size() + entries);
  // Every winner gets its verdict from this read, also one judged before:
  // an item may have changed since, and verdicts of two reads together may
  // keep two versions of it, or neither.
  const size_t first = checked.ids.size();
  std::vector<uint64_t> fresh;
  fresh.reserve(entries);
  for (const auto& winners : ranking.ids) {
    for (uint64_t version : winners) {
      const auto [at, added] = checked.slot.try_emplace(version, first + fresh.size());
      if (!added) {
        if (at->second >= first) continue;  // twice in this ranking
        at->second = first + fresh.size();
      }
      fresh.push_back(version);
    }
  }
  if (fresh.empty()) return;
  // One read per kind for all queries (in parallel batches): each read
  // costs a store round trip and a few parallel regions, whatever its size.
  nivora_encrypted_index::Client::VersionRecords records =
      client_->ReadCurrentRecords(fresh, with_metadata);
  std::move(records.ids.begin(), records.ids.end(), std::back_inserter(checked.ids));
  std::move(records.metadata.begin(), records.metadata.end(),
            std::back_inserter(checked.metadata));
  checked.named.insert(checked.named.end(), records.named.begin(), records.named.end());
}

vi::RankingResults EncryptedIndex::RankCurrent(IndexType kind, const Candidates& candidates,
                                               const vi::CentroidSelection& selection,
                                               Array2DView<float> queries,
                                               const QueryParams& params,
                                               CheckedWinners& checked) {
  const uint32_t top_k = static_cast<uint32_t>(params.top_k);
  const bool with_metadata = ReadsWinnerMetadata(params, kind);
  vi::RankingResults ranking = RankCandidates(kind, candidates, selection, queries, params);
  CheckWinners(ranking, with_metadata, checked);
  std::vector<size_t> pending(ranking.ids.size());
  std::iota(pending.begin(), pending.end(), size_t{0});
  CurrentPicker picker;
  MissedVersions missed(candidates.rows);
  constexpr uint32_t kDeepest = std::numeric_limits<uint32_t>::max();
  uint32_t depth = top_k;
  for (;;) {
    // A query is settled on the verdicts of the check just made: a later
    // check, of other queries' winners, may judge its winners again.
    std::vector<size_t> short_queries;
    for (size_t q : pending) {
      const std::vector<size_t>& picked = picker.Pick(ranking.ids[q], top_k, checked);
      // Ahead of its last pick (all of a short ranking); judged on every
      // ranking, as rows of a version replaced since may be gone from the
      // next one.
      if (!checked.missed) {
        const size_t end = picked.size() < top_k ? ranking.ids[q].size()
                           : picked.empty()      ? 0  // top_k 0
                                                 : picked.back();
        checked.missed = missed.Any(ranking.ids[q], end, checked);
      }
      // Cut at `depth`, its candidates hold more.
      if (picked.size() < top_k && ranking.num_results[q] >= depth && depth < kDeepest) {
        short_queries.push_back(q);
      } else {
        KeepPicked(ranking, q, picked, checked);
      }
    }
    if (short_queries.empty()) break;
    depth = depth > kDeepest / 2 ? kDeepest : 2 * depth;
    QueryParams deeper = params;
    deeper.top_k = depth;
    const Array2D<float> rows = internal::PickRows(queries, short_queries);
    vi::RankingResults more =
        RankCandidates(kind, candidates, SelectionRows(selection, short_queries),
                       Array2DView<float>(rows.data, rows.rows, rows.cols), deeper);
    CheckWinners(more, with_metadata, checked);
    for (size_t a = 0; a < short_queries.size(); ++a) {
      const size_t q = short_queries[a];
      ranking.ids[q] = std::move(more.ids[a]);
      ranking.distances[q] = std::move(more.distances[a]);
      ranking.num_results[q] = more.num_results[a];
      if (a < more.metadata.size() && q < ranking.metadata.size()) {
        ranking.metadata[q] = std::move(more.metadata[a]);
      }
    }
    pending = std::move(short_queries);
  }
  return ranking;
}

QueryResult EncryptedIndex::FinishResult(vi::RankingResults ranking, const QueryParams& params,
                                         IndexType kind, const CheckedWinners& checked) {
  const size_t n_queries = ranking.ids.size();
  const bool with_metadata = ReadsWinnerMetadata(params, kind);
  QueryResult result;
  result.num_queries = n_queries;
  result.ids.resize(n_queries);
  if (with_metadata) ranking.metadata.assign(n_queries, {});
  for (size_t q = 0; q < n_queries; ++q) {
    result.ids[q].reserve(ranking.ids[q].size());
    if (with_metadata) ranking.metadata[q].reserve(ranking.ids[q].size());
    for (uint64_t entry : ranking.ids[q]) {
      result.ids[q].push_back(checked.ids[entry]);
      if (with_metadata) ranking.metadata[q].push_back(checked.metadata[entry]);
    }
  }
  result.distances = std::move(ranking.distances);
  result.num_results = std::move(ranking.num_results);
  result.metadata = std::move(ranking.metadata);
  return result;
}

QueryResult EncryptedIndex::RetrieveOnce(const Array2D<float>& queries, QueryParams& params,
                                         const PreFilterResult* pre, bool* missed) {
  logger_->log(INFO, "Retrieve");
  vi::CentroidSelection selection;
  std::vector<uint32_t> fetch;
  if (trained_) {
    selection = SelectLists(queries, *pre, params, /*with_distances=*/false);
    fetch.reserve(selection.probed_lists.size());
    for (uint32_t p : selection.probed_lists) fetch.push_back(pre->centroid_ids[p]);
  } else {
    client_->LoadMap();
    uint64_t total = 0;
    for (uint32_t c : client_->get_counter_map()) total += c;
    if (total > kUntrainedScanWarning) {
      logger_->log(WARNING, "Warning: querying untrained index with more than " +
                                std::to_string(kUntrainedScanWarning) +
                                " indexed vectors.\nQueries may be slow; consider calling "
                                "`TrainIndex()` to speed up queries.");
    }
    selection = UntrainedSelection(queries.rows);
    fetch = {0};
  }
  const IndexType kind = trained_ ? index_config_->index_type_ : IndexType::IVFFLAT;
  const Candidates candidates = FetchCandidates(fetch, kind, params.filters);
  if (missed != nullptr) *missed = candidates.rows.tokens_gone;
  if (!params.filters.empty() && candidates.rows.matching_ids.empty()) {
    return EmptyResult(queries.rows);
  }
  const Array2DView<float> view(queries.data, queries.rows, queries.cols);
  CheckedWinners checked;
  vi::RankingResults ranking = RankCurrent(kind, candidates, selection, view, params, checked);
  if (missed != nullptr) *missed = checked.missed || candidates.rows.tokens_gone;
  return FinishResult(std::move(ranking), params, kind, checked);
}

}  // namespace nivora
