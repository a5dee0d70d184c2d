// Reading only what a filter looks at: a filter names a few top-level
// members of a metadata document (the first part of each dotted field path),
// and judging a stored row needs only those. Building the whole document of
// every candidate row cost more than judging it, so the other members are
// skipped over without being parsed.
//
// Thread-safe: every function works on its arguments only.
#ifndef NIVORA_FILTERS_MEMBER_SELECTION_H_
#define NIVORA_FILTERS_MEMBER_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora {

// The top-level member names that the field clauses of filter name, under
// any $and, $or, $nor and $not: for "a.b.c" the name "a". Sorted, each once.
std::vector<std::string> FilterTopLevelFields(const nlohmann::json& filter);

// Sets *out to the object of the members of text (one JSON object) whose
// names are in fields, values parsed; a name given twice keeps its last
// value, as a whole parse does. Every field path of the filter then resolves
// in *out as in the whole document.
//
// Returns false, *out unspecified, where the caller must parse text whole to
// judge it or to report its error: text is not an object, a member name
// holds an escape, containers nest deeper than kMaxJsonDepth, or the text is
// malformed where the scan reads it. Skipped member values are only scanned
// to their end, never validated: the texts judged are documents this system
// serialized itself.
bool SelectMembers(std::string_view text, const std::vector<std::string>& fields,
                   nlohmann::json* out);

}  // namespace nivora

#endif  // NIVORA_FILTERS_MEMBER_SELECTION_H_
