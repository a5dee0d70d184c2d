// The bodies of the EncryptedIndex methods that have a file of their own
// (query and query_numpy, upsert); index_bindings.cc registers them with
// the rest of the class. Each runs on the calling Python thread with the GIL
// held for Python conversions and releases it around the native call.
#ifndef NIVORA_PYTHON_INDEX_METHODS_H_
#define NIVORA_PYTHON_INDEX_METHODS_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/argument_errors.h"
#include "python/native_call.h"

namespace nivora::python {

// EncryptedIndex.query: nearest neighbours as dicts; one query vector gives
// its list alone.
pybind11::object QueryBinding(IndexHandle& self, const pybind11::object& query_vectors,
                              const pybind11::object& query_contents,
                              std::optional<CountArg> top_k, std::optional<CountArg> n_probes,
                              const pybind11::dict& filters,
                              const std::vector<std::string>& include, bool greedy);

// The array type query_numpy reads in place: C-contiguous native float32,
// never converted.
using QueryArray = pybind11::array_t<float, pybind11::array::c_style>;

// query_numpy's query_vectors as given: any object, so that the binding can
// name a wrong type, dtype or layout instead of Python listing the whole
// signature. Typed like a float32 array.
struct QueryArrayArg {
  pybind11::object given;
};

// EncryptedIndex.query_numpy: integer ids in an int64 array, -1 padded, with
// min(top_k, items the index holds) columns. Anything but a QueryArray of 1
// or 2 dimensions raises TypeError "query_vectors must be a C-contiguous
// float32 NumPy array, not ..." naming what it is.
pybind11::array_t<int64_t> QueryNumpyBinding(IndexHandle& self, const QueryArrayArg& query_vectors,
                                             CountArg top_k, CountArg n_probes, bool greedy,
                                             bool batch);

// EncryptedIndex.upsert: a list of item dicts, or ids and a float32 matrix.
// Every failure is raised as ValueError.
void UpsertBinding(IndexHandle& self, const pybind11::object& arg1, const pybind11::object& arg2);

}  // namespace nivora::python

namespace pybind11::detail {

template <>
struct type_caster<nivora::python::QueryArrayArg> {
  PYBIND11_TYPE_CASTER(nivora::python::QueryArrayArg,
                       make_caster<nivora::python::QueryArray>::name);

  bool load(handle src, bool) {
    value.given = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const nivora::python::QueryArrayArg& arg, return_value_policy, handle) {
    return arg.given.inc_ref();
  }
};

}  // namespace pybind11::detail

#endif  // NIVORA_PYTHON_INDEX_METHODS_H_
