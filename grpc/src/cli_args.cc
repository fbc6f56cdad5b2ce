/*
 * Turns the command line into an Args value, or into a CliExit holding the text and exit code to
 * finish with. parse_args declares the options on a CLI11 app and lets it parse into local
 * strings; only after that succeeds are the ports converted and the environment fallbacks looked
 * up. Ports stay text until then so that parse_port serves both as the check and as the
 * conversion. Help, version and usage errors all leave CLI11 as exceptions and are handled in one
 * catch block.
 */
#include "grpc/src/cli_args.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <sstream>

namespace brivak::grpc {
namespace {

constexpr const char* kAbout = "Brivak gRPC server - Thick Server / Thin Client architecture";
constexpr const char* kUsageLine = "Usage: brivak-grpc-server [OPTIONS]";

constexpr const char* kPgDataDirHelp =
    "Persistent data directory for the PostgreSQL wire SQL engine. When set, `--pg-port` executes real "
    "SQL (SELECT/INSERT/UPDATE/DELETE/DDL, incl. JOINs) against a database at this path instead of "
    "echoing queries back. This store is independent of the in-memory gRPC services";

// Decimal digits only (no sign, no base prefix), 0 to 65535.
std::optional<uint16_t> parse_port(const std::string& s) {
  // The length cap still leaves room for leading zeros, so "08080" is read as 8080.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after every digit also rules out overflow: v is at most 65535 before the next step,
    // which can then reach no more than 655359.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

CLI::Validator port_validator() {
  // CLI11 takes an empty result as valid and any other text as the error message.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return "invalid value '" + value + "': must be an integer from 0 to 65535";
      },
      "", "port");
}

// Help lines name the fallback variable without ever showing its current value.
std::string with_env(const std::string& help, const char* var) {
  return help + " [env: " + var + "]";
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

Result<Args, CliExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  Args args;
  CLI::App app(kAbout, kProgramName);
  // Shapes the text of usage errors only; help and version output do not pass through it.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("error: ") + e.what() + "\n\n" + kUsageLine + "\n\nFor more information, try '--help'.\n";
  });

  // These texts decide the default ports, because the numbers in Args are overwritten after the
  // parse. A changed default has to be changed in both places.
  std::string port = "50051", metrics_port = "9090", ws_port = "8080", pg_port = "5433";
  std::string api_key, tls_cert, tls_key, tls_ca, secrets_path, pg_data_dir;

  // capture_default_str reads the bound variable at this moment, so the variable must already hold
  // its default.
  app.add_option("--host", args.host, "Host address to bind to")->type_name("HOST")->capture_default_str();
  app.add_option("-p,--port", port, "Port to listen on")
      ->type_name("PORT")->check(port_validator())->capture_default_str();
  // Without disable_flag_override, CLI11 would accept `--debug=false`; here it is a usage error.
  app.add_flag("-d,--debug", args.debug, "Enable debug logging")->disable_flag_override();
  app.add_option("--metrics-port", metrics_port, "Prometheus metrics HTTP port (0 to disable)")
      ->type_name("METRICS_PORT")->check(port_validator())->capture_default_str();
  app.add_option("--ws-port", ws_port, "WebSocket gateway port (0 to disable)")
      ->type_name("WS_PORT")->check(port_validator())->capture_default_str();
  app.add_option("--pg-port", pg_port, "PostgreSQL wire protocol port (0 to disable)")
      ->type_name("PG_PORT")->check(port_validator())->capture_default_str();
  app.add_flag("--auth", args.auth, "Enable gRPC authentication (Task 7)")->disable_flag_override();

  struct EnvOption {
    CLI::Option* opt;
    const char* var;
    std::string* value;
  };
  // The order of the entries is fixed by the code after the parse, which assigns the results by
  // index. A new entry also needs a larger `values` array and its own assignment there.
  std::vector<EnvOption> env_options = {
      {app.add_option("--api-key", api_key,
                      with_env("Register an API key for authentication (requires --auth)", "BRIVAK_API_KEY"))
           ->type_name("API_KEY"),
       "BRIVAK_API_KEY", &api_key},
      {app.add_option("--tls-cert", tls_cert, with_env("TLS certificate PEM path (enables TLS)", "BRIVAK_TLS_CERT"))
           ->type_name("TLS_CERT"),
       "BRIVAK_TLS_CERT", &tls_cert},
      {app.add_option("--tls-key", tls_key, with_env("TLS private key PEM path", "BRIVAK_TLS_KEY"))
           ->type_name("TLS_KEY"),
       "BRIVAK_TLS_KEY", &tls_key},
      {app.add_option("--tls-ca", tls_ca, with_env("CA certificate for mTLS client verification", "BRIVAK_TLS_CA"))
           ->type_name("TLS_CA"),
       "BRIVAK_TLS_CA", &tls_ca},
      {app.add_option("--secrets-path", secrets_path,
                      with_env("Secrets mount path (Kubernetes Secrets volume)", "BRIVAK_SECRETS_PATH"))
           ->type_name("SECRETS_PATH"),
       "BRIVAK_SECRETS_PATH", &secrets_path},
      {app.add_option("--pg-data-dir", pg_data_dir, with_env(kPgDataDirHelp, "BRIVAK_PG_DATA_DIR"))
           ->type_name("PG_DATA_DIR"),
       "BRIVAK_PG_DATA_DIR", &pg_data_dir},
  };

  // Declared last so the help lists them after the options.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kServerVersion, "Print version");

  // CLI11 parses argv back to front from a vector that excludes the program path.
  std::vector<std::string> rest;
  // For the arguments `prog -p 1` this gives {"1", "-p"}. Stopping at i > 1 leaves out argv[0] and
  // also copes with an empty argv.
  for (size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    // CLI11 has different codes for different errors; all but 0 become 2. Help and version
    // requests arrive here too, with code 0 and their text in `out`.
    return make_err(CliExit{code == 0 ? 0 : 2, out.str(), err.str()});
  }

  // Dereferencing without a test relies on the validator having accepted any given port and on the
  // defaults being valid. An option that loses its check would break this.
  args.port = *parse_port(port);
  args.metrics_port = *parse_port(metrics_port);
  args.ws_port = *parse_port(ws_port);
  args.pg_port = *parse_port(pg_port);

  std::optional<std::string> values[6];
  for (size_t i = 0; i < env_options.size(); ++i) {
    const EnvOption& o = env_options[i];
    // count() tells whether the option was given, not whether its string is empty. When it was not
    // given, the lookup's result is taken as it is: a missing variable stays nullopt, an empty one
    // becomes an empty value.
    values[i] = o.opt->count() > 0 ? std::optional<std::string>(*o.value) : env(o.var);
  }
  args.api_key = values[0];
  args.tls_cert = values[1];
  args.tls_key = values[2];
  args.tls_ca = values[3];
  args.secrets_path = values[4];
  if (values[5]) args.pg_data_dir = std::filesystem::path(*values[5]);
  return args;
}

}  // namespace brivak::grpc
