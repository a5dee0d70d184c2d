#include "backing_store/listed_index_name.h"

namespace nivora_encrypted_index::internal::backing_store {

std::optional<std::string_view> ListedIndexName(std::string_view item) {
  if (item.size() <= kListedItemSuffix.size() || !item.ends_with(kListedItemSuffix)) {
    return std::nullopt;
  }
  return item.substr(0, item.size() - kListedItemSuffix.size());
}

}  // namespace nivora_encrypted_index::internal::backing_store
