// PgSession is one libpq connection of a PostgreSQL location whose every wait
// for the server is bounded, and which can be opened again after it is lost.
//
// Bounds: connecting gives up after the connection string's connect_timeout,
// else after kPostgresConnectTimeout; each statement's reply after the
// connect_timeout the string sets, else after kPostgresReplyTimeout. The
// server ends a statement that runs for nine tenths of that wait
// (statement_timeout, unless the string sets a shorter one): the statement
// fails with the server's "canceling statement due to statement timeout",
// its transaction ends, and no lock it took outlives the call. A statement
// whose reply does not come in time at all (a server that stopped) drops
// the connection (its reply could still come and fall out of step): the
// statement and every later one fail with "PostgreSQL server did not answer
// within N s" until EnsureOpen. A reply that is there when the wait ends
// is taken, also when the client itself was held up (paused) past its wait.
// Nothing opens a new connection by itself: a transaction that lost its
// connection must not go on in another one.
//
// Every session asks the server to end a transaction left idle for
// kPostgresIdleInTransaction, or for half the reply wait when that is
// shorter (idle_in_transaction_session_timeout): a client waiting for rows
// such a transaction holds gets them before its own wait runs out.
//
// Errors are one line: libpq's multi-line messages are joined with spaces.
//
// A forked child shares the connection's socket with its parent and never
// uses it: EnsureOpen and every statement see a connection of another
// process as lost, and let it go without a word to the server (no
// terminate message, no TLS close notification), so the parent's session
// goes on; EnsureOpen then connects anew.
//
// Ownership: owns the connection (PQfinish on destruction, unless opened by
// another process). Thread safety:
// none; the owner serialises its use.
#ifndef NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_PG_SESSION_H_
#define NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_PG_SESSION_H_

#include <libpq-fe.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "backing_store/external/postgres/pg_handles.h"

namespace nivora_encrypted_index::internal::backing_store {

// Connecting gives up after this long unless the string sets connect_timeout.
inline constexpr std::chrono::seconds kPostgresConnectTimeout{5};
// A statement's reply is waited for this long unless the string sets
// connect_timeout (then that long).
inline constexpr std::chrono::seconds kPostgresReplyTimeout{30};
// The server ends a transaction of a session that sends nothing for this
// long inside it (its process paused or stuck), or for half the reply wait
// when that is shorter: the rows it locked are free again for the others
// well before they give up waiting, and the held-up client's transaction
// is refused when it goes on.
inline constexpr std::chrono::seconds kPostgresIdleInTransaction{10};

class PgSession {
 public:
  // Connects. Throws std::runtime_error "<failure_prefix><libpq's reason>"
  // when the server cannot be reached in time.
  PgSession(std::string connection_string, std::string failure_prefix);
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  ~PgSession();

  // Keeps an open connection that the server has not hung up, else connects
  // anew (logged at INFO "Reconnected to PostgreSQL"). Throws as the
  // constructor. Call between operations, never inside a transaction.
  void EnsureOpen();

  // The statement's result; null (or a result of another status) on failure,
  // with Error() telling why. Results of several statements in one text:
  // the first error, else the last.
  PGresultPtr Exec(const std::string& sql);
  PGresultPtr ExecParams(const std::string& sql, int count, const char* const* values,
                         const int* lengths, const int* formats, int result_format);
  // Text parameters only (zero-terminated), results in `result_format`.
  PGresultPtr ExecText(const std::string& sql, std::initializer_list<const char*> params,
                       int result_format);
  PGresultPtr Prepare(const char* name, const std::string& sql, int count);
  // As ExecText, for a statement sent often: prepared under `name` on its
  // first use on each connection (a new connection has none), then run by
  // name, which spares the server parsing and planning it each time. A
  // failure to prepare is returned as the statement's.
  PGresultPtr ExecPrepared(const char* name, const std::string& sql,
                           std::initializer_list<const char*> params, int result_format);

  // The server parameter `name` as the connection reports it ("" when
  // unknown or not connected), e.g. "client_encoding".
  std::string Parameter(const char* name) const;

  // Why the last statement failed, on one line; "connection lost: ..." when
  // the connection broke.
  std::string Error() const;
  // The connection is gone (broken, or dropped after a reply timeout): the
  // last failure was one of reaching the server, not of the statement.
  bool Lost() const;

  // How long a statement's reply is waited for.
  std::chrono::milliseconds ReplyTimeout() const { return reply_timeout_; }
  // How long the server lets a transaction of this session sit idle.
  std::chrono::milliseconds IdleInTransactionTimeout() const { return idle_timeout_; }
  // How long the server lets a statement of this session run (unless the
  // connection string set a shorter statement_timeout).
  std::chrono::milliseconds StatementTimeout() const { return statement_timeout_; }

 private:
  template <typename Send>
  PGresultPtr Run(const Send& send);
  PGresultPtr TimedOut();
  // In a forked child: closes the child's descriptor of the parent's
  // connection and forgets the connection, sending nothing. libpq's own
  // state of it is left allocated, as freeing it would talk to the server.
  void LeaveInherited();

  const std::string connection_string_;
  const std::string failure_prefix_;
  const std::chrono::milliseconds reply_timeout_;
  const std::chrono::milliseconds idle_timeout_;  // idle_in_transaction_session_timeout
  const std::chrono::milliseconds statement_timeout_;
  PGconnPtr conn_;          // null after a reply timeout
  pid_t process_;           // the process that opened conn_
  std::string timed_out_;   // why conn_ was dropped; "" otherwise
  std::vector<std::string> prepared_;  // names prepared on conn_
};

// A SELECT (no row, or one) that sets statement_timeout to `limit` unless
// the setting is already shorter, such as one the connection string set:
// for the rest of the session, or of the open transaction when `local`.
std::string LowerStatementTimeout(std::chrono::milliseconds limit, bool local);

// libpq's message on one line: runs of white space (new lines, tabs) become
// one space, and none is left at either end.
std::string OneLine(const char* message);

// The level a failure of the session's last statement is logged at:
// kConnectionFailureLevel when the connection is lost, else ERROR.
int FailureLevel(const PgSession& session);

// Logs prefix + session.Error() at FailureLevel(session) and throws it as
// std::runtime_error.
[[noreturn]] void FailStatement(const PgSession& session, const std::string& prefix);

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_EXTERNAL_POSTGRES_PG_SESSION_H_
