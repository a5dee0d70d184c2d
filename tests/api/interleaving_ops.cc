#include "tests/api/interleaving_ops.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <utility>

#include "core/test_points.h"
#include "encrypted_index/client.h"
#include "encrypted_index/deletion_marker.h"
#include "encrypted_index/writer_lease.h"

namespace nivora_test::interleavings {
namespace {

using nivora::EncryptedIndex;

nivora::Array2D<float> VectorsOf(const std::vector<std::string>& ids, const std::string& by) {
  nivora::Array2D<float> m(ids.size(), kDim);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Version v = VersionOf(ids[i], by);
    std::copy(v.vector.begin(), v.vector.end(), m.row(i));
  }
  return m;
}

// `by`'s upsert of ids; B's carries no contents.
void UpsertAs(EncryptedIndex& index, const std::vector<std::string>& ids, const std::string& by) {
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  for (const std::string& id : ids) {
    const Version v = VersionOf(id, by);
    if (by != "B") contents.push_back(v.contents);
    metadata.push_back(v.metadata);
  }
  index.Upsert(ids, VectorsOf(ids, by), contents, metadata);
}

nivora::TrainParams Training() {
  nivora::TrainParams params;
  params.n_lists = 2;
  params.max_iters = 2;
  return params;
}

// The index ids and config item names an index created under key 2 uses:
// what may stay once it replaced the run's index.
struct OtherKeyIndex {
  std::set<uint64_t> indexes;
  std::set<std::string> names;
};

// What the index created under the other key holds in `stores`: the ids of
// its items, record, log and lists of its first generations, under the
// store salt its creation drew, and its config items.
OtherKeyIndex OtherKeyIds(SharedStores& stores) {
  const std::array<uint8_t, 32> derivation =
      StoredDerivationKey(stores.raw(BackingStoreType::CONFIG), KeyOf(2), kName);
  OtherKeyIndex found;
  found.indexes = {ReferenceIndexId(derivation, kName),
                   ReferenceIndexId(ReferenceHMAC(derivation, std::string(kName) + ".list_ids"),
                                    "change log")};
  // No run trains the index it creates more than a few times.
  for (uint64_t g = 1; g <= 4; ++g) found.indexes.insert(ReferenceListId(derivation, kName, g));
  for (const char* suffix : {".nei", ".nvs", ".nvs.1", ".nvs.2", ".nvs.3", ".nvs.4"}) {
    found.names.insert(std::string(kName) + suffix);
  }
  return found;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += ", ";
    out += line;
  }
  return out;
}

// What a reader reads of every test item: vector and metadata per id.
std::map<std::string, std::pair<std::vector<float>, std::string>> ReadItems(EncryptedIndex& index) {
  std::map<std::string, std::pair<std::vector<float>, std::string>> items;
  for (const nivora::GetResultItem& item : index.Get(AllIds(), {})) {
    items[item.id] = {item.vector, item.metadata};
  }
  return items;
}

// Whether a query's distance is v's (Euclidean, or squared).
bool DistanceOf(const std::vector<float>& v, float reported) {
  double sq = 0;
  for (float x : v) sq += static_cast<double>(x) * x;
  const double tolerance = 1e-3 * (1.0 + sq);
  return std::abs(reported - std::sqrt(sq)) < tolerance || std::abs(reported - sq) < tolerance;
}

}  // namespace

std::string OpName(Op op, Base base) {
  switch (op) {
    case Op::kUpsertNew: return "upsert_new_ids";
    case Op::kUpsertAgain: return "upsert_again";
    case Op::kDelete: return "delete";
    case Op::kGet: return "get";
    case Op::kListIds: return "list_ids";
    case Op::kQuery: return "query";
    case Op::kQueryFiltered: return "query_filtered";
    case Op::kTrain: return base == Base::kLargeTrained ? "train_again" : "train_first";
    case Op::kDeleteIndex: return "delete_index";
    case Op::kCreateSameKey: return "create_index_same_key";
    case Op::kCreateOtherKey: return "create_index_other_key";
    case Op::kLoadIndex: return "load_index";
    case Op::kCreateSameKeyAndWrite: return "create_index_same_key_and_write";
    case Op::kCreateOtherKeyAndWrite: return "create_index_other_key_and_write";
    case Op::kLoadIndexAndWrite: return "load_index_and_write";
    case Op::kQueryFiller: return "query_at_filler";
    case Op::kQueryFillerFiltered: return "query_at_filler_filtered";
    case Op::kTrainRepeatedly: return base == Base::kLargeTrained ? "train_again_thrice" : "train_thrice";
  }
  return "?";
}

