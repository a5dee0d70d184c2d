// Decrypted texts handed to Python: ids as str, metadata parsed as JSON.
// Python's own errors for a text that does not decode or parse carry the
// text (UnicodeDecodeError.object, JSONDecodeError.doc) and quote bytes of
// it in their messages; these raise ValueError naming the index and the
// item's place instead, with nothing chained.
//
// Call with the GIL held.
#ifndef NIVORA_PYTHON_STORED_TEXT_H_
#define NIVORA_PYTHON_STORED_TEXT_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "python/native_call.h"

namespace nivora::python {

// Where a stored text was read: result `item` of query `query`, or else
// item `item` of what `read` names ("get", "id list").
struct StoredPlace {
  const IndexHandle& index;
  size_t item = 0;
  std::optional<size_t> query;
  const char* read = "get";
};

// text as a str; a text that is not UTF-8 raises ValueError "Stored <what>
// of index '<name>' is not valid UTF-8 (<place>)".
pybind11::str StoredText(std::string_view text, const char* what, const StoredPlace& where);

// text parsed by json.loads ("" gives {}); a text that is not UTF-8 or not
// JSON raises ValueError "Stored metadata of index '<name>' is not valid
// UTF-8|JSON (<place>)", and one nested deeper than 64 levels "Stored
// metadata of index '<name>' is not valid JSON (<place>): nesting deeper
// than 64 levels", as a filtered query says it (json.loads never sees it).
pybind11::object StoredMetadata(std::string_view text, const StoredPlace& where);

}  // namespace nivora::python

#endif  // NIVORA_PYTHON_STORED_TEXT_H_
