#pragma once
// The command line of brivak-grpc-server: options, defaults, environment fallbacks, help
// and version output, usage errors. Parsed once at start-up into `Args`, never changed.
// Thread safety: `parse_args` touches no global state besides the environment lookup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/result.h"

namespace brivak::grpc {

inline constexpr const char* kProgramName = "brivak-grpc-server";
inline constexpr const char* kServerVersion = "2.0.12";

struct Args {
  std::string host = "127.0.0.1";
  uint16_t port = 50051;
  bool debug = false;
  uint16_t metrics_port = 9090;
  uint16_t ws_port = 8080;
  uint16_t pg_port = 5433;
  bool auth = false;
  std::optional<std::string> api_key;       // --api-key, else BRIVAK_API_KEY
  std::optional<std::string> tls_cert;      // --tls-cert, else BRIVAK_TLS_CERT
  std::optional<std::string> tls_key;       // --tls-key, else BRIVAK_TLS_KEY
  std::optional<std::string> tls_ca;        // --tls-ca, else BRIVAK_TLS_CA
  std::optional<std::string> secrets_path;  // --secrets-path, else BRIVAK_SECRETS_PATH
  std::optional<std::filesystem::path> pg_data_dir;  // --pg-data-dir, else BRIVAK_PG_DATA_DIR
};

// What the process does instead of starting: `--help` and `--version` (exit 0, text on
// stdout) or a usage error (exit 2, message and usage line on stderr).
struct CliExit {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Returns the value of an environment variable, or nullopt when it is not set. A variable
// set to the empty text is set: it supplies the empty value.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Parses argv (argv[0] is the program path and is ignored). Options given on the command
// line win over their environment variables; an absent option with a set variable takes
// the variable's value, also when it is empty.
Result<Args, CliExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env = process_env);

}  // namespace brivak::grpc