bool Done::NotUndone() const {
  return raised && error.find("could not be undone") != std::string::npos;
}

bool IsCreation(Op op) {
  return op == Op::kCreateSameKey || op == Op::kCreateOtherKey || op == Op::kCreateSameKeyAndWrite ||
         op == Op::kCreateOtherKeyAndWrite;
}

bool IsRead(Op op) {
  return op == Op::kGet || op == Op::kListIds || op == Op::kQuery || op == Op::kQueryFiltered ||
         op == Op::kQueryFiller || op == Op::kQueryFillerFiltered;
}

Effect EffectOf(Op op, const std::string& by) {
  Effect e;
  switch (op) {
    case Op::kUpsertNew:
    case Op::kUpsertAgain:
      e.kind = Effect::Kind::kWrite;
      for (const std::string& id : op == Op::kUpsertNew ? kNewIds : kStoredIds) e.writes[id] = by;
      return e;
    case Op::kDelete:
      e.kind = Effect::Kind::kWrite;
      for (const std::string& id : kDeletedIds) e.writes[id] = kAbsent;
      return e;
    case Op::kTrain:
    case Op::kTrainRepeatedly:
      e.kind = Effect::Kind::kTrain;
      return e;
    case Op::kDeleteIndex:
      e.kind = Effect::Kind::kDeleteIndex;
      return e;
    case Op::kCreateSameKey:
    case Op::kCreateOtherKey:
    case Op::kCreateSameKeyAndWrite:
    case Op::kCreateOtherKeyAndWrite:
      e.kind = Effect::Kind::kCreate;
      e.key = op == Op::kCreateSameKey || op == Op::kCreateSameKeyAndWrite ? 1 : 2;
      if (op == Op::kCreateSameKeyAndWrite || op == Op::kCreateOtherKeyAndWrite) {
        for (const std::string& id : kNewIds) e.writes[id] = by;
      }
      return e;
    case Op::kLoadIndexAndWrite:
      e.kind = Effect::Kind::kWriteLoaded;
      for (const std::string& id : kNewIds) e.writes[id] = by;
      return e;
    default:
      return e;
  }
}

void Prepare(Prepared& p) {
  Process setup(p.stores, "setup");
  nivora::IndexIVFFlat config(kDim);
  auto index = CreateIndexIn(setup, kName, KeyOf(1), config);
  UpsertAs(*index, kStoredIds, "old");
  if (p.base != Base::kSmall) {
    if (p.fillers == 0) p.fillers = kFillers;
    p.lists = 2;
    std::vector<std::string> ids;
    nivora::Array2D<float> vectors(p.fillers, kDim);
    for (size_t i = 0; i < p.fillers; ++i) {
      ids.push_back(FillerId(i));
      const std::vector<float> v = FillerVector(i);
      std::copy(v.begin(), v.end(), vectors.row(i));
    }
    std::vector<std::string> metadata;
    for (size_t i = 0; p.labelled && i < p.fillers; ++i) metadata.push_back(FillerMetadata(i));
    index->Upsert(ids, vectors, {}, metadata);
  }
  if (p.base == Base::kLargeTrained) {
    index->TrainIndex(Training());
    if (!index->is_trained()) throw std::runtime_error("the prepared index did not train");
  }
  p.baseline = Inspect(p.stores, kName, KeyOf(1));
}

Model StartingModel() {
  State s;
  for (const std::string& id : AllIds()) s.items[id] = {kAbsent};
  for (const std::string& id : kStoredIds) s.items[id] = {"old"};
  return {s};
}

