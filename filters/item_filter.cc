#include "filters/item_filter.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

#include "core/log_and_throw.h"
#include "core/logger.h"
#include "filters/bounded_regex.h"
#include "filters/filter_language.h"
#include "filters/filter_walk.h"
#include "filters/json_text.h"
#include "filters/json_value_set.h"
#include "filters/member_selection.h"

namespace nivora {
namespace {

using json = nlohmann::json;

[[noreturn]] void FailEvaluation(const std::string& message) {
  LogAndThrow<std::invalid_argument>(*GetLogger(), CRITICAL, message);
}

// Operands of "$in" / "$nin" with at least this many elements are looked up
// in a JsonValueSet once the comparisons a plain scan would make reach
// kSetComparisons; shorter ones are scanned.
constexpr size_t kSetElements = 16;
constexpr size_t kSetComparisons = 4096;

size_t ElementCount(const json& v) {
  return v.is_array() || v.is_object() ? v.size() : (v.is_null() ? 0 : 1);
}

// What one evaluation call builds from the filter once and reuses for every
// document: the $regex patterns, compiled on first use, and the sets of long
// $in / $nin operands. Keyed by the operand's address: the filter stays
// unchanged for the whole call.
class EvaluationCache {
 public:
  explicit EvaluationCache(RegexBudget* budget) : budget_(budget) {}

  RegexBudget* budget() const { return budget_; }

  const BoundedRegex& Regex(const std::string& pattern) {
    auto it = regexes_.find(pattern);
    if (it != regexes_.end()) return it->second;
    try {
      return regexes_.emplace(pattern, BoundedRegex(pattern)).first->second;
    } catch (const std::regex_error& e) {
      FailEvaluation("Invalid regex pattern: " + pattern + "\nError: " + e.what());
    }
  }

  // The set of operand's elements once scanning it would cost more than
  // building it; null while a scan is cheaper.
  const JsonValueSet* OperandSet(const json& operand, size_t lookups) {
    const size_t elements = ElementCount(operand);
    if (elements < kSetElements) return nullptr;
    auto it = sets_.find(&operand);
    if (it != sets_.end()) return &it->second;
    size_t& scanned = scanned_[&operand];
    scanned += lookups * elements;
    if (scanned < kSetComparisons) return nullptr;
    return &sets_.try_emplace(&operand, operand).first->second;
  }

 private:
  RegexBudget* const budget_;
  std::map<std::string, BoundedRegex> regexes_;
  std::map<const json*, size_t> scanned_;
  std::map<const json*, JsonValueSet> sets_;
};

// pred holds for v itself or, when v is an array, for one of its elements:
// arrays are matched by element, never as a whole.
template <typename Pred>
bool ValueOrElement(const json& v, Pred pred) {
  if (!v.is_array()) return pred(v);
  return std::any_of(v.begin(), v.end(), pred);
}

bool EqualsOrHolds(const json& v, const json& x) {
  return ValueOrElement(v, [&x](const json& value) { return JsonEquals(value, x); });
}

bool InElements(const json& v, const json& x, EvaluationCache& cache) {
  if (const JsonValueSet* set = cache.OperandSet(x, ElementCount(v))) {
    return ValueOrElement(v, [set](const json& value) { return set->Contains(value); });
  }
  return ValueOrElement(v, [&x](const json& value) {
    return AnyElement(x, [&value](const json& e) { return JsonEquals(value, e); });
  });
}

template <typename Compare>
bool Ordered(const json& v, const json& x, Compare compare) {
  if (!x.is_number()) return false;
  const double bound = x.get<double>();
  return ValueOrElement(v, [&](const json& value) {
    return value.is_number() && compare(value.get<double>(), bound);
  });
}

// " for field: <field>", naming the clause in a message; "" outside one.
std::string ForField(const std::string& field) {
  return field.empty() ? std::string() : " for field: " + field;
}

// The operand of op as a T. One of another JSON type throws the JSON
// library's type error, of its type and in its words, naming the operator
// and the field: operands are read only here, once an item has the field.
template <typename T>
T OperandAs(const json& operand, const std::string& op, const std::string& field) {
  try {
    return operand.get<T>();
  } catch (const json::type_error& e) {
    std::string reason = e.what();
    reason.erase(0, reason.find("] ") + 2);  // "[json.exception.type_error.N] "
    reason += " (the operand of " + op + ForField(field) + ")";
    throw json::type_error::create(e.id, reason, nullptr);
  }
}

bool HasType(const json& v, const json& operand, const std::string& field) {
  const auto name = OperandAs<std::string>(operand, "$type", field);
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "boolean") return v.is_boolean();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  FailEvaluation("Unsupported type in $type operator: " + name + ForField(field));
}

// field names the clause in the errors of the operand ("" outside one).
bool Operator(const std::string& op, const json& v, const json& x, EvaluationCache& cache,
              const std::string& field) {
  if (op == "$eq") return EqualsOrHolds(v, x);
  if (op == "$ne") return !EqualsOrHolds(v, x);
  if (op == "$gt") return Ordered(v, x, [](double a, double b) { return a > b; });
  if (op == "$gte") return Ordered(v, x, [](double a, double b) { return a >= b; });
  if (op == "$lt") return Ordered(v, x, [](double a, double b) { return a < b; });
  if (op == "$lte") return Ordered(v, x, [](double a, double b) { return a <= b; });
  if (op == "$in") return InElements(v, x, cache);
  if (op == "$nin") return !InElements(v, x, cache);
  if (op == "$exists") return OperandAs<bool>(x, op, field);
  if (op == "$type") return HasType(v, x, field);
  if (op == "$regex") {
    if (!v.is_string()) return false;
    const auto pattern = OperandAs<std::string>(x, op, field);
    try {
      return cache.Regex(pattern).Search(v.get_ref<const std::string&>(), cache.budget());
    } catch (const RegexBudgetSpent&) {
      FailEvaluation("$regex pattern '" + pattern + "' needs more work than one query may spend " +
                     "on its patterns (" + std::to_string(RegexBudget::kBaseSteps) +
                     " automaton steps, plus " + std::to_string(RegexBudget::kStepsPerByte) +
                     " per byte of text searched); use shorter counted repeats or a narrower "
                     "filter.");
    }
  }
  FailEvaluation("Unsupported operator: " + op + ForField(field));
}

// Field clauses against one document.
struct ItemFieldTest {
  const json& document;
  EvaluationCache& cache;

