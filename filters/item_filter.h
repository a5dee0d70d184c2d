// Exact filter evaluation on item metadata: which of the retrieved items'
// JSON metadata documents satisfy a parsed filter (see filter_language.h).
//
// A field clause names a dotted path: each segment but the last must name a
// member whose value is an object; arrays are never entered. A missing member
// or a null value makes the field absent, and for an absent field a clause
// holds only as {"$exists": false} alone or with "$nin" as its first
// operator. Against an array value, $eq, $ne, the range operators, $in and
// $nin look at the elements. Numbers compare by numeric value across integer
// and floating forms (JsonEquals). A long $in / $nin operand is looked up
// through a hashed set of its elements (json_value_set.h) rather than
// compared pairwise.
//
// A metadata text that does not parse is stored data, decrypted: it throws
// StoredMetadataError, unlogged, whose message quotes none of the text.
// Errors of the filter are logged at CRITICAL through GetLogger() and thrown
// as std::invalid_argument:
//   "Invalid regex pattern: <pattern>\nError: <why>"   ($regex; see
//                                                       bounded_regex.h for
//                                                       what is refused)
//   "$regex pattern '<pattern>' needs more work than one query may spend
//    on its patterns (...)"   (the searches of a call, or of the judges
//                              sharing one RegexBudget, spent it)
//   "Unsupported type in $type operator: <name> for field: <field>"
//   "Unsupported operator: <op> for field: <field>"
// A $exists operand that is not a boolean, or a $regex / $type operand that is
// not a string, raises the JSON library's type error, of its type and with
// its text followed by " (the operand of <op> for field: <field>)"; a logical
// operand element that is not a filter object (null and [] excepted) throws
// kNotAFilterMessage (filter_walk.h). Operands are read only where an item
// is judged and has the field: a filter none of whose fields any item has
// raises none of these.
//
// Thread-safe: every function works on its arguments only.
#ifndef NIVORA_FILTERS_ITEM_FILTER_H_
#define NIVORA_FILTERS_ITEM_FILTER_H_

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "filters/bounded_regex.h"
#include "filters/filter_context.h"

namespace nivora {

// A metadata text that is not one JSON value nested at most 64 levels. The
// message, "Stored metadata is not valid JSON: <reason>", and reason() name
// what failed and where in the text (ParseStoredJsonText), never its bytes;
// row() is the text's place among those read, where the thrower knows it.
class StoredMetadataError : public std::invalid_argument {
 public:
  explicit StoredMetadataError(const std::string& reason, size_t row = 0);
  const std::string& reason() const { return reason_; }
  size_t row() const { return row_; }

 private:
  std::string reason_;
  size_t row_;
};

// One document per text, in order: "" gives {}, anything else must be one
// strict JSON value of any kind (nested at most 64 levels), else
// StoredMetadataError with the text's position as row().
FilterContext ParseMetadataDocuments(const std::vector<std::string>& metadata);

// Positions of the documents of context that match filter, ascending. With
// validate, ValidateFilter runs first. Each $regex pattern is compiled, and
// each long $in / $nin operand hashed, once per call.
std::vector<int> EvaluateFilter(const FilterContext& context, const nlohmann::json& filter,
                                bool validate);

// Judges metadata texts against one filter a text at a time, keeping no
// document: what EvaluateFilter(ParseMetadataDocuments(texts), filter,
// false) finds, with the same errors, except that a malformed member the
// filter does not name may go unreported: only the members it names are
// parsed (member_selection.h). Each $regex pattern is compiled, and
// each long $in / $nin operand hashed, once per judge. The $regex searches
// take their work from budget, which the judges of one query share (each
// call of EvaluateFilter has one of its own; so has a judge given none).
// The filter and the budget must outlive the judge. Not thread-safe: one
// judge per thread.
class MetadataJudge {
 public:
  explicit MetadataJudge(const nlohmann::json& filter, RegexBudget* budget = nullptr);
  ~MetadataJudge();
  MetadataJudge(const MetadataJudge&) = delete;
  MetadataJudge& operator=(const MetadataJudge&) = delete;

  // Whether the text ("" reads as {}) satisfies the filter. A text that
  // does not parse throws StoredMetadataError (row() 0).
  bool Matches(std::string_view text);

 private:
  struct Cache;
  const nlohmann::json& filter_;
  std::unique_ptr<Cache> cache_;
};

// Whether document satisfies filter. null and {} match everything.
bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& document);

// One field operator against a present (non-null) field value; its errors
// name no field.
bool EvaluateOperator(const std::string& op, const nlohmann::json& field_value,
                      const nlohmann::json& operand);

// The value a dotted path designates in document, or null when the field is
// absent (a missing member, a non-object on the way, or a null value).
const nlohmann::json* ResolveField(const nlohmann::json& document, const std::string& path);

}  // namespace nivora

#endif  // NIVORA_FILTERS_ITEM_FILTER_H_
