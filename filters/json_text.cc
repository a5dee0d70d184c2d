/*
 * Parses JSON text with a nesting limit, measures how deep a parsed value nests, and compares
 * values by numeric value. Parse first runs MayNestTooDeep, a cheap bracket count, and only the
 * texts it flags go through the callback parser, whose callback throws TooDeep at kMaxJsonDepth.
 * The two public parsers share Parse and differ only in whether a failure message may quote the
 * text. JsonEquals recurses through arrays and objects and hands number pairs to NumbersEqual and
 * IntegersEqual, while NestedDeeperThan walks a value with an explicit stack.
 */
#include "filters/json_text.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace nivora {
namespace {

using json = nlohmann::json;

// Not a json::exception, so Parse catches it in its own clause and reports the fixed
// kJsonTooDeepError text.
struct TooDeep : std::exception {
  const char* what() const noexcept override { return kJsonTooDeepError.data(); }
};

bool IntegersEqual(const json& a, const json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) {
    return a.is_number_unsigned() ? a.get<uint64_t>() == b.get<uint64_t>()
                                  : a.get<int64_t>() == b.get<int64_t>();
  }
  // With mixed signedness, a negative signed value can never equal an unsigned one: for -1 against
  // 2^64 - 1, sv is -1 and fails sv >= 0, where a bare cast would have made them equal.
  const json& s = a.is_number_unsigned() ? b : a;  // the signed one
  const json& u = a.is_number_unsigned() ? a : b;
  const int64_t sv = s.get<int64_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

bool NumbersEqual(const json& a, const json& b) {
  // One floating side turns both into doubles, so 1 and 1.0 compare as 1.0 == 1.0.
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  return IntegersEqual(a, b);
}

// The parser's message for e, or, when it may not quote the text, what
// failed and where.
std::string DescribeFailure(const json::exception& e, bool quote_text) {
  if (quote_text) return e.what();
  // A parse_error carries the byte offset where parsing stopped, which can be reported without
  // quoting any text.
  if (const auto* syntax = dynamic_cast<const json::parse_error*>(&e)) {
    return "syntax error at byte " + std::to_string(syntax->byte);
  }
  if (dynamic_cast<const json::out_of_range*>(&e) != nullptr) return "number out of range";
  return "not a JSON value";
}

std::optional<json> Parse(std::string_view text, std::string* error, bool quote_text) {
  // Most texts are shallow: they skip the callback parser, which calls back
  // on every value of every text.
  if (!MayNestTooDeep(text)) {
    try {
      return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
      *error = DescribeFailure(e, quote_text);
      return std::nullopt;
    }
  }
  // The callback sees the depth of a container before it is entered: 0 for
  // the outermost, so depth 64 would be the 65th level.
  auto refuse_deep = [](int depth, json::parse_event_t event, json&) {
    // Throwing aborts the whole parse; returning true keeps every value, so nothing is discarded.
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep();
    }
    return true;
  };
  try {
    return json::parse(text, refuse_deep, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    *error = DescribeFailure(e, quote_text);
  } catch (const TooDeep& e) {
    *error = e.what();
  }
  return std::nullopt;
}

}  // namespace

bool MayNestTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: 65 consecutive '[' bytes reach depth 65, which is more than 64, so the text is
      // flagged.
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<json> ParseJsonText(std::string_view text, std::string* error) {
  return Parse(text, error, /*quote_text=*/true);
}

std::optional<json> ParseStoredJsonText(std::string_view text, std::string* reason) {
  return Parse(text, reason, /*quote_text=*/false);
}

bool NestedDeeperThan(const json& value, int max_depth) {
  // The root counts as level 1. Scalars are dropped before the depth test, so only containers
  // count: [[1]] with max_depth 1 puts the inner array at level 2 and returns true.
  std::vector<std::pair<const json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    if (!node->is_array() && !node->is_object()) continue;
    if (level > max_depth) return true;
    for (const json& child : *node) pending.emplace_back(&child, level + 1);
  }
  return false;
}

bool JsonEquals(const json& a, const json& b) {
  // Numbers are tested before types because integer, unsigned and floating values have distinct
  // types.
  if (a.is_number() && b.is_number()) return NumbersEqual(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEquals(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      // Sizes are already equal, so finding every key of a in b means both hold the same names.
      if (other == b.end() || !JsonEquals(it.value(), *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null fall through to the library's own equality.
  return a == b;
}

}  // namespace nivora
