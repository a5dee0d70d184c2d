#include "filters/member_selection.h"

#include <algorithm>
#include <optional>

#include "filters/json_text.h"

namespace nivora {
namespace {

using json = nlohmann::json;

void CollectFields(const json& filter, std::vector<std::string>& fields) {
  if (!filter.is_object()) return;  // the evaluation refuses or passes it
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& name = it.key();
    const json& operand = it.value();
    if (name == "$and" || name == "$or" || name == "$nor") {
      // Every element the evaluation may walk (AnyElement's rule).
      AnyElement(operand, [&fields](const json& f) {
        CollectFields(f, fields);
        return false;
      });
    } else if (name == "$not") {
      CollectFields(operand, fields);
    } else {
      fields.push_back(name.substr(0, name.find('.')));
    }
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over one text; every step returns false where the text is not
// what a plain scan can read.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }

  bool Take(char c) {
    SkipSpace();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // A string at the cursor: its raw content, and whether it holds escapes.
  bool String(std::string_view* content, bool* escaped) {
    if (!Peek('"')) return false;
    const size_t start = ++pos_;
    *escaped = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        *content = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        *escaped = true;
        ++pos_;
      }
      ++pos_;
    }
    return false;
  }

  // The text of the value at the cursor, a member of the top-level object.
  bool Value(std::string_view* value) {
    SkipSpace();
    const size_t start = pos_;
    if (pos_ == text_.size()) return false;
    const char first = text_[pos_];
    if (first == '"') {
      std::string_view content;
      bool escaped;
      if (!String(&content, &escaped)) return false;
    } else if (first == '{' || first == '[') {
      if (!Container()) return false;
    } else {
      while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != ',' &&
             text_[pos_] != '}' && text_[pos_] != ']') {
        ++pos_;
      }
      if (pos_ == start) return false;
    }
    *value = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // A container at the cursor to its closing bracket. The top-level object
  // is the first level, so a member's container is the second.
  bool Container() {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        std::string_view content;
        bool escaped;
        if (!String(&content, &escaped)) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        if (++depth + 1 > kMaxJsonDepth) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool Named(const std::vector<std::string>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [name](const std::string& field) { return field == name; });
}

// The value a member's text stands for; false where only a whole parse can
// tell (or report) it.
bool ParseValue(std::string_view text, json* value) {
  if (text == "true" || text == "false") {
    *value = text == "true";
    return true;
  }
  if (text == "null") {
    *value = nullptr;
    return true;
  }
  // A plain string: its bytes as they stand (no escape, no control byte).
  if (text.size() >= 2 && text.front() == '"' &&
      std::none_of(text.begin() + 1, text.end() - 1, [](char c) {
        return c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20;
      })) {
    *value = std::string(text.substr(1, text.size() - 2));
    return true;
  }
  std::string error;
  std::optional<json> parsed = ParseJsonText(text, &error);
  if (!parsed) return false;
  *value = std::move(*parsed);
  return true;
}

}  // namespace

std::vector<std::string> FilterTopLevelFields(const json& filter) {
  std::vector<std::string> fields;
  CollectFields(filter, fields);
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

bool SelectMembers(std::string_view text, const std::vector<std::string>& fields, json* out) {
  *out = json::object();
  Scan scan(text);
  if (!scan.Take('{')) return false;
  if (!scan.Take('}')) {
    do {
      std::string_view name;
      bool escaped;
      std::string_view value;
      if (!scan.String(&name, &escaped) || escaped || !scan.Take(':') || !scan.Value(&value)) {
        return false;
      }
      if (Named(fields, name) && !ParseValue(value, &(*out)[std::string(name)])) return false;
    } while (scan.Take(','));
    if (!scan.Take('}')) return false;
  }
  return scan.AtEnd();
}

}  // namespace nivora
