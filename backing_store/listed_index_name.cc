#include "backing_store/listed_index_name.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nivora_encrypted_index::internal::backing_store {

std::optional<std::string_view> ListedIndexName(std::string_view item) {
  if (item.size() <= kListedItemSuffix.size() || !item.ends_with(kListedItemSuffix)) {
    return std::nullopt;
  }
  return item.substr(0, item.size() - kListedItemSuffix.size());
}

std::string_view ConfigItemIndexName(std::string_view item) {
  // A later generation's state item: ".nvs." and its number.
  const size_t dot = item.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < item.size() &&
      std::all_of(item.begin() + static_cast<std::ptrdiff_t>(dot) + 1, item.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    const std::string_view rest = item.substr(0, dot);
    if (rest.ends_with(".nvs") && rest.size() > 4) return rest.substr(0, rest.size() - 4);
  }
  for (std::string_view ending : std::array<std::string_view, 2>{".nei", ".nvs"}) {
    if (item.size() > ending.size() && item.ends_with(ending)) {
      return item.substr(0, item.size() - ending.size());
    }
  }
  return item;
}

}  // namespace nivora_encrypted_index::internal::backing_store
