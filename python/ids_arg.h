// The ids of get and delete: taken as pybind11 takes a list of str (any
// sequence but str and bytes, a set, dict keys or a generator), and, where
// an element is a str that UTF-8 cannot encode (it holds a lone surrogate),
// kept with that element named, so that the binding raises a ValueError
// saying so instead of Python listing the whole signature. Typed like
// std::vector<std::string>.
//
// Runs with the GIL held.
#ifndef NIVORA_PYTHON_IDS_ARG_H_
#define NIVORA_PYTHON_IDS_ARG_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "python/argument_errors.h"

namespace nivora::python {

struct IdsArg {
  std::vector<std::string> ids;
  std::string refused;  // "ids[i] cannot be encoded as UTF-8 (...)"; else empty
};

// arg's ids; a refused one raises ValueError with its message.
inline const std::vector<std::string>& CheckedIds(const IdsArg& arg) {
  if (!arg.refused.empty()) throw pybind11::value_error(arg.refused);
  return arg.ids;
}

}  // namespace nivora::python

namespace pybind11::detail {

template <>
struct type_caster<nivora::python::IdsArg> {
  using Ids = std::vector<std::string>;
  PYBIND11_TYPE_CASTER(nivora::python::IdsArg, make_caster<Ids>::name);

  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return false;
    // An iterable that is no sequence is read once, into a tuple, as the
    // list caster would: both looks below read the same elements.
    object elements = reinterpret_borrow<object>(src);
    if (!isinstance<sequence>(src)) {
      if (!convert) return false;
      elements = tuple(reinterpret_borrow<iterable>(src));
    }
    make_caster<Ids> list;
    if (list.load(elements, convert)) {
      value = {cast_op<Ids&&>(std::move(list)), std::string()};
      return true;
    }
    size_t i = 0;
    for (const handle element : elements) {
      if (isinstance<str>(element) && PyUnicode_AsUTF8AndSize(element.ptr(), nullptr) == nullptr) {
        PyErr_Clear();
        value = {Ids(), nivora::python::HoldsLoneSurrogate("ids[" + std::to_string(i) + "]")};
        return true;
      }
      ++i;
    }
    return false;
  }

  static handle cast(const nivora::python::IdsArg& arg, return_value_policy policy,
                     handle parent) {
    return make_caster<Ids>::cast(arg.ids, policy, parent);
  }
};

}  // namespace pybind11::detail

#endif  // NIVORA_PYTHON_IDS_ARG_H_