Done Perform(Op op, Party& c, const std::string& by, uint64_t lists) {
  Done done;
  try {
    const bool at_filler = op == Op::kQueryFiller || op == Op::kQueryFillerFiltered;
    done.ask = {op == Op::kQueryFiltered || op == Op::kQueryFillerFiltered, c.top_k, lists,
                at_filler ? std::optional<size_t>(c.filler) : std::nullopt, c.query_metadata};
    switch (op) {
      case Op::kUpsertNew: UpsertAs(*c.index, kNewIds, by); break;
      case Op::kUpsertAgain: UpsertAs(*c.index, kStoredIds, by); break;
      case Op::kDelete: c.index->Delete(kDeletedIds); break;
      case Op::kGet: done.got = c.index->Get(AllIds(), {}); break;
      case Op::kListIds: done.listed = c.index->ListIDs(); break;
      case Op::kQuery:
      case Op::kQueryFiltered: done.queried = RunQuery(*c.index, done.ask); break;
      case Op::kQueryFiller:
      case Op::kQueryFillerFiltered:
        done.queried = RunQuery(*c.index, done.ask);
        for (size_t q = 1; q < kFillerQueries; ++q) {
          QueryAsk next = done.ask;
          next.at_filler = (c.filler + q * kFillerStep) % kFillers;
          done.queried_next.emplace_back(next, RunQuery(*c.index, next));
        }
        break;
      case Op::kTrain: c.index->TrainIndex(Training()); break;
      case Op::kTrainRepeatedly:
        for (int t = 0; t < 3; ++t) c.index->TrainIndex(Training());
        break;
      case Op::kDeleteIndex: c.index->DeleteIndex(); break;
      case Op::kCreateSameKey:
      case Op::kCreateOtherKey:
      case Op::kCreateSameKeyAndWrite:
      case Op::kCreateOtherKeyAndWrite: {
        const Effect effect = EffectOf(op, by);
        nivora::IndexIVFFlat config(kDim);
        auto created = CreateIndexIn(*c.process, kName, KeyOf(effect.key), config);
        c.index = std::move(created);
        c.key = effect.key;
        c.created = true;
        if (!effect.writes.empty()) UpsertAs(*c.index, kNewIds, by);
        break;
      }
      case Op::kLoadIndex: c.index = LoadIndexIn(*c.process, kName, KeyOf(1)); break;
      case Op::kLoadIndexAndWrite:
        c.index = LoadIndexIn(*c.process, kName, KeyOf(1));
        c.key = 1;
        UpsertAs(*c.index, kNewIds, by);
        break;
    }
  } catch (const std::exception& e) {
    done.raised = true;
    done.error = e.what();
  }
  return done;
}

Party Open(SharedStores& stores, const std::string& identity, bool cached, int cpu_threads) {
  Party c;
  c.process = std::make_unique<Process>(stores, identity, cached, cpu_threads);
  c.index = LoadIndexIn(*c.process, kName, KeyOf(1));
  return c;
}

bool RaiseExplained(Op op, const Model& window, bool beside_training) {
  const Allowed live = LiveView(window);
  if (IsCreation(op)) {
    return std::any_of(window.begin(), window.end(),
                       [](const State& s) { return s.fate != Fate::kGone; });
  }
  if (!live.all_live) return true;
  return beside_training && !IsRead(op);
}

void JudgeOperation(Checker& checker, Findings& findings, const std::string& who, Op op,
                    const Done& done, const Model& window, bool faulted, bool beside_training) {
  if (done.raised) {
    if (!faulted && !RaiseExplained(op, window, beside_training)) {
      findings.Add("operations on a stored index do not fail",
                   who + " raised: " + done.error + " (model: " + Describe(window) + ")");
    }
    return;
  }
  if (!IsRead(op)) return;
  const Allowed allowed = LiveView(window);
  if (!allowed.any_live) {
    findings.Add("operations on a deleted index fail", who + " returned");
    return;
  }
  if (op == Op::kGet) checker.Get(who, done.got, allowed);
  if (op == Op::kListIds) checker.ListIds(who, done.listed, allowed);
  if (op == Op::kQuery || op == Op::kQueryFiltered || op == Op::kQueryFiller || op == Op::kQueryFillerFiltered) {
    checker.Query(who, done.queried, done.ask, allowed);
    for (const auto& [ask, queried] : done.queried_next) checker.Query(who, queried, ask, allowed);
  }
}

