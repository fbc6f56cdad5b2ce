/*
 * Turns the command-line settings, environment and secrets into a running PostgreSQL listener.
 * Control runs straight down one function that returns early on port 0, a bad address, an unusable
 * key or a store that will not open, so the listener starts only after all of these have passed.
 * The two helpers feed it: one yields the optional password, the other the encryption setting that
 * the database is opened with.
 */
#include "grpc/src/pg_wire/pg_startup.h"

#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/pg_wire/database_pg_executor.h"
#include "grpc/src/pg_wire/pg_executor.h"
#include "grpc/src/pg_wire/pg_server.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/server_address.h"
#include "storage/src/crypto.h"
#include "storage/src/database.h"

namespace brivak::grpc::pg_wire {
namespace {

constexpr const char* kStartupTarget = "brivak_grpc_server";

spdlog::logger& log() { return logger(kStartupTarget); }

// The at-rest setting of the store: enabled with the decoded "encryption-key" secret,
// disabled without one. A secret that is present but unusable refuses the start: the store
// would otherwise be written in clear. Every temporary copy of the key is wiped.
Result<storage::StorageEncryption, std::string> at_rest_setting(const Args& args, SecretsProvider& secrets) {
  std::optional<std::string> raw = secrets.get(kSecretEncryptionKey);
  // A missing secret is the sole way to get an unencrypted store; one that is present but does not
  // decode takes the error return below.
  if (!raw) return storage::StorageEncryption::disabled();
  // The raw text served only to show that a secret exists; the key bytes come from the separate
  // decoding call that follows.
  wipe(*raw);
  auto key = secrets.encryption_key();
  if (!key) {
    return make_err("encryption key is configured but invalid (must be base64 of exactly 32 bytes); "
                    "refusing to start the PG SQL database at '" + args.pg_data_dir->string() + "'");
  }
  // Records where the key came from, not the key itself: a secrets path of "/run/keys" gives
  // "mount:/run/keys".
  std::string source = args.secrets_path ? "mount:" + *args.secrets_path : std::string("env:BRIVAK_ENCRYPTION_KEY");
  // The fixed-extent span requires exactly 32 bytes, so the key check above must stay ahead of it.
  storage::StorageEncryption setting =
      storage::StorageEncryption::with_key(std::move(source), storage::SecretKey(std::span<const uint8_t, 32>(*key)));
  // Has to follow the construction of the setting, which reads these bytes. Unlike a plain memset,
  // OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  log().info("PG SQL database: at-rest encryption ENABLED");
  return setting;
}

}  // namespace

std::optional<std::string> pg_password_from_env(const EnvLookup& env) {
  std::optional<std::string> value = env("BRIVAK_PG_PASSWORD");
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Status<std::string> start_pg_front_end(const Args& args, Runtime& runtime, SecretsProvider& secrets,
                                       const EnvLookup& env) {
  if (args.pg_port == 0) {
    log().info("PG wire protocol disabled");
    return ok_status<std::string>();
  }
  // Parsed before any secret is read or store opened, so a bad host ends start-up without touching
  // the data directory.
  auto addr = SocketAddress::from_host_port(args.host, args.pg_port);
  if (addr.is_err()) return make_err(addr.error().debug_text());

  std::optional<std::string> password = pg_password_from_env(env);
  if (password) log().info("PG wire: cleartext-password authentication ENABLED");

  std::shared_ptr<PgSqlExecutor> executor;
  if (!args.pg_data_dir) {
    executor = std::make_shared<EchoPgExecutor>();
    log().info("PG wire protocol using echo executor (set --pg-data-dir to enable real SQL)");
  } else {
    // Only the exact text "127.0.0.1" counts as loopback.
    if (!password && args.host != "127.0.0.1") {
      // Warns and carries on. The test compares text, so "localhost" and "::1" are warned about
      // too.
      log().warn(
          "PG wire protocol is serving a WRITABLE SQL database on non-loopback address '{}' with NO "
          "authentication (trust auth). Anyone who can reach this port can read and modify all data. Bind to "
          "127.0.0.1 or place it behind an authenticating proxy.",
          args.host);
    }
    auto encryption = at_rest_setting(args, secrets);
    if (encryption.is_err()) return make_err(std::move(encryption).error());
    auto db = storage::Database::open_with_config_and_encryption(args.pg_data_dir->string(), storage::DatabaseConfig{},
                                                                 std::move(encryption).value());
    if (db.is_err()) {
      return make_err("failed to open PG SQL database at '" + args.pg_data_dir->string() +
                      "': " + db.error().to_string());
    }
    log().info("PG wire protocol executing real SQL against database at '{}'", args.pg_data_dir->string());
    executor = DatabasePgExecutor::create(std::move(db).value());
  }

  // Moves the password away, so every test of it has to come earlier.
  PgWireConfig config{std::string("Brivak ") + kServerVersion, std::move(password), *addr};
  // Connections and their statements run on threads of the listener's own, never on those
  // the services share.
  start_pg_wire(runtime.io(), std::move(config), std::move(executor));
  return ok_status<std::string>();
}

}  // namespace brivak::grpc::pg_wire
