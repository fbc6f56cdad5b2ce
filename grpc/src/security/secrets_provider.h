#pragma once
// SecretsProvider: the server's secrets ("jwt-secret", "encryption-key", "api-keys"),
// read from an optional mounted directory (one regular file per secret; names starting
// with "." skipped) and from BRIVAK_JWT_SECRET, BRIVAK_ENCRYPTION_KEY and BRIVAK_API_KEYS
// (commas for line breaks), which override the files. The values are kept in a cache that
// is reloaded when read after more than the refresh interval; nothing removes an entry.
// No secret value is ever logged: only counts, names, paths and lengths.
//
// Thread safety: all members may be called concurrently. `refresh` holds the cache's
// write lock for the whole load; the freshness test and the reload are separate steps,
// so two readers may both reload, with the same result.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/mutex.h"
#include "core/src/result.h"
#include "grpc/src/cli_args.h"

namespace brivak::grpc {

class SecurityService;

inline constexpr const char* kSecretJwt = "jwt-secret";
inline constexpr const char* kSecretEncryptionKey = "encryption-key";
inline constexpr const char* kSecretApiKeys = "api-keys";

class SecretsProvider {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty cache, never loaded. `env` answers the override variables.
  SecretsProvider(std::optional<std::string> mount_path, std::chrono::seconds refresh_interval,
                  EnvLookup env = process_env);
  ~SecretsProvider();
  SecretsProvider(const SecretsProvider&) = delete;
  SecretsProvider& operator=(const SecretsProvider&) = delete;

  // Reloads the cache: the directory's regular files (a file that cannot be read: WARN
  // "Failed to read secret {path}: {error}", skipped), then the overrides. Logs INFO
  // "Loaded {n} secrets" and returns n. A directory that cannot be listed gives
  // "Failed to read secrets dir: {error}" and applies no override; a path that does not
  // exist or is no directory is passed over silently.
  Result<size_t, std::string> refresh();

  // A copy of the secret's bytes, reloading first when the cache is stale (a reload
  // failure is ignored here).
  std::optional<std::string> get(std::string_view name);

  // The secret as UTF-8 text without surrounding white space; nothing when absent or not
  // valid UTF-8.
  std::optional<std::string> get_string(std::string_view name);

  // The 32-byte at-rest key: strict standard Base64 of "encryption-key" (surrounding white
  // space removed). Not Base64: nothing, silently. Another length: ERROR "Encryption key
  // must be exactly 32 bytes, got {n}" and nothing. Every intermediate copy is wiped.
  std::optional<std::array<uint8_t, 32>> encryption_key();

  // Installs the "jwt-secret" bytes (as they are) as the JWT key, INFO "JWT verification
  // key loaded from secrets"; an empty secret installs nothing (WARN), so verification
  // fails closed. Registers each non-blank, trimmed line of "api-keys" as an Editor
  // principal "apikey-<first 8 hex of its hash>" in tenant "default".
  void apply_to_security(SecurityService& security);

 private:
  bool is_stale();

  // Immutable after construction.
  const std::optional<std::string> mount_path_;
  const std::chrono::seconds refresh_interval_;
  const EnvLookup env_;

  SharedMutex cache_mu_;
  std::map<std::string, std::string, std::less<>> cache_ BRIVAK_GUARDED_BY(cache_mu_);

  SharedMutex refresh_mu_;
  std::optional<Clock::time_point> last_refresh_ BRIVAK_GUARDED_BY(refresh_mu_);
};

}  // namespace brivak::grpc
