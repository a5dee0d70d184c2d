// Which config items name an index to the index listings of every store:
// "<name>.nei", the encrypted engine configuration. Creation claims it
// first, deletion removes it first, and every release keeps it for the
// whole life of the index; the state item "<name>.nvs" is gone once a
// training commits a later generation, so it cannot name the index.
#ifndef NIVORA_BACKING_STORE_LISTED_INDEX_NAME_H_
#define NIVORA_BACKING_STORE_LISTED_INDEX_NAME_H_

#include <optional>
#include <string_view>

namespace nivora_encrypted_index::internal::backing_store {

inline constexpr std::string_view kListedItemSuffix = ".nei";

// The index named by config item `item`: `item` less kListedItemSuffix when
// it ends in it and a non-empty name is left; nullopt for any other item.
// The view points into `item`.
std::optional<std::string_view> ListedIndexName(std::string_view item);

// The index that config item `item` belongs to, for messages: `item` less
// its ending ".nei", ".nvs", ".nvs.<generation>" or ".ned" (a deletion
// marker); an item with none of
// these endings, or nothing before it, names itself. Points into `item`.
std::string_view ConfigItemIndexName(std::string_view item);

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_LISTED_INDEX_NAME_H_
