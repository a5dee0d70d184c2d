#include "backing_store/listed_index_name.h"

#include <algorithm>
#include <cctype>

namespace nivora_encrypted_index::internal::backing_store {
namespace {

constexpr std::string_view kStateItemSuffix = ".nvs";
constexpr std::string_view kDeletionMarkerSuffix = ".ned";

// `item` less `ending` when it ends in it and a non-empty name is left.
std::optional<std::string_view> WithoutEnding(std::string_view item, std::string_view ending) {
  if (item.size() <= ending.size() || !item.ends_with(ending)) return std::nullopt;
  return item.substr(0, item.size() - ending.size());
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

std::optional<std::string_view> ListedIndexName(std::string_view item) {
  return WithoutEnding(item, kListedItemSuffix);
}

std::string_view ConfigItemIndexName(std::string_view item) {
  // A later generation's state item: the state item's name, "." and a number.
  const size_t dot = item.rfind('.');
  if (dot != std::string_view::npos && AllDigits(item.substr(dot + 1))) {
    if (auto name = WithoutEnding(item.substr(0, dot), kStateItemSuffix)) return *name;
  }
  for (std::string_view ending : {kListedItemSuffix, kStateItemSuffix, kDeletionMarkerSuffix}) {
    if (auto name = WithoutEnding(item, ending)) return *name;
  }
  return item;
}

}  // namespace nivora_encrypted_index::internal::backing_store
