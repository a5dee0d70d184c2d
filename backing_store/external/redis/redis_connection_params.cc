/*
 * Turns a comma-separated key:value connection string into checked settings, and opens a
 * connection from them. ParseConnectionString only splits and trims; ReadRedisSettings refuses
 * unknown keys first, then checks host, port and db, reads the TLS options and timeout, and last
 * refuses TLS-only keys when ssl is off. OpenRedisConnection connects, runs the TLS handshake
 * through ConfigureSSL when asked, then sends SELECT; each failure throws, and the local
 * unique_ptr then destroys the connection. PingRedis checks an open connection on its own.
 */
#include "backing_store/external/redis/redis_connection_params.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "backing_store/keystore_log.h"

namespace nivora_encrypted_index::internal::backing_store {
namespace {

constexpr char kExpectedForm[] = "; expected host:H,port:P,db:N[,ssl:true,...]";
// One day, the longest reply timeout accepted.
constexpr int kMaxTimeoutSeconds = 24 * 3600;

// Every key a connection string may hold, in the order error messages list
// them; the TLS-only ones mean nothing without ssl:true.
constexpr const char* kKnownKeys[] = {"host",    "port",    "db",   "ssl", "ssl_verify",
                                      "ca_cert", "ca_path", "cert", "key", "timeout"};
constexpr const char* kTlsOnlyKeys[] = {"ssl_verify", "ca_cert", "ca_path", "cert", "key"};

[[noreturn]] void Malformed(const std::string& what) {
  throw std::invalid_argument("Invalid Redis connection string: " + what + kExpectedForm);
}

std::string_view Trim(std::string_view text) {
  // Only space, tab, CR and LF count as blanks.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ValueOr(const RedisParams& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The whole text as a base-10 int, or nothing.
std::optional<int> WholeNumber(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading '-' but no '+' or blanks; used != end refuses trailing text such as
  // "6379x", and a value beyond int, such as 99999999999, gives result_out_of_range and so
  // nothing.
  const auto [used, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || used != end || text.empty()) return std::nullopt;
  return value;
}

// An empty value counts as missing, so "host:" is refused like an absent host.
const std::string& Required(const RedisParams& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->second.empty()) Malformed(std::string("missing ") + key);
  return it->second;
}

// Letter case is folded for ASCII only, so "TRUE" and "True" pass; `absent` is used only when the
// key is absent, so an empty value such as "ssl:" throws.
bool Boolean(const RedisParams& params, const char* key, bool absent) {
  auto it = params.find(key);
  if (it == params.end()) return absent;
  std::string lower = it->second;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  throw std::invalid_argument("Invalid Redis connection string: " + std::string(key) +
                              " must be true, false, 1 or 0, not '" + it->second + "'");
}

// A misspelt key would otherwise be dropped without a word: a misspelt
// "ssl" connects in plaintext.
void RefuseUnknownKeys(const RedisParams& params) {
  // The map is unordered, so with several unknown keys, which one is reported is not fixed.
  for (const auto& [key, value] : params) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) {
      continue;
    }
    std::string known;
    for (const char* name : kKnownKeys) known.append(known.empty() ? "" : ", ").append(name);
    Malformed("unknown key '" + key + "' (known keys: " + known + ")");
  }
}

// TLS settings without ssl:true show that TLS was meant: refused rather
// than connecting in plaintext.
void RefuseTlsKeysWithoutTls(const RedisParams& params) {
  for (const char* key : kTlsOnlyKeys) {
    if (params.count(key) != 0) Malformed(std::string(key) + " needs ssl:true");
  }
}

}  // namespace

RedisParams ParseConnectionString(const std::string& connection_string) {
  if (connection_string.find("://") != std::string::npos) Malformed("a URL is not accepted");
  RedisParams params;
  std::string_view rest = connection_string;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view piece = Trim(rest.substr(0, comma));
    // Every comma ends a piece, so no value can hold one; a trailing comma leaves an empty piece,
    // which is skipped.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (piece.empty()) continue;
    // Only the first colon splits, so "host:::1" gives host "::1".
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      std::string what(1, '\'');
      what.append(piece).append("' is not a key:value pair");
      Malformed(what);
    }
    // Assignment overwrites, so of a repeated key the last value wins.
    params[std::string(Trim(piece.substr(0, colon)))] = std::string(Trim(piece.substr(colon + 1)));
  }
  return params;
}

