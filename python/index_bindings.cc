// The Python class EncryptedIndex: registration of every member (query,
// query_numpy and upsert have files of their own) and the bodies of the
// remaining ones: get, delete, train, list_ids, get_num_vectors,
// delete_index and the configuration readers.
//
// Every native call, property reads included, goes through CallNative: the
// GIL is released before the index's own mutex (and a MEMORY client's lock)
// is taken. After delete_index the configuration readers raise the
// not-connected RuntimeError instead of reading a configuration that is
// gone.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/api_docstrings.h"
#include "python/argument_errors.h"
#include "python/ids_arg.h"
#include "python/index_methods.h"
#include "python/module_state.h"
#include "python/registration.h"
#include "python/stored_text.h"

namespace py = pybind11;

namespace nivora::python {
namespace {

// Maps each recognised name to its field code in the order given and skips any other name, so
// {"metadata", "foo", "vector"} gives {METADATA, VECTOR}, and a name listed twice gives its code
// twice.
std::vector<ItemFields> GetIncludeCodes(const std::vector<std::string>& include) {
  std::vector<ItemFields> codes;
  for (const auto& name : include) {
    if (name == "vector") codes.push_back(ItemFields::VECTOR);
    if (name == "metadata") codes.push_back(ItemFields::METADATA);
    if (name == "contents") codes.push_back(ItemFields::CONTENTS);
  }
  return codes;
}

// Builds one result dict whose keys follow the order of `include` after "id". An unknown name adds
// no key, and a repeated name rewrites the same key.
py::dict ItemDict(const GetResultItem& item, const std::vector<std::string>& include,
                  const StoredPlace& where) {
  py::dict out;
  out["id"] = py::str(item.id);  // as the caller asked for it
  for (const auto& name : include) {
    if (name == "vector") {
      out["vector"] = py::cast(item.vector);
    } else if (name == "metadata") {
      out["metadata"] = StoredMetadata(item.metadata, where);
    } else if (name == "contents") {
      // The stored contents are copied into a new Python bytes object of exactly contents.size()
      // bytes, so an empty contents comes back as b''.
      out["contents"] = py::bytes(reinterpret_cast<const char*>(item.contents.data()), item.contents.size());
    }
  }
  return out;
}

py::list Get(IndexHandle& self, const IdsArg& ids_arg, const std::vector<std::string>& include) {
  // The ids are checked before anything else, so an id holding a lone surrogate raises ValueError
  // before the GIL is released or any lock is taken.
  const std::vector<std::string>& ids = CheckedIds(ids_arg);
  const std::vector<ItemFields> codes = GetIncludeCodes(include);
  // Only the native lookup runs inside CallNative. Building the dicts touches Python objects, so
  // it must wait until the GIL is back.
  const auto items = CallNative(self, [&] { return self.index->Get(ids, codes); });
  py::list out;
  for (size_t i = 0; i < items.size(); ++i) {
    // `i` counts the items as the native call returned them, which is the position each dict takes
    // in the returned list.
    out.append(ItemDict(items[i], include, StoredPlace{self, i, std::nullopt}));
  }
  return out;
}

void Delete(IndexHandle& self, const IdsArg& ids_arg) {
  const std::vector<std::string>& ids = CheckedIds(ids_arg);
  // A failure of the native delete, whatever subclass of std::runtime_error it throws, reaches
  // Python as a plain RuntimeError.
  AsRuntimeError([&] { CallNative(self, [&] { self.index->Delete(ids); }); });
}

void Train(IndexHandle& self, std::optional<CountArg> n_lists, std::optional<CountArg> batch_size,
           std::optional<CountArg> max_iters, std::optional<double> tolerance,
           std::optional<CountArg> max_memory) {
  // Each omitted argument falls back to a default: n_lists, batch_size and max_memory to 0,
  // max_iters to 100 and tolerance to 1e-6. Given counts are checked by NonNegative against the
  // rule named beside them, while tolerance is taken as given.
  TrainParams params;
  params.n_lists = NonNegative("n_lists", n_lists, kAutomaticOrPositive).value_or(0);
  params.batch_size = NonNegative("batch_size", batch_size, kAutomaticOrPositive).value_or(0);
  params.max_iters = NonNegative("max_iters", max_iters, kNonNegative).value_or(100);
  params.tolerance = tolerance.value_or(1e-6);
  params.max_memory = NonNegative("max_memory", max_memory, kNonNegative).value_or(0);
  AsRuntimeError([&] { CallNative(self, [&] { self.index->TrainIndex(params); }); });
}

py::typing::List<py::str> ListIds(IndexHandle& self) {
  // Unlike get and delete, a failure of the native listing is raised as ValueError, because
  // AsValueError also converts std::runtime_error.
  const std::vector<std::string> ids =
      AsValueError([&] { return CallNative(self, [&] { return self.index->ListIDs(); }); });
  py::typing::List<py::str> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each id is converted through StoredText, which is given its position in the list and the "id
    // list" label for the place it comes from.
    out.append(StoredText(ids[i], "id", StoredPlace{self, i, std::nullopt, "id list"}));
  }
  return out;
}

size_t GetNumVectors(IndexHandle& self) {
  // Even this count goes through CallNative, so waiting for the index's mutex never happens while
  // the GIL is held.
  return CallNative(self, [&] { return self.index->get_num_vectors(); });
}

void DeleteIndex(IndexHandle& self) {
  AsRuntimeError([&] { CallNative(self, [&] { self.index->DeleteIndex(); }); });
}

py::dict IndexConfigDict(const IndexHandle& self) {
  // The configuration is read once, in a single native call, and all seven keys come from that one
  // copy. The dict therefore cannot mix values read at different moments.
  const auto config = self.Config();
  py::dict out;
  out["dimension"] = config->dimension();
  out["metric"] = MetricToString(config->metric_);
  out["index_type"] = IndexTypeToString(config->index_type_);
  out["n_lists"] = config->n_lists();
  out["pq_dim"] = config->pq_dim();
  out["pq_bits"] = config->pq_bits();
  out["sq_bits"] = config->sq_bits();
  return out;
}

}  // namespace

