/*
 * Runs parse_args against a map that stands in for the environment, so the results do not depend
 * on variables set on the test machine. The parse() helper supplies the program name and the
 * lookup. Successful parses are checked through Args; usage errors, help and version are checked
 * through CliExit, including which of the two streams received the text.
 */
#include "grpc/src/cli_args.h"

#include <gtest/gtest.h>

#include <map>

namespace brivak::grpc {
namespace {

using Env = std::map<std::string, std::string>;

// The program name goes in front because parse_args skips argv[0] and would otherwise lose the
// first argument. Capturing `env` by reference is enough, as the lookup is used only while
// parse_args runs.
Result<Args, CliExit> parse(std::vector<std::string> argv, const Env& env = {}) {
  argv.insert(argv.begin(), "brivak-grpc-server");
  return parse_args(argv, [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CliArgs, NoArgumentsGiveTheDefaults) {
  auto r = parse({});
  ASSERT_TRUE(r.is_ok());
  const Args& a = *r;
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 50051);
  EXPECT_FALSE(a.debug);
  EXPECT_EQ(a.metrics_port, 9090);
  EXPECT_EQ(a.ws_port, 8080);
  EXPECT_EQ(a.pg_port, 5433);
  EXPECT_FALSE(a.auth);
  // An optional tests true as soon as it holds a value, even an empty one, so this checks that the
  // fields are unset and not merely empty.
  EXPECT_FALSE(a.api_key || a.tls_cert || a.tls_key || a.tls_ca || a.secrets_path || a.pg_data_dir);
}

TEST(CliArgs, OptionsAndShortForms) {
  // The six options with environment fallbacks get six different values, so a mix-up in their
  // assignment by index would show. The ports include both ends of the range, 0 and 65535.
  auto r = parse({"--host", "[::1]", "-p", "1", "-d", "--metrics-port", "0", "--ws-port", "65535", "--pg-port", "0",
                  "--auth", "--api-key", "k", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-ca", "ca.pem",
                  "--secrets-path", "/run/secrets", "--pg-data-dir", "/var/lib/brivak"});
  ASSERT_TRUE(r.is_ok()) << r.error().err;
  const Args& a = *r;
  EXPECT_EQ(a.host, "[::1]");
  EXPECT_EQ(a.port, 1);
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.metrics_port, 0);
  EXPECT_EQ(a.ws_port, 65535);
  EXPECT_EQ(a.pg_port, 0);
  EXPECT_TRUE(a.auth);
  EXPECT_EQ(a.api_key, "k");
  EXPECT_EQ(a.tls_cert, "c.pem");
  EXPECT_EQ(a.tls_key, "k.pem");
  EXPECT_EQ(a.tls_ca, "ca.pem");
  EXPECT_EQ(a.secrets_path, "/run/secrets");
  EXPECT_EQ(a.pg_data_dir, std::filesystem::path("/var/lib/brivak"));
}

TEST(CliArgs, EnvironmentFallbacks) {
  const Env env = {{"BRIVAK_API_KEY", "env-key"},     {"BRIVAK_TLS_CERT", "env.pem"},
                   {"BRIVAK_TLS_KEY", ""},            {"BRIVAK_TLS_CA", "ca-env.pem"},
                   {"BRIVAK_SECRETS_PATH", "/env/s"}, {"BRIVAK_PG_DATA_DIR", "/env/pg"}};
  {
    SCOPED_TRACE("variables alone supply the values; a set empty variable is an empty value");
    auto r = parse({}, env);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->api_key, "env-key");
    EXPECT_EQ(r->tls_cert, "env.pem");
    // An unset optional does not equal "", so this distinguishes a variable set to empty text from
    // a missing one.
    EXPECT_EQ(r->tls_key, "");
    EXPECT_EQ(r->tls_ca, "ca-env.pem");
    EXPECT_EQ(r->secrets_path, "/env/s");
    EXPECT_EQ(r->pg_data_dir, std::filesystem::path("/env/pg"));
  }
  {
    SCOPED_TRACE("the command line wins over the variable");
    auto r = parse({"--tls-cert", "cli.pem", "--api-key", "cli-key"}, env);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->tls_cert, "cli.pem");
    EXPECT_EQ(r->api_key, "cli-key");
    // Precedence is decided option by option: the two given on the command line do not stop the
    // others from using their variables.
    EXPECT_EQ(r->tls_ca, "ca-env.pem");
  }
  {
    SCOPED_TRACE("unrelated variables are not fallbacks");
    // The port has no environment fallback, so BRIVAK_PORT must leave it at its default.
    auto r = parse({}, {{"BRIVAK_WS_TOKEN", "t"}, {"BRIVAK_PORT", "1"}});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->port, 50051);
    EXPECT_FALSE(r->api_key);
  }
}

