/*
 * Builds the messages of the bindings' argument errors from an argument name, an expectation and
 * either a Python object's type or a CountArg, and turns a refused count into a TypeError.
 */
#include "python/argument_errors.h"

namespace nivora::python {

std::string MustBe(const std::string& argument, const std::string& expected,
                   pybind11::handle given) {
  // For example, MustBe("logger", "a Logger or None", 3) gives "logger must be a Logger or None,
  // not int".
  return argument + " must be " + expected + ", not " + Py_TYPE(given.ptr())->tp_name;
}

std::string ItemField(const char* field, size_t index) {
  return std::string("'") + field + "' of item " + std::to_string(index);
}

std::string HoldsLoneSurrogate(const std::string& argument) {
  return argument + " cannot be encoded as UTF-8 (it holds a lone surrogate)";
}

std::string CountText(const CountArg& arg) {
  return arg.refused.empty() ? std::to_string(arg.value) : arg.refused;
}

uint64_t NonNegative(const char* argument, const CountArg& arg, const char* range) {
  if (!arg.refused.empty()) {
    // A refused count starting with '-' was negative; any other was above 2**64 - 1.
    const bool above = arg.refused.front() != '-';
    throw pybind11::type_error(std::string(argument) + " must be " + range + ", not " +
                               arg.refused + (above ? " (above 18446744073709551615)" : ""));
  }
  return arg.value;
}

std::optional<uint64_t> NonNegative(const char* argument, const std::optional<CountArg>& arg,
                                    const char* range) {
  if (!arg) return std::nullopt;
  return NonNegative(argument, *arg, range);
}

}  // namespace nivora::python