void Ending::Judge(const Model& end) {
  Readers(end);
  OtherKey(end);
  OpenClients(end);
  LateWrite(end);
  if (fresh_write) FreshWrite(end);
  CreatedWrites();
  Remains(end);  // last: its sweep deletes what is stored
  if (finish != nullptr) Finish();
}

void Ending::Readers(const Model& end) {
  const Allowed under_key = LiveView(end, 1);
  // A fresh process reads through caches of its own; an index object on
  // the in-process stores reads the stores themselves.
  bool opened = false;
  for (const bool cached : {true, false}) {
    const std::string who = cached ? "fresh client" : "fresh uncached client";
    Party fresh;
    fresh.process = std::make_unique<Process>(stores, prefix + (cached ? "fresh" : "fresh-uncached"), cached);
    try {
      fresh.index = LoadIndexIn(*fresh.process, kName, KeyOf(1));
    } catch (const std::exception& e) {
      if (under_key.all_live) findings.Add("acknowledged index found", who + ": load raised: " + e.what());
      continue;
    }
    if (!under_key.any_live) {
      findings.Add("a deleted index stays deleted", who + ": it opens under its key; model: " + Describe(end));
      return;
    }
    checker.ReadAll(who, *fresh.index, under_key, lists);
    opened = true;
  }
  if (opened) Stores(end);
}

void Ending::OtherKey(const Model& end) {
  const Allowed other = LiveView(end, 2);
  if (!other.all_live) return;
  Process reader(stores, prefix + "other-key");
  try {
    auto index = LoadIndexIn(reader, kName, KeyOf(2));
    checker.ReadAll("fresh client of the other key", *index, other, lists);
  } catch (const std::exception& e) {
    findings.Add("acknowledged index found", std::string("other key: load raised: ") + e.what());
  }
}

// A deletion that ended, or a creation under another key that finished
// one, leaves nothing of the deleted index.
void Ending::Remains(const Model& end) {
  const bool all_gone = std::all_of(end.begin(), end.end(), [](const State& s) { return s.fate == Fate::kGone; });
  const bool all_other_key = std::all_of(end.begin(), end.end(), [](const State& s) {
    return s.fate == Fate::kFresh && s.fresh_key == 2;
  });
  const bool leftovers = std::any_of(end.begin(), end.end(), [](const State& s) { return s.leftovers; });
  // A killed writer's lease, and the marker a deletion beside it kept,
  // stay until the lease expires (runs here share the takeover time, and
  // keep it: the sweep of runs that take stopped deletions over at once
  // removes them).
  std::set<uint64_t> leases;
  std::set<std::string> markers;
  if (lease_may_stay) {
    leases.insert(nivora_encrypted_index::internal::encrypted_index::WriterLeaseId(kName));
    markers.insert(std::string(kName) + nivora_encrypted_index::internal::encrypted_index::kDeletionMarkerSuffix);
  }
  // A write or training overtaken by the deletion may leave records when
  // it dies or fails: what runs next removes them.
  if (!leftovers && !(sweep && faulted)) {
    if (all_gone) {
      const std::string left = JoinLines(stores.Remains(leases, markers));
      if (!left.empty()) findings.Add("nothing of a deleted index is left", left);
    }
    if (all_other_key) {
      OtherKeyIndex fresh = OtherKeyIds(stores);
      fresh.indexes.insert(leases.begin(), leases.end());
      fresh.indexes.insert(made_by_the_woken_dead.begin(), made_by_the_woken_dead.end());
      fresh.names.insert(markers.begin(), markers.end());
      const std::string left = JoinLines(stores.Remains(fresh.indexes, fresh.names));
      if (!left.empty()) {
        findings.Add("nothing of a deleted index is left", "after a creation under another key: " + left);
      }
    }
  }
  if (sweep && (all_gone || all_other_key)) Sweep(all_gone);
}

// A creation under another key (when the name is free) and the deletion
// of that index leave nothing of any index the name had.
void Ending::Sweep(bool gone) {
  Process sweeper(stores, prefix + "sweeper");
  try {
    std::unique_ptr<EncryptedIndex> index;
    if (gone) {
      nivora::IndexIVFFlat config(kDim);
      index = CreateIndexIn(sweeper, kName, KeyOf(2), config);
    } else {
      index = LoadIndexIn(sweeper, kName, KeyOf(2));
    }
    index->DeleteIndex();
  } catch (const std::exception& e) {
    findings.Add("a deleted name can be created and deleted again", e.what());
    return;
  }
  const std::string left = JoinLines(stores.Remains());
  if (!left.empty()) {
    findings.Add("nothing of a deleted index is left", "after the next creation and deletion: " + left);
  }
}