// With get's default include, each returned dict has the keys id, vector, contents and metadata,
// in that order. The configuration readers (index_type, n_lists, dimension and metric) each fetch
// a fresh copy through Config() on every access. is_trained and index_name ask the index directly.
void RegisterEncryptedIndex(IndexClass& cls) {
  cls.def("is_trained",
           [](const IndexHandle& self) {
             return CallNative(self, [&] { return self.index->is_trained(); });
           },
           docs::kIsTrained)
      .def("index_name",
           [](const IndexHandle& self) {
             return CallNative(self, [&] { return self.index->index_name(); });
           },
           docs::kIndexName)
      .def("index_type",
           [](const IndexHandle& self) { return IndexTypeToString(self.Config()->index_type_); },
           docs::kIndexType)
      .def("index_config", &IndexConfigDict, docs::kIndexConfig)
      .def_property_readonly(
          "n_lists", [](const IndexHandle& self) { return self.Config()->n_lists(); }, docs::kNLists)
      .def_property_readonly(
          "dimension", [](const IndexHandle& self) { return self.Config()->dimension(); },
          docs::kDimension)
      .def_property_readonly(
          "metric", [](const IndexHandle& self) { return MetricToString(self.Config()->metric_); },
          docs::kMetric)
      .def("delete_index", &DeleteIndex, docs::kDeleteIndex)
      .def("get", &Get, py::arg("ids"),
           py::arg("include") = std::vector<std::string>{"vector", "contents", "metadata"}, docs::kGet)
      .def("train", &Train, py::arg("n_lists") = py::none(), py::arg("batch_size") = py::none(),
           py::arg("max_iters") = py::none(), py::arg("tolerance") = py::none(),
           py::arg("max_memory") = py::none(), docs::kTrain)
      .def("upsert", &UpsertBinding, py::arg("arg1"), py::arg("arg2") = py::none(), docs::kUpsert)
      .def("delete", &Delete, py::arg("ids"), docs::kDelete)
      .def("query_numpy", &QueryNumpyBinding, py::arg("query_vectors").noconvert(),
           py::arg("top_k") = 100, py::arg("n_probes") = 0, py::arg("greedy") = false,
           py::arg("batch") = false, docs::kQueryNumpy)
      .def("query", &QueryBinding, py::arg("query_vectors") = py::none(),
           py::arg("query_contents") = py::none(), py::arg("top_k") = py::none(),
           py::arg("n_probes") = py::none(), py::arg("filters") = py::dict(),
           py::arg("include") = std::vector<std::string>{"distance", "metadata"}, py::arg("greedy") = false,
           docs::kQuery)
      .def("get_num_vectors", &GetNumVectors, docs::kGetNumVectors)
      .def("list_ids", &ListIds, docs::kListIds);
}

}  // namespace nivora::python
