// Messages for Python arguments of the wrong kind: each names the argument,
// what it must be and the type it was given, so that a caller sees what to
// change instead of a converter's generic text.
//
// Runs with the GIL held (reads the type of a Python object).
#ifndef NIVORA_PYTHON_ARGUMENT_ERRORS_H_
#define NIVORA_PYTHON_ARGUMENT_ERRORS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nivora::python {

// "<argument> must be <expected>, not <type name of given>".
std::string MustBe(const std::string& argument, const std::string& expected,
                   pybind11::handle given);

// "<argument> of item <index>": the name of a field of one upserted item.
std::string ItemField(const char* field, size_t index);

// "<argument> cannot be encoded as UTF-8 (it holds a lone surrogate)": a str
// argument that UTF-8 cannot encode.
std::string HoldsLoneSurrogate(const std::string& argument);

// A count argument: a Python int from 0 to 2**64 - 1, taken as pybind11
// takes a uint64_t, or any other int, kept so that the binding can name it
// instead of Python listing the whole signature. Typed like uint64_t.
struct CountArg {
  uint64_t value = 0;
  std::string refused;  // an int below 0 or above 2**64 - 1, in decimal; else empty
};

// arg's value, or the value given as refused, in decimal.
std::string CountText(const CountArg& arg);

// arg's value; a refused one raises TypeError
// "<argument> must be <range>, not <value>", with " (above
// 18446744073709551615)" after a value above the 64-bit range.
uint64_t NonNegative(const char* argument, const CountArg& arg, const char* range);
std::optional<uint64_t> NonNegative(const char* argument, const std::optional<CountArg>& arg,
                                    const char* range);

// The ranges the bindings name.
inline constexpr const char* kAutomaticOrPositive = "0 (automatic) or a positive integer";
inline constexpr const char* kFirstUpsertOrPositive =
    "0 (set by the first upsert) or a positive integer";
inline constexpr const char* kNonNegative = "a non-negative integer";

}  // namespace nivora::python

namespace pybind11::detail {

template <>
struct type_caster<nivora::python::CountArg> {
  PYBIND11_TYPE_CASTER(nivora::python::CountArg, type_caster<uint64_t>::name);

  bool load(handle src, bool convert) {
    type_caster<uint64_t> count;
    if (count.load(src, convert)) {
      value = {static_cast<uint64_t>(count), std::string()};
      return true;
    }
    // Any other integer, as int() gives it (floats stay refused).
    if (!PyLong_Check(src.ptr()) && !(convert && PyIndex_Check(src.ptr()))) return false;
    const object number = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!number) {
      PyErr_Clear();
      return false;
    }
    value = {0, str(number).cast<std::string>()};
    return true;
  }

  static handle cast(const nivora::python::CountArg& arg, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(arg.value);
  }
};

}  // namespace pybind11::detail

#endif  // NIVORA_PYTHON_ARGUMENT_ERRORS_H_