// Once every lease and marker has expired, a listed name loads under the
// key of the index that holds it, and a deletion through it succeeds, or a
// creation under any key finishes the name; a creation and deletion after
// that leave nothing of any index the name had (what a writer killed
// before it noticed a deletion left, the deletion's marker names: those
// go too).
void Ending::Finish() {
  finish->MoveOn(static_cast<int64_t>(nivora_encrypted_index::internal::encrypted_index::DeletionTakeoverSeconds()) + 1);
  const bool listed = stores.raw(BackingStoreType::CONFIG).ConfigItemExists(std::string(kName) + ".nei");
  Process finisher(stores, prefix + "finisher", /*cached=*/false);
  bool deleted = false;
  for (const int key : {1, 2}) {
    std::unique_ptr<EncryptedIndex> index;
    try {
      index = LoadIndexIn(finisher, kName, KeyOf(key));
    } catch (const std::exception&) {
      continue;
    }
    try {
      index->DeleteIndex();
      deleted = true;
      break;
    } catch (const std::exception& e) {
      findings.Add("a deletion through a handle finishes the name",
                   "under key " + std::to_string(key) + ": " + e.what());
      return;
    }
  }
  try {
    nivora::IndexIVFFlat config(kDim);
    CreateIndexIn(finisher, kName, KeyOf(2), config)->DeleteIndex();
  } catch (const std::exception& e) {
    if (listed && !deleted) {
      findings.Add("a listed name loads under the key of its index, or a creation finishes it",
                   std::string("it loads under no key; create_index under another key once every lease expired: ") +
                       e.what());
    } else {
      findings.Add("a deleted name can be created and deleted again", e.what());
    }
    return;
  }
  const std::string left = JoinLines(stores.Remains(made_by_the_woken_dead));
  const size_t leases =
      stores.raw(BackingStoreType::INDEX).GetAllKeys(nivora_encrypted_index::internal::encrypted_index::WriterLeaseId(kName)).size();
  if (!left.empty()) {
    findings.Add("nothing of any index of the name is left after the last deletion",
                 left + (leases == 0 ? "" : " (" + std::to_string(leases) + " of them writer leases)"));
  }
}

void Ending::OpenClients(const Model& end) {
  StoresRead stores_read;
  std::set<const Process*> seen;  // a process two clients share is read by each
  for (Party* party : open) {
    if (!party->index || !party->index->engine() || party->process->steps.dead) continue;
    const std::string who = party->process->quantizer_location() +
                            (seen.insert(party->process.get()).second ? "" : " (its second client)");
    const Allowed strict = LiveView(end, party->key);
    if (!strict.all_live) continue;
    // An index object opened before a creation is of the index that was
    // there: the one created anew under the name refuses it.
    const bool replaced = std::any_of(end.begin(), end.end(), [](const State& s) { return s.fate != Fate::kLive; });
    Allowed allowed = strict;
    // A killed write never logged stays unseen by caches it never reached,
    // until the index is opened again.
    const Model start = StartingModel();
    for (const auto& [id, names] : start[0].items) {
      if (killed_items.count(id)) allowed.items[id].insert(names.begin(), names.end());
    }
    if (party->created || !replaced) checker.ReadAll(who + " as it is", *party->index, allowed, lists);
    try {
      auto reopened = LoadIndexIn(*party->process, kName, KeyOf(party->key));
      checker.ReadAll(who + ", the index opened again", *reopened, strict, lists);
      if (reopened_reads_stores) {
        ReadsStores(who, *reopened, party->key, counted_early.count(party) != 0, stores_read);
      }
    } catch (const std::exception& e) {
      findings.Add("acknowledged index found", who + " reopening raised: " + e.what());
    }
  }
}