TEST(CliArgs, UsageErrorsExitTwoOnStderrOnly) {
  // 65536 is the first number past the range, and "0x10" fails at the x because only decimal
  // digits count. `--debug true` fails because a flag takes no value, which leaves "true" as a
  // stray argument, just like "extra"; `--debug=false` fails because flag overrides are disabled.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},      {"--port", "-1"},           {"--port", "word"},      {"--port", "0x10"},
      {"--port", ""},           {"--metrics-port", "70000"}, {"--ws-port", "-1"},     {"--pg-port", "five"},
      {"--port"},               {"--no-such-option"},        {"--debug", "true"},     {"-d", "true"},
      {"--debug=false"},        {"--auth=false"},            {"--port", "1", "extra"},
  };
  for (const auto& argv : cases) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = parse(argv);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().exit_code, 2);
    EXPECT_EQ(r.error().out, "");
    EXPECT_NE(r.error().err.find("Usage: brivak-grpc-server"), std::string::npos) << r.error().err;
  }
}

TEST(CliArgs, PortBoundsAndLeadingZeros) {
  // Leading zeros do not mean octal: "08080" is built up as 0, 8, 80, 808, 8080.
  const std::vector<std::pair<std::string, uint16_t>> cases = {{"0", 0}, {"65535", 65535}, {"08080", 8080}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse({"--port", text});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->port, want);
  }
}

TEST(CliArgs, HelpAndVersionGoToStdoutWithExitZero) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto r = parse({flag});
    // Help and version use the error side of the result although they exit with 0: it means that
    // the server should not start, not that something failed.
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().exit_code, 0);
    EXPECT_EQ(r.error().out, "brivak-grpc-server 2.0.12\n");
    EXPECT_EQ(r.error().err, "");
  }
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // The variable is set so that a leak of its value into the help text would be noticed. Help
    // leaves parse_args through the catch block, before any variable is looked up.
    auto r = parse({flag}, {{"BRIVAK_API_KEY", "s3cr3t-value"}});
    ASSERT_TRUE(r.is_err());
    const CliExit& e = r.error();
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.err, "");
    // rfind with position 0 can match only at the very start, so this checks that the help begins
    // with the description line.
    EXPECT_EQ(e.out.rfind("Brivak gRPC server - Thick Server / Thin Client architecture\n", 0), 0u) << e.out;
    EXPECT_NE(e.out.find("BRIVAK_API_KEY"), std::string::npos);
    EXPECT_EQ(e.out.find("s3cr3t-value"), std::string::npos) << "help must never show a variable's value";
    for (const char* text : {"Host address to bind to", "Prometheus metrics HTTP port (0 to disable)",
                             "Enable gRPC authentication (Task 7)", "Secrets mount path (Kubernetes Secrets volume)",
                             "This store is independent of the in-memory gRPC services"}) {
      EXPECT_NE(e.out.find(text), std::string::npos) << text;
    }
    // Options are listed in declaration order.
    EXPECT_LT(e.out.find("--host"), e.out.find("--port"));
    // find returns the first occurrence, and "--port" is not contained in "--metrics-port" or the
    // other port options, so the positions compared belong to the intended entries.
    EXPECT_LT(e.out.find("--port"), e.out.find("--debug"));
    EXPECT_LT(e.out.find("--secrets-path"), e.out.find("--pg-data-dir"));
  }
}

}  // namespace
}  // namespace brivak::grpc