  bool operator()(const std::string& field, const json& condition) {
    const json* value = ResolveField(document, field);
    if (!condition.is_object()) {
      // Only reachable through an object operand of a logical operator.
      static const json kNull;
      if (!JsonEquals(value != nullptr ? *value : kNull, condition)) return false;
      ThrowNotAFilter();
    }
    if (value == nullptr) return AbsentFieldMatches(condition);
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      if (!Operator(it.key(), *value, it.value(), cache, field)) return false;
    }
    return true;
  }
};

json ParseStoredDocument(std::string_view text, size_t row) {
  std::string reason;
  std::optional<json> document = ParseStoredJsonText(text, &reason);
  if (!document) throw StoredMetadataError(reason, row);
  return std::move(*document);
}

bool Matches(const json& filter, const json& document, EvaluationCache& cache) {
  ItemFieldTest test{document, cache};
  return WalkFilter(filter, test, Negation::kExact);
}

}  // namespace

StoredMetadataError::StoredMetadataError(const std::string& reason, size_t row)
    : std::invalid_argument("Stored metadata is not valid JSON: " + reason),
      reason_(reason),
      row_(row) {}

const json* ResolveField(const json& document, const std::string& path) {
  const json* current = &document;
  size_t start = 0;
  for (;;) {
    if (!current->is_object()) return nullptr;
    const size_t dot = path.find('.', start);
    const size_t end = dot == std::string::npos ? path.size() : dot;
    const auto member = current->find(path.substr(start, end - start));
    if (member == current->end()) return nullptr;
    if (dot == std::string::npos) return member->is_null() ? nullptr : &*member;
    current = &*member;
    start = dot + 1;
  }
}

FilterContext ParseMetadataDocuments(const std::vector<std::string>& metadata) {
  FilterContext context;
  context.documents.reserve(metadata.size());
  for (const std::string& text : metadata) {
    if (text.empty()) {
      context.documents.emplace_back(json::object());
      continue;
    }
    context.documents.push_back(ParseStoredDocument(text, context.documents.size()));
  }
  return context;
}

struct MetadataJudge::Cache {
  explicit Cache(RegexBudget* shared) : evaluation(shared != nullptr ? shared : &own_budget) {}

  RegexBudget own_budget;
  EvaluationCache evaluation;
  std::vector<std::string> fields;  // the top-level members the filter reads
  json selected;                    // those members of the text being judged
};

MetadataJudge::MetadataJudge(const json& filter, RegexBudget* budget)
    : filter_(filter), cache_(std::make_unique<Cache>(budget)) {
  cache_->fields = FilterTopLevelFields(filter);
}

MetadataJudge::~MetadataJudge() = default;

bool MetadataJudge::Matches(std::string_view text) {
  if (text.empty()) return nivora::Matches(filter_, json::object(), cache_->evaluation);
  if (SelectMembers(text, cache_->fields, &cache_->selected)) {
    return nivora::Matches(filter_, cache_->selected, cache_->evaluation);
  }
  return nivora::Matches(filter_, ParseStoredDocument(text, 0), cache_->evaluation);
}

std::vector<int> EvaluateFilter(const FilterContext& context, const json& filter, bool validate) {
  if (validate) ValidateFilter(filter);
  RegexBudget budget;
  EvaluationCache cache(&budget);
  std::vector<int> matches;
  for (size_t i = 0; i < context.documents.size(); ++i) {
    if (Matches(filter, context.documents[i], cache)) matches.push_back(static_cast<int>(i));
  }
  return matches;
}

bool MatchesFilter(const json& filter, const json& document) {
  RegexBudget budget;
  EvaluationCache cache(&budget);
  return Matches(filter, document, cache);
}

bool EvaluateOperator(const std::string& op, const json& field_value, const json& operand) {
  RegexBudget budget;
  EvaluationCache cache(&budget);
  return Operator(op, field_value, operand, cache, std::string());
}

}  // namespace nivora
