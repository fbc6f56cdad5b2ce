/*
 * Loads named secrets from a directory and from environment variables into one cache, then hands
 * out copies of them. Reads go through get, which reloads a stale cache first; get_string adds the
 * UTF-8 check and trimming, and encryption_key decodes on top of that. apply_to_security pushes
 * the JWT key and the API keys into the security service once per call, so a later reload of the
 * cache does not reach that service by itself.
 */
#include "grpc/src/security/secrets_provider.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/src/encoding.h"
#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/logging.h"
#include "grpc/src/principal.h"
#include "grpc/src/security/crypto.h"
#include "grpc/src/security/secret_file.h"
#include "grpc/src/security/security_service.h"

namespace brivak::grpc {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logger("brivak_grpc::secrets"); }

// Secrets read from the environment: set and valid UTF-8 (the empty text counts as set).
std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

SecretsProvider::SecretsProvider(std::optional<std::string> mount_path, std::chrono::seconds refresh_interval,
                                 EnvLookup env)
    : mount_path_(std::move(mount_path)), refresh_interval_(refresh_interval), env_(std::move(env)) {}

SecretsProvider::~SecretsProvider() {
  WriterLock lock(cache_mu_);
  for (auto& [name, value] : cache_) wipe(value);
}

Result<size_t, std::string> SecretsProvider::refresh() {
  WriterLock lock(cache_mu_);
  size_t count = 0;

  std::error_code ec;
  if (mount_path_ && fs::is_directory(*mount_path_, ec)) {
    const fs::path dir(*mount_path_);
    fs::directory_iterator it(dir, ec);
    // Returning here leaves last_refresh_ untouched, so the cache keeps its old entries and its
    // old age, and a stale one is tried again on the next get.
    if (ec) return make_err("Failed to read secrets dir: " + format_os_error(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = dir / it->path().filename();
      std::error_code st_ec;
      // status follows symbolic links, so a link to a regular file is loaded and a link to a
      // directory is skipped.
      if (!fs::is_regular_file(fs::status(path, st_ec)) || st_ec) continue;
      std::string name = utf8_lossy(path.filename().native());
      if (name.starts_with(".")) continue;
      auto content = read_secret_file(path.string());
      if (content.is_err()) {
        log().warn("Failed to read secret {}: {}", utf8_lossy(path.native()), format_os_error(content.error()));
        continue;
      }
      auto& slot = cache_[std::move(name)];
      // The old value is wiped before the assignment releases or reuses its buffer; for a new name
      // the slot is simply empty.
      wipe(slot);
      slot = std::move(content).value();
      ++count;
    }
  }

  // Runs after the files so that its value replaces theirs. Each applied override adds to the
  // count, even when a file of the same name was already counted.
  auto override_with = [&](const char* var, const char* name, bool commas_to_lines) {
    auto value = env_text(env_, var);
    if (!value) return;
    if (commas_to_lines) {
      for (char& c : *value) {
        if (c == ',') c = '\n';
      }
    }
    auto& slot = cache_[name];
    wipe(slot);
    slot = std::move(*value);
    ++count;
  };
  override_with("BRIVAK_JWT_SECRET", kSecretJwt, false);
  override_with("BRIVAK_ENCRYPTION_KEY", kSecretEncryptionKey, false);
  override_with("BRIVAK_API_KEYS", kSecretApiKeys, true);

  {
    // Taken while cache_mu_ is held. Code that needs both locks must keep this order; is_stale
    // releases refresh_mu_ before refresh starts, so the two cannot deadlock.
    WriterLock refresh_lock(refresh_mu_);
    last_refresh_ = Clock::now();
  }
  log().info("Loaded {} secrets", count);
  return count;
}

bool SecretsProvider::is_stale() {
  ReaderLock lock(refresh_mu_);
  return !last_refresh_ || Clock::now() - *last_refresh_ > refresh_interval_;
}

std::optional<std::string> SecretsProvider::get(std::string_view name) {
  if (is_stale()) (void)refresh();
  ReaderLock lock(cache_mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SecretsProvider::get_string(std::string_view name) {
  auto bytes = get(name);
  if (!bytes) return std::nullopt;
  if (!is_valid_utf8(*bytes)) {
    wipe(*bytes);
    return std::nullopt;
  }
  // The trimmed text is copied out before the bytes it came from are wiped.
  std::string trimmed(trim_white_space(*bytes));
  wipe(*bytes);
  return trimmed;
}

std::optional<std::array<uint8_t, 32>> SecretsProvider::encryption_key() {
  auto text = get_string(kSecretEncryptionKey);
  if (!text) return std::nullopt;
  auto decoded = base64_decode(trim_white_space(*text));
  wipe(*text);
  if (decoded.is_err()) return std::nullopt;
  std::string& bytes = decoded.value();
  if (bytes.size() != 32) {
    log().error("Encryption key must be exactly 32 bytes, got {}", bytes.size());
    wipe(bytes);
    return std::nullopt;
  }
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(bytes[i]);
  wipe(bytes);
  return key;
}

void SecretsProvider::apply_to_security(SecurityService& security) {
  // Uses get rather than get_string because trimming would change the key: a trailing line feed
  // counts as key material.
  if (auto jwt = get(kSecretJwt)) {
    if (jwt->empty()) {
      // An empty HMAC key would let anyone mint valid tokens.
      log().warn("JWT verification key is empty; not installed (JWT verification stays unconfigured)");
    } else {
      security.set_jwt_key(*jwt);
      log().info("JWT verification key loaded from secrets");
    }
    wipe(*jwt);
  }

  auto keys = get_string(kSecretApiKeys);
  if (!keys) return;
  std::string_view rest = *keys;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a further line feed nl is npos, so this takes all that is left and the next
    // statement ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    Principal p;
    p.id = "apikey-" + security.hash_api_key(line).substr(0, 8);
    p.tenant_id = "default";
    p.capabilities = Role(Role::kEditor).capabilities();
    p.auth_method = AuthMethod::kApiKey;
    security.register_api_key(line, std::move(p));
  }
  wipe(*keys);
}

}  // namespace brivak::grpc