// Opened again, a cached reader reads each item as the stores hold it: a
// write killed after making its items current and before it was logged
// too, unless its caches counted that write's positions before it stored
// its tokens (then only a refill or a later change naming them shows it).
void Ending::ReadsStores(const std::string& who, EncryptedIndex& reopened, int key, bool counted_early_here,
                         StoresRead& stores_read) {
  if (!stores_read.count(key)) {
    std::optional<ItemsRead>& read = stores_read[key];
    Process reader(stores, prefix + "store-reader-" + std::to_string(key), /*cached=*/false);
    try {
      read = ReadItems(*LoadIndexIn(reader, kName, KeyOf(key)));
    } catch (const std::exception&) {
      read.reset();  // judged by the readers
    }
  }
  const std::optional<ItemsRead>& held = stores_read[key];
  if (!held) return;
  const auto read = ReadItems(reopened);
  for (const std::string& id : AllIds()) {
    const auto a = read.find(id);
    const auto b = held->find(id);
    const bool same = (a == read.end()) == (b == held->end()) && (a == read.end() || a->second == b->second);
    if (same) continue;
    // Read as before only where the stores hold what the killed write
    // left: the item removed, or its version.
    const bool removed = b == held->end() && killed_removals.count(id);
    bool killed_version = false;
    for (auto k = killed_versions.lower_bound({id, ""}); k != killed_versions.end() && k->first == id; ++k) {
      killed_version = killed_version || (b != held->end() && b->second.first == VersionOf(id, k->second).vector);
    }
    if (removed || (counted_early_here && killed_version)) continue;
    findings.Add("a cached reader that opens the index again reads what the stores hold",
                 who + " differs from an uncached reader on " + id);
  }
}

void Ending::Stores(const Model& end) {
  Model live;
  for (const State& s : end) {
    if (s.fate == Fate::kLive) live.push_back(s);
  }
  if (live.empty()) return;
  Process reader(stores, prefix + "engine");
  try {
    auto config = reader.EngineConfig<nivora_encrypted_index::ExistingIndexConfig>(kName, KeyOf(1));
    nivora_encrypted_index::Client engine(config, TestLogger());
    std::vector<uint32_t> list_ids(engine.vocab_size());
    for (uint32_t l = 0; l < list_ids.size(); ++l) list_ids[l] = l;
    nivora_encrypted_index::RetrieveNeighborsResult tokens;
    engine.RetrieveNeighbors(list_ids, tokens);
    checker.Stored(Inspect(stores, kName, KeyOf(1)), tokens, live);
  } catch (const std::exception& e) {
    findings.Add("readers of a stored index do not fail", std::string("engine client: ") + e.what());
  }
}

// A client that opened the index before the run writes last: when told it
// succeeded, a reader of the name under its key finds the write; and once
// that change is logged, every reader that caught up reads each item (a
// killed write's too) one way, alike to get, list_ids and queries.
// "" when a fresh reader of the name under `key` (cached or not) finds
// the probe's write; else what it found.
std::string Ending::ProbeMissing(const std::string& reader_name, int key, bool cached) {
  try {
    Process reader(stores, prefix + reader_name, cached);
    const auto items = ReadItems(*LoadIndexIn(reader, kName, KeyOf(key)));
    const auto probe = items.find(kProbeId);
    if (probe == items.end() || probe->second.first != VersionOf(kProbeId, "probe").vector) {
      return "a fresh get does not find it";
    }
  } catch (const std::exception& e) {
    return std::string("a fresh client cannot open the index: ") + e.what();
  }
  return "";
}

// A handle of an index created in the run that acknowledges a write at the
// end wrote the index that holds the name: a fresh reader under its key
// finds the write.
void Ending::CreatedWrites() {
  for (Party* party : open) {
    if (!party->created || !party->index || !party->index->engine() || party->process->steps.dead) continue;
    try {
      UpsertAs(*party->index, {kProbeId}, "probe");
    } catch (const std::exception&) {
      continue;  // refused: nothing acknowledged
    }
    const std::string missing = ProbeMissing("created-reader", party->key, false);
    if (!missing.empty()) {
      findings.Add("acknowledged writes are found",
                   party->process->quantizer_location() + ", which created the index, wrote at the end: " + missing);
    }
  }
}