RedisSettings ReadRedisSettings(const std::string& connection_string) {
  const RedisParams params = ParseConnectionString(connection_string);
  // Runs before any other check, so a misspelt key is reported even when host is missing too.
  RefuseUnknownKeys(params);
  RedisSettings settings;
  settings.host = Required(params, "host");
  const std::string& port = Required(params, "port");
  const std::optional<int> port_number = WholeNumber(port);
  if (!port_number || *port_number < 1 || *port_number > 65535) {
    Malformed("port must be a number from 1 to 65535, not '" + port + "'");
  }
  settings.port = *port_number;
  const std::string& db = Required(params, "db");
  const std::optional<int> db_number = WholeNumber(db);
  if (!db_number) Malformed("db must be a whole number, not '" + db + "'");
  settings.db = *db_number;  // its range is the server's to judge, at SELECT

  settings.tls = Boolean(params, "ssl", false);
  RedisTlsOptions& tls = settings.tls_options;
  tls.ca_cert = ValueOr(params, "ca_cert");
  tls.ca_path = ValueOr(params, "ca_path");
  tls.cert = ValueOr(params, "cert");
  tls.key = ValueOr(params, "key");
  // The name used for SNI and certificate checks is always the host as written; no key sets it
  // apart.
  tls.server_name = settings.host;
  tls.verify = Boolean(params, "ssl_verify", true);

  // Without a timeout key, the 30 s default in RedisSettings stays.
  if (params.count("timeout") != 0) {
    const std::string& timeout = params.at("timeout");
    const std::optional<int> seconds = WholeNumber(timeout);
    if (!seconds || *seconds < 1 || *seconds > kMaxTimeoutSeconds) {
      Malformed("timeout must be a whole number of seconds from 1 to 86400, not '" + timeout +
                "'");
    }
    settings.reply_timeout = std::chrono::seconds(*seconds);
  }
  // Runs last, so with ssl off, a bad ssl_verify value is reported as a bad boolean rather than as
  // needing ssl:true.
  if (!settings.tls) RefuseTlsKeysWithoutTls(params);
  return settings;
}

std::unique_ptr<RedisConnection> OpenRedisConnection(const RedisSettings& settings) {
  // The connect timeout is the fixed 5 s; only the reply timeout comes from the string.
  auto connection = std::make_unique<RedisConnection>(settings.host, settings.port,
                                                      kRedisConnectTimeout, settings.reply_timeout);
  if (!connection->ok()) {
    throw std::runtime_error("Failed to connect to Redis: " + connection->error_text());
  }
  if (settings.tls) {
    // ConfigureSSL's message ends up behind "SSL configuration failed: ".
    try {
      ConfigureSSL(*connection, settings.tls_options);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SSL configuration failed: ") + e.what());
    }
  }
  const std::string number = std::to_string(settings.db);
  RedisReplyPtr reply = connection->Command({"SELECT", number});
  if (reply == nullptr || !connection->ok()) {
    // A server that closes the connection at the first command without a
    // word is no plain Redis server: a TLS one, or another kind.
    const bool closed = connection->error_code() == REDIS_ERR_EOF ||
                        connection->error_text() == std::strerror(ECONNRESET);
    // The hint is added only on plain TCP, and only for an end of stream or a reset (matched by
    // its strerror text), e.g. a TLS-only server dropping the plaintext SELECT.
    const std::string hint =
        settings.tls || !closed
            ? std::string()
            : " (the server closed the connection at the client's first command: it may serve "
              "TLS only (set ssl:true) or not be a Redis server)";
    throw std::runtime_error("Failed to select Redis database (db=" + number +
                             "): " + connection->error_text() + hint);
  }
  // An error reply, such as one for a db index the server refuses, shows its text; a reply without
  // text shows "null".
  if (reply->type != REDIS_REPLY_STATUS || ReplyText(*reply) != "OK") {
    throw std::runtime_error("Failed to select Redis database (db=" + number +
                             "): " + (reply->str == nullptr ? std::string("null") : ReplyText(*reply)));
  }
  return connection;
}

void ConfigureSSL(RedisConnection& connection, const RedisTlsOptions& options) {
  // The context is released on return; StartTls takes its own reference, so the connection keeps
  // it alive.
  const nivora::SslCtxPtr ctx = MakeRedisTlsContext(options);
  if (!connection.StartTls(ctx.get(), options)) {
    throw std::runtime_error("Failed to initiate SSL connection to Redis: " +
                             connection.error_text());
  }
}

void PingRedis(RedisConnection& connection) {
  // Any reply, even an error reply, passes; only a failure that leaves Command returning null
  // throws.
  if (connection.Command({"PING"}) == nullptr) {
    nivora::LogAndThrow<std::runtime_error>(KeystoreLog(), nivora::CRITICAL,
                                            "PING command failed: " + connection.error_text());
  }
}

}  // namespace nivora_encrypted_index::internal::backing_store
