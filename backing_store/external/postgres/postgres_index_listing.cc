/*
 * Lists the index names kept in a PostgreSQL config table. It first checks that the config names
 * both a table and a connection string, then opens a PgSession for this call alone and reads every
 * index_name row with one SELECT. It keeps the names ListedIndexName accepts, in the order the
 * rows arrive. The session is freed when the function returns.
 */
#include "backing_store/external/postgres/postgres_index_listing.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include "backing_store/external/postgres/pg_session.h"
#include "backing_store/external/postgres/postgres_table_name.h"
#include "backing_store/keystore_log.h"
#include "backing_store/listed_index_name.h"

namespace nivora_encrypted_index {
namespace {

using internal::backing_store::KeystoreLog;

}  // namespace

std::vector<std::string> ListPostgresIndexes(const nivora::DBConfig& config) {
  using namespace internal::backing_store;
  if (!config.table_name) {
    nivora::LogAndThrow<std::invalid_argument>(KeystoreLog(), nivora::ERROR,
                                               "table_name is not set in DBConfig.");
  }
  if (!config.db_connection_string) {
    nivora::LogAndThrow<std::invalid_argument>(
        KeystoreLog(), nivora::ERROR,
        "Database connection string is missing in the configuration.");
  }
  const std::string& table = *config.table_name;
  // The table name is pasted unquoted into the query text below, so it is checked before any
  // connection is made.
  CheckTableName(table);

  std::unique_ptr<PgSession> session;
  try {
    session = std::make_unique<PgSession>(*config.db_connection_string,
                                          "Failed to connect to PostgreSQL: ");
  } catch (const std::exception& e) {
    // The constructor's message already starts with the failure prefix; here it is logged at
    // kConnectionFailureLevel and thrown again.
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), kConnectionFailureLevel, e.what());
  }
  // Unquoted, as the keystore named the table when it created it.
  PGresultPtr result = session->Exec("SELECT index_name FROM " + table + ";");
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailStatement(*session, "Failed to execute query: ");
  std::vector<std::string> names;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string_view item(PQgetvalue(result.get(), row, 0));
    // A row whose name ListedIndexName rejects is skipped; an accepted one is stored without its
    // ending.
    if (const auto index = ListedIndexName(item)) names.emplace_back(*index);
  }
  return names;
}

}  // namespace nivora_encrypted_index
