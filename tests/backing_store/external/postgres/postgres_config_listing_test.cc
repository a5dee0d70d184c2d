// PostgresKeystore's config items and ListPostgresIndexes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backing_store/external/postgres/postgres_index_listing.h"
#include "backing_store/external/postgres/postgres_keystore.h"
#include "backing_store/log_capture.h"
#include "postgres_test_support.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Sorts a copy, so the listing comparisons below do not depend on the order in which
// ListPostgresIndexes returns names.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class PostgresConfigTest : public ::testing::Test {
 protected:
  // Opens a new keystore on `table` with the shared test connection; `type` decides whether it is
  // a config store or an item store.
  std::unique_ptr<PostgresKeystore> Make(const std::string& table, BackingStoreType type) {
    return std::make_unique<PostgresKeystore>(PostgresConfig(table), type);
  }
  // The one-byte value never matters here: tests only check that the item exists or that storing
  // it is refused.
  void Put(PostgresKeystore& keystore, const std::string& name) {
    const uint8_t byte = 7;
    keystore.PushConfigItem(name, &byte, 1);
  }

  // Captures log lines for the fixture's lifetime, so a test can Take() what a single call logged.
  LogCapture log_;
};

// Push and delete are refused up front with invalid_argument, while exists and load reach the
// server and fail there with runtime_error, whose messages differ by operation.
TEST_F(PostgresConfigTest, ConfigOperationsOnAnItemStoreAreRefused) {
  auto items = Make(UniqueTableName("items"), BackingStoreType::METADATA);
  const uint8_t byte = 1;
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { items->PushConfigItem("a.nvs", &byte, 1); }),
            "Cannot store config items in a non-config keystore");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { items->DeleteConfigItem("a.nvs"); }),
            "Cannot delete config items in a non-config keystore");
  EXPECT_THAT(MessageOf<std::runtime_error>([&] { items->ConfigItemExists("a.nvs"); }),
              StartsWith("PostgreSQL query error: "));
  EXPECT_THAT(MessageOf<std::runtime_error>([&] { items->LoadConfigItem("a.nvs"); }),
              StartsWith("Postgres get_item error: "));
}

TEST_F(PostgresConfigTest, MissingConfigItemNamesTheIndex) {
  auto config = Make(UniqueTableName("config"), BackingStoreType::CONFIG);
  // Drops the lines logged while the keystore was built, so the next Take() holds only what the
  // failed load logged.
  log_.Take();
  EXPECT_EQ(MessageOf<std::runtime_error>([&] { config->LoadConfigItem("idx.nvs"); }),
            "Index 'idx' does not exist.");
  EXPECT_THAT(log_.Take(),
              Contains("[ERROR] Index 'idx' does not exist. No config item 'idx.nvs'."));
  // The reported index name is the item name cut at its last dot-separated suffix, as these cases
  // show: "idx.nvs.12" gives "idx", "a.b.nvs.3" gives "a.b", and "ab", with no dot, stays "ab".
  for (const auto& [item, index] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "ab"}, {"idx.nei", "idx"}, {"idx.nvs.12", "idx"}, {"a.b.nvs.3", "a.b"}}) {
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { config->LoadConfigItem(item); }),
              "Index '" + index + "' does not exist.")
        << item;
  }

  // Names travel as parameters: quotes and the like are plain characters.
  const std::string odd = "it's; DROP TABLE x; --.nvs";
  // Storing, finding and loading the odd name (one column back) shows that the quote, semicolon
  // and comment marker reached the table as data.
  Put(*config, odd);
  EXPECT_TRUE(config->ConfigItemExists(odd));
  EXPECT_EQ(config->LoadConfigItem(odd).cols, 1u);
}