void Ending::LateWrite(const Model& end) {
  if (late == nullptr || !late->index) return;
  try {
    UpsertAs(*late->index, {kProbeId}, "probe");
  } catch (const std::exception&) {
    return;  // refused: nothing acknowledged
  }
  if (!LiveView(end, 1).any_live) {
    findings.Add("acknowledged writes are found",
                 "a late write succeeded on an index the model says is gone: " + Describe(end));
    return;
  }
  if (const std::string missing = ProbeMissing("late-reader", 1, true); !missing.empty()) {
    findings.Add("acknowledged writes are found", "a late write succeeded, " + missing);
    return;
  }
  const bool replaced = std::any_of(end.begin(), end.end(), [](const State& s) { return s.fate != Fate::kLive; });
  std::vector<std::pair<std::string, EncryptedIndex*>> caught_up = {{"the late writer", late->index.get()}};
  std::set<const Process*> seen;
  for (Party* party : open) {
    if (party->index && party->index->engine() && !party->process->steps.dead && party->key == 1 &&
        (party->created || !replaced)) {
      caught_up.emplace_back(party->process->quantizer_location() +
                                 (seen.insert(party->process.get()).second ? "" : " (its second client)"),
                             party->index.get());
    }
  }
  for (const auto& [who, reader_index] : caught_up) OneWay(who, *reader_index);
}

// An index created in the run that the model says is there, under either
// key, is whole: a client that opens it now writes, and a fresh reader
// finds the write.
void Ending::FreshWrite(const Model& end) {
  // Where the index of the run stands, the late writer wrote already.
  const bool created = std::any_of(end.begin(), end.end(), [](const State& s) { return s.fate == Fate::kFresh; });
  for (const int key : {1, 2}) {
    if (!created || !LiveView(end, key).all_live) continue;
    const std::string who = "a fresh writer under key " + std::to_string(key);
    try {
      Process writer(stores, prefix + "fresh-writer-" + std::to_string(key));
      UpsertAs(*LoadIndexIn(writer, kName, KeyOf(key)), {kProbeId}, "probe");
    } catch (const std::exception& e) {
      findings.Add("an index that stands takes writes", who + ": " + e.what());
      continue;
    }
    const std::string missing = ProbeMissing("fresh-writer-reader-" + std::to_string(key), key, false);
    if (!missing.empty()) findings.Add("an index that stands takes writes", who + ": " + missing);
  }
}

void Ending::OneWay(const std::string& who, EncryptedIndex& index) {
  try {
    const auto items = ReadItems(index);
    const std::vector<std::string> listed = index.ListIDs();
    const nivora::QueryResult queried = RunQuery(index, {false, 32, lists, std::nullopt, false});
    for (const std::string& id : AllIds()) {
      const auto got = items.find(id);
      const bool in_list = std::find(listed.begin(), listed.end(), id) != listed.end();
      const float* distance = nullptr;
      for (size_t r = 0; queried.num_queries == 1 && r < queried.ids[0].size(); ++r) {
        if (queried.ids[0][r] == id) distance = &queried.distances[0][r];
      }
      const bool alike = got == items.end()
                             ? !in_list && distance == nullptr
                             : in_list && distance != nullptr && DistanceOf(got->second.first, *distance);
      if (!alike) {
        std::string how = std::string(" (get ") + (got == items.end() ? "absent" : "found") +
                          ", listed " + (in_list ? "yes" : "no") + ", queried " +
                          (distance ? "at " + std::to_string(*distance) : std::string("no")) + ")";
        findings.Add("after a logged change, a reader that caught up reads each item one way (V5)",
                     who + ": get, list_ids and the query differ on " + id + how);
      }
    }
  } catch (const std::exception& e) {
    findings.Add("readers of a stored index do not fail", who + ": " + e.what());
  }
}

TrainingAtFillers::TrainingAtFillers() { nivora::internal::SetTestTrainingMinimum(kFillers); }
TrainingAtFillers::~TrainingAtFillers() { nivora::internal::SetTestTrainingMinimum(0); }

QuietErrors::QuietErrors() : err_(std::cerr.rdbuf(nullptr)) {}
QuietErrors::~QuietErrors() {
  std::cerr.rdbuf(err_);
  std::cerr.clear();
}

}  // namespace nivora_test::interleavings
