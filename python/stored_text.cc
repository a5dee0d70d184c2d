#include "python/stored_text.h"

#include <string>

#include "filters/json_text.h"
#include "python/module_state.h"

namespace py = pybind11;

namespace nivora::python {
namespace {

std::string PlaceText(const StoredPlace& where) {
  const std::string item = std::to_string(where.item);
  return where.query ? "result " + item + " of query " + std::to_string(*where.query)
                     : "item " + item + " of the " + where.read;
}

// Raised outside the handler of Python's error, whose text is then gone.
// reason (when given) says what failed, never quoting the text.
[[noreturn]] void FailStored(const char* what, const char* form, const StoredPlace& where,
                             std::string_view reason = {}) {
  const std::string name = CallNative(where.index, [&] { return where.index.index->index_name(); });
  std::string message = std::string("Stored ") + what + " of index '" + name + "' is not valid " +
                        form + " (" + PlaceText(where) + ")";
  if (!reason.empty()) message += ": " + std::string(reason);
  throw py::value_error(message);
}

}  // namespace

py::str StoredText(std::string_view text, const char* what, const StoredPlace& where) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    FailStored(what, "UTF-8", where);
  }
  return py::reinterpret_steal<py::str>(decoded);
}

py::object StoredMetadata(std::string_view text, const StoredPlace& where) {
  if (text.empty()) return py::dict();
  const py::str decoded = StoredText(text, "metadata", where);
  // json.loads recurses once per level, into RecursionError on deep text:
  // text that may nest deeper than upsert accepts is judged by the bounded
  // parser instead, as a filtered query judges it.
  if (MayNestTooDeep(text)) {
    std::string reason;
    if (!ParseStoredJsonText(text, &reason)) {
      FailStored("metadata", "JSON", where,
                 reason == kJsonTooDeepError ? kJsonTooDeepError : std::string_view());
    }
  }
  bool parsed = false;
  py::object value;
  try {
    value = JsonLoads(decoded);
    parsed = true;
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  if (!parsed) FailStored("metadata", "JSON", where);
  return value;
}

}  // namespace nivora::python
