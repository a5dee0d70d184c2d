#include "tests/api/interleaving_model.h"

#include <algorithm>
#include <iterator>

namespace nivora_test::interleavings {
namespace {

size_t Ordinal(const std::string& id) {
  const std::vector<std::string> ids = AllIds();
  return std::find(ids.begin(), ids.end(), id) - ids.begin();
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::string Metadata(const std::string& by, size_t j) {
  return "{\"by\":\"" + by + "\",\"g\":" + std::to_string(j % 2) + "}";
}

State EmptyIndex(Fate fate, int key, bool leftovers) {
  State s;
  s.fate = fate;
  s.fresh_key = key;
  s.leftovers = leftovers;
  for (const std::string& id : AllIds()) s.items[id] = {kAbsent};
  return s;
}

// The states one state may become.
std::vector<State> ApplyTo(const State& s, const Effect& e, Outcome o) {
  using Kind = Effect::Kind;
  const bool applied = o == Outcome::kApplied;
  const bool live = s.fate == Fate::kLive;
  switch (e.kind) {
    case Kind::kNone:
      return {s};
    case Kind::kWrite:
    case Kind::kWriteLoaded: {
      // A write of the run's index into a deleted or replaced one must fail;
      // one loaded by the operation writes the index under its key (the
      // run's index is under key 1).
      const bool target = e.kind == Kind::kWrite ? live
                                                 : (live && e.key == 1) || (s.fate == Fate::kFresh && s.fresh_key == e.key);
      if (!target) return applied ? std::vector<State>{} : std::vector<State>{s};
      if (o == Outcome::kNotApplied) return {s};
      State next = s;
      next.trained_last = false;
      for (const auto& [id, name] : e.writes) {
        if (applied) next.items[id] = {name};
        else next.items[id].insert(name);
      }
      next.leftovers = s.leftovers || !applied;
      return {next};
    }
    case Kind::kTrain: {
      if (!live) return applied ? std::vector<State>{} : std::vector<State>{s};
      State next = s;
      if (applied) {
        next.trained_last = true;
      } else if (o == Outcome::kInDoubt) {
        next.leftovers = true;  // the lists it was building
        next.trained_last = false;
      }
      return {next};
    }
    case Kind::kDeleteIndex: {
      if (s.fate == Fate::kGone) {
        // A deletion beside this one, or one stopped on the way, is this
        // one's to finish too; one that stopped itself leaves its rest
        // (its marker) to the next deletion or creation.
        if (o == Outcome::kNotApplied) return {s};
        if (!applied) {
          State rest = s;
          rest.leftovers = true;
          return {rest};
        }
        return {EmptyIndex(Fate::kGone, 0, false)};
      }
      if (!live) return applied ? std::vector<State>{} : std::vector<State>{s};
      if (applied) return {EmptyIndex(Fate::kGone, 0, false)};
      // Stopped on the way: before its name went, or after.
      State kept = s;
      kept.leftovers = s.leftovers || o == Outcome::kInDoubt;
      return {kept, EmptyIndex(Fate::kGone, 0, true)};
    }
    case Kind::kCreate: {
      if (s.fate != Fate::kGone) return applied ? std::vector<State>{} : std::vector<State>{s};
      // A creation under any key finishes a deletion stopped on the way:
      // nothing of the deleted index is left. One that writes after it
      // holds its items, as a write of the run's index does.
      State fresh = EmptyIndex(Fate::kFresh, e.key, !applied);
      for (const auto& [id, name] : e.writes) {
        if (applied) fresh.items[id] = {name};
        else if (o == Outcome::kInDoubt) fresh.items[id].insert(name);
      }
      if (applied) return {fresh};
      return {s, fresh};
    }
  }
  return {s};
}

bool SameFate(const State& a, const State& b) {
  return a.fate == b.fate && a.fresh_key == b.fresh_key;
}

void MergeInto(Model& model, const State& s) {
  for (State& m : model) {
    if (!SameFate(m, s)) continue;
    m.leftovers = m.leftovers || s.leftovers;
    m.trained_last = m.trained_last && s.trained_last;
    for (const auto& [id, names] : s.items) m.items[id].insert(names.begin(), names.end());
    return;
  }
  model.push_back(s);
}

}  // namespace

Version VersionOf(const std::string& id, const std::string& by) {
  const size_t j = Ordinal(id);
  const float x = 0.25f * static_cast<float>(j);
  // The old "b" lies nearest the queries, the writers' "b" farther: a
  // write of the stored items takes "b" away while it takes "a" nearer (not
  // as near), so a query beside it ranks again on other winners.
  if (by == "old" && id == "b") return {{0.3f, 0.1f}, Metadata(by, j), Text("old:" + id)};
  if (by == "old") return {{10.0f + x, 1.0f}, Metadata(by, j), Text("old:" + id)};
  if (by == "A") return {{0.5f + x, 0.05f}, Metadata(by, j), Text("A:" + id)};
  if (by == "B") return {{0.6f + x, -0.05f}, Metadata(by, j), {}};
  if (by == "C") return {{0.7f + x, 0.0f}, Metadata(by, j), Text("C:" + id)};
  return {{3.0f, 3.0f}, "{\"by\":\"probe\",\"g\":0}", {}};
}

std::string FillerId(size_t i) {
  std::string id = "f";
  id += std::to_string(i);
  return id;
}

std::vector<float> FillerVector(size_t i) {
  return {100.0f + static_cast<float>(i % 100), 100.0f + static_cast<float>(i / 100)};
}

std::string FillerMetadata(size_t i) {
  return "{\"x\":" + std::to_string(i) + ",\"h\":" + std::to_string(i % 2) + "}";
}

Model Apply(const Model& before, const Effect& effect, Outcome outcome) {
  Model after;
  for (const State& s : before) {
    for (const State& next : ApplyTo(s, effect, outcome)) MergeInto(after, next);
  }
  return after;
}

Model Union(const Model& a, const Model& b) {
  Model out = a;
  for (const State& s : b) MergeInto(out, s);
  return out;
}

std::string Describe(const Model& model) {
  if (model.empty()) return "no admissible state";
  std::string out;
  for (const State& s : model) {
    if (!out.empty()) out += " | ";
    out += s.fate == Fate::kLive ? "live" : s.fate == Fate::kGone ? "gone" : "created anew under key " + std::to_string(s.fresh_key);
    if (s.leftovers) out += " (leftovers allowed)";
    if (s.fate != Fate::kLive) continue;
    out += " {";
    for (const auto& [id, names] : s.items) {
      out += " " + id + ":";
      for (const std::string& n : names) {
        out += n;
        if (n != *names.rbegin()) out += "/";
      }
    }
    out += " }";
  }
  return out;
}

Allowed LiveView(const Model& model, int key) {
  Allowed view;
  view.fillers_must_live = true;
  view.all_live = !model.empty();
  for (const State& s : model) {
    const bool live = (s.fate == Fate::kLive && key == 1) ||
                      (s.fate == Fate::kFresh && s.fresh_key == key);
    if (!live) {
      view.all_live = false;
      continue;
    }
    view.any_live = true;
    view.fillers_may_live = view.fillers_may_live || s.fate == Fate::kLive;
    view.fillers_must_live = view.fillers_must_live && s.fate == Fate::kLive;
    for (const auto& [id, names] : s.items) view.items[id].insert(names.begin(), names.end());
  }
  if (!view.any_live) view.fillers_must_live = false;
  return view;
}

}  // namespace nivora_test::interleavings