// What the config table can hold of "<name>.nei": at most 255 characters of
// valid UTF-8 (the connection's client encoding) without NUL. Names refused
// by the check are refused by the server too, except NUL, which libpq would
// silently cut short.
TEST_F(PostgresConfigTest, IndexNamesAreCheckedAgainstWhatTheConfigTableHolds) {
  auto config = Make(UniqueTableName("config"), BackingStoreType::CONFIG);
  auto repeat = [](const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // 251 is 255 less the four characters of ".nei".
  const std::string too_long = "Index name cannot be longer than 251 characters in PostgreSQL.";
  const std::string not_utf8 = "Index name must be valid UTF-8 in PostgreSQL.";
  const struct {
    const char* what;
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"251 characters", repeat("x", 251), ""},
      {"252 characters", repeat("x", 252), too_long},
      {"251 two-byte characters", repeat("\xC3\xA9", 251), ""},
      {"252 two-byte characters", repeat("\xC3\xA9", 252), too_long},
      {"four-byte character", "a\xF0\x9F\x98\x80", ""},
      {"NUL", std::string("a\0b", 3), "Index name cannot contain a NUL character in PostgreSQL."},
      {"lone continuation byte", "a\x80", not_utf8},
      {"cut-off sequence", "a\xC3", not_utf8},
      {"overlong form", "a\xC0\xAF", not_utf8},
      {"surrogate", "a\xED\xA0\x80", not_utf8},
      {"past U+10FFFF", "a\xF4\x90\x80\x80", not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The item is built as it would be stored: 251 characters plus ".nei" make exactly 255. The
    // two-byte case is 502 bytes yet still passes, so the limit counts characters, not bytes.
    const std::string item = c.name + ".nei";
    if (c.refusal.empty()) {
      // An accepted name must also be storable as an item, which shows that the check lets through
      // nothing the table would refuse.
      config->CheckIndexName(c.name);
      Put(*config, item);
      EXPECT_TRUE(config->ConfigItemExists(item));
    } else {
      EXPECT_EQ(MessageOf<std::invalid_argument>([&] { config->CheckIndexName(c.name); }),
                c.refusal);
      // The NUL case is not stored, because the server would see a truncated name rather than
      // refuse it.
      if (c.name.find('\0') == std::string::npos) {
        // Every other refused name must also fail when it is stored directly, so the check and the
        // server agree.
        EXPECT_ANY_THROW(Put(*config, item));
      }
    }
  }
}

// An index of the earlier layout (state item beside) once, one trained
// since (state item gone), never a state item left alone.
TEST_F(PostgresConfigTest, ListingKeepsEngineConfigItemsOnly) {
  const std::string table = UniqueTableName("listing");
  auto config = Make(table, BackingStoreType::CONFIG);
  // Traced: "a" has .nvs and .nei and is listed once; "b" is listed despite "b.nvs.1"; ".nei" has
  // an empty name; "c.nvs" lacks .nei; "d.nei.bak" does not end in .nei. Only "a" and "b" remain.
  for (const char* name : {"a.nvs", "a.nei", ".nei", "b.nei", "b.nvs.1", "c.nvs", "d.nei.bak"}) {
    Put(*config, name);
  }
  EXPECT_EQ(Sorted(ListPostgresIndexes(PostgresConfig(table))),
            (std::vector<std::string>{"a", "b"}));
  const std::string empty = UniqueTableName("empty_listing");
  // The temporary keystore only creates the table and is destroyed at once; an existing but empty
  // table lists nothing instead of failing.
  Make(empty, BackingStoreType::CONFIG);
  EXPECT_TRUE(ListPostgresIndexes(PostgresConfig(empty)).empty());
}

TEST_F(PostgresConfigTest, ListingFindsAMixedCaseTableAsTheKeystoreCreatedIt) {
  RawConnection raw;
  // The unquoted name folds to lowercase, so this clears any table left from an earlier run under
  // either spelling.
  raw.Query("DROP TABLE IF EXISTS Listing_MixedCase");
  auto config = Make("Listing_MixedCase", BackingStoreType::CONFIG);
  Put(*config, "upper.nei");
  EXPECT_THAT(ListPostgresIndexes(PostgresConfig("Listing_MixedCase")), ElementsAre("upper"));
  // The lowercase spelling finds the same table, so the listing matches the table however its name
  // was cased.
  EXPECT_THAT(ListPostgresIndexes(PostgresConfig("listing_mixedcase")), ElementsAre("upper"));
}

TEST_F(PostgresConfigTest, ListingFailures) {
  // The argument checks below fail before any connection is tried; only the valid name "t" reaches
  // this unreachable server.
  const std::string nowhere = "host=127.0.0.1 port=1 connect_timeout=2";
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] {
              ListPostgresIndexes(nivora::DBConfig(nivora::Location::POSTGRES, std::nullopt,
                                                   nowhere));
            }),
            "table_name is not set in DBConfig.");
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] {
              ListPostgresIndexes(nivora::DBConfig(nivora::Location::POSTGRES, "t", std::nullopt));
            }),
            "Database connection string is missing in the configuration.");
  // Each name fails validation with invalid_argument before connecting: empty, leading digit,
  // semicolon, double quote, and 64 characters.
  const std::vector<std::string> refused = {"", "9lives", "a;b", "x\"y", std::string(64, 'q')};
  for (const std::string& name : refused) {
    EXPECT_THAT(MessageOf<std::invalid_argument>([&] {
                  ListPostgresIndexes(nivora::DBConfig(nivora::Location::POSTGRES, name, nowhere));
                }),
                StartsWith("Invalid table_name"))
        << name;
  }
  EXPECT_THAT(MessageOf<std::runtime_error>([&] {
                ListPostgresIndexes(nivora::DBConfig(nivora::Location::POSTGRES, "t", nowhere));
              }),
              StartsWith("Failed to connect to PostgreSQL: "));
  // The connection succeeds but the table was never created, so the failure comes from the query.
  EXPECT_THAT(MessageOf<std::runtime_error>(
                  [&] { ListPostgresIndexes(PostgresConfig("never_created_table")); }),
              StartsWith("Failed to execute query: "));
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
