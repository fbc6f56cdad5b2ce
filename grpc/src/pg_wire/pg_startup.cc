#include "grpc/src/pg_wire/pg_startup.h"

#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/pg_wire/pg_executor.h"
#include "grpc/src/pg_wire/pg_server.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/server_address.h"

namespace brivak::grpc::pg_wire {
namespace {

constexpr const char* kStartupTarget = "brivak_grpc_server";

spdlog::logger& log() { return logger(kStartupTarget); }

// A data directory cannot be opened while an at-rest key is configured but unusable: the
// store would otherwise be written in clear. The decoded key is wiped here; the store
// that takes it is opened by its own step.
Status<std::string> check_at_rest_key(const std::filesystem::path& data_dir, SecretsProvider& secrets) {
  std::optional<std::string> raw = secrets.get(kSecretEncryptionKey);
  if (!raw) return ok_status<std::string>();
  wipe(*raw);
  auto key = secrets.encryption_key();
  if (!key) {
    return make_err("encryption key is configured but invalid (must be base64 of exactly 32 bytes); "
                    "refusing to start the PG SQL database at '" + data_dir.string() + "'");
  }
  OPENSSL_cleanse(key->data(), key->size());
  return ok_status<std::string>();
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
  auto addr = SocketAddress::from_host_port(args.host, args.pg_port);
  if (addr.is_err()) return make_err(addr.error().debug_text());

  std::optional<std::string> password = pg_password_from_env(env);
  if (password) log().info("PG wire: cleartext-password authentication ENABLED");

  if (!args.pg_data_dir) {
    log().info("PG wire protocol using echo executor (set --pg-data-dir to enable real SQL)");
  } else {
    // Only the exact text "127.0.0.1" counts as loopback.
    if (!password && args.host != "127.0.0.1") {
      log().warn(
          "PG wire protocol is serving a WRITABLE SQL database on non-loopback address '{}' with NO "
          "authentication (trust auth). Anyone who can reach this port can read and modify all data. Bind to "
          "127.0.0.1 or place it behind an authenticating proxy.",
          args.host);
    }
    BRIVAK_TRY(check_at_rest_key(*args.pg_data_dir, secrets));
    // This build has no SQL database executor: the directory is left untouched and
    // statements are echoed.
    log().warn("PG wire protocol using echo executor: SQL execution against '{}' is not available in this build",
               args.pg_data_dir->string());
  }

  PgWireConfig config{std::string("Brivak ") + kServerVersion, std::move(password), *addr};
  start_pg_wire(runtime.io(), runtime.blocking().get_executor(), std::move(config),
                std::make_shared<EchoPgExecutor>());
  return ok_status<std::string>();
}

}  // namespace brivak::grpc::pg_wire
