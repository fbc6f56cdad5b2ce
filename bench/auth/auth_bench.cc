// bench_auth: what authentication costs per call.
//
//  1. The authentication hook alone, in process: switched off, an API key (one SHA-256
//     and a table lookup) and an HS256 token (HMAC, two JSON readings, principal build),
//     each followed by the token-bucket charge.
//  2. Whole calls over loopback gRPC against the same server binary, started once without
//     and once with --auth: NamespaceService/ListNamespaces without credentials, with an
//     API key and with a bearer token, from a few client threads.
//
// Credentials rotate over many principals so that the per-principal limit of 1,000 calls
// a second is never what is measured; refusals are counted and reported. Sizes are small
// by default; BRIVAK_BENCH_AUTH_CALLS sets the calls per client thread of part 2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc/src/security/auth_interceptor.h"
#include "grpc/src/security/jwt.h"
#include "namespace.grpc.pb.h"

// POSIX leaves this declaration to the program; ServerProcess walks the list to build the child's
// environment.
extern char** environ;

namespace {

using namespace brivak::grpc;
using Clock = std::chrono::steady_clock;

// Signs the tokens and is also given to both the in-process service and the --auth server. All
// three must agree, or every token would fail its signature check.
constexpr const char* kJwtSecret = "bench-jwt-secret";

// Falls back when the variable is unset, empty, zero, negative or not a number, since atoll yields
// 0 for text without leading digits; "12abc" counts as 12.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long long n = std::atoll(v);
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

uint64_t unix_now() {
  // Uses the system clock because a token's expiry is compared with calendar time; the steady
  // clock used elsewhere has no defined relation to the Unix epoch.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The index makes each key distinct and the result is the same on every run, so a prefix of the
// list can be handed to the server and reused by the clients.
std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back("bench-key-" + std::to_string(i) + "-0123456789abcdef");
  return keys;
}

std::vector<std::string> make_tokens(size_t n) {
  HmacSha256Key key(kJwtSecret);
  // All tokens share one expiry an hour ahead, fixed before anything is measured, so the whole run
  // has to finish within that hour.
  const std::string exp = std::to_string(unix_now() + 3600);
  std::vector<std::string> tokens;
  for (size_t i = 0; i < n; ++i) {
    // The payload is assembled as text: `sub` differs by index, giving each token its own
    // principal, while `exp` is inserted unquoted because it must be a JSON number.
    tokens.push_back(encode_hs256(R"({"alg":"HS256","typ":"JWT"})",
                                  R"({"sub":"bench-)" + std::to_string(i) + R"(","exp":)" + exp +
                                      R"(,"tenant_id":"default","capabilities":["read"]})",
                                  key));
  }
  return tokens;
}

// ---- part 1: the hook in process ----

struct HookRow {
  // Not owned; the callers pass string literals, which outlive the row.
  const char* mode;
  double ns_per_call;
  size_t refused;
};

// Prepares every request's metadata before starting the clock, then cycles through the requests so
// that the timed loop holds little beyond the hook itself. `calls` must be above zero, as it
// divides the total time.
HookRow time_hook(const char* mode, const AuthInterceptor& hook, const std::vector<std::string>& credentials,
                  const char* header, size_t calls) {
  // The metadata below refers to these strings without copying them, so the vector must be
  // complete before the requests are built and must outlive the loop.
  std::vector<std::string> values;
  for (const auto& c : credentials) values.push_back(std::string(header) == "authorization" ? "Bearer " + c : c);
  // Without credentials there is still one request, which gets no header. It keeps the modulo in
  // the timed loop from dividing by zero.
  if (values.empty()) values.push_back("");
  std::vector<Metadata> requests(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!credentials.empty()) requests[i].emplace(::grpc::string_ref(header), ::grpc::string_ref(values[i]));
  }
  size_t refused = 0;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < calls; ++i) {
    // Takes the credentials in turn: 200,000 calls over 4,096 of them use each one 48 or 49 times.
    if (hook.call(requests[i % requests.size()]).is_err()) ++refused;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  return {mode, ns / static_cast<double>(calls), refused};
}

// ---- part 2: whole calls ----

int free_port() {
  // The port in `addr` stays zero, so bind lets the kernel choose a free one and getsockname reads
  // back which it was. The socket is closed again so that the server can bind that port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts the server in the constructor and stops it in the destructor, so the child lives as long
// as the object. Construction does not report failure; call wait_ready before using the address.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> extra_args, std::vector<std::string> extra_env) {
    port_ = free_port();
    std::vector<std::string> args = {BRIVAK_SERVER_BIN, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                     "--metrics-port", "0", "--ws-port", "0", "--pg-port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = {"NO_COLOR=1", "BRIVAK_LOG=error"};
    for (char** e = environ; *e != nullptr; ++e) {
      // Drops inherited BRIVAK_ variables, so settings in the caller's shell cannot change either
      // server; rfind with position 0 matches only at the start. The variables meant for this
      // server are appended afterwards.
      if (std::string(*e).rfind("BRIVAK_", 0) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of `args` and `env`, so neither vector may change until
    // posix_spawn has returned. Both pointer lists need a closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Silences only the child's stdout, which would otherwise mix with the report; its stderr is
    // still inherited.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number on failure. Setting the pid to -1 then tells the
    // destructor and wait_ready that there is no child; signalling pid -1 would reach every
    // process the user may signal.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // True once a channel connects, within ten seconds.
  bool wait_ready() const {
    // Without a child there is nothing to wait for, so this skips the ten-second timeout.
    if (pid_ <= 0) return false;
    auto channel = ::grpc::CreateChannel(address(), ::grpc::InsecureChannelCredentials());
    return channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct CallRow {
  const char* mode;
  // Calls of all threads together, failed ones included.
  size_t calls;
  size_t failed;
  double seconds;
};

// Runs the same worker twice, first as an uncounted warm-up and then timed. The time covers the
// start of the first thread to the end of the last.
CallRow time_calls(const char* mode, const std::string& address, const char* header,
                   const std::vector<std::string>& credentials, size_t threads, size_t calls_per_thread) {
  std::atomic<size_t> failed{0};
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (size_t t = 0; t < threads; ++t) {
    ::grpc::ChannelArguments ch_args;
    // gRPC lets channels with the same target and equal arguments share a connection; a differing
    // argument value keeps them apart.
    ch_args.SetInt("brivak.bench.channel", static_cast<int>(t));  // one connection per thread
    channels.push_back(::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), ch_args));
  }
  auto worker = [&](size_t t, size_t count, bool count_failures) {
    auto stub = brivak::v1::NamespaceService::NewStub(channels[t]);
    for (size_t i = 0; i < count; ++i) {
      ::grpc::ClientContext ctx;
      if (header != nullptr) {
        // The offset makes threads begin at different credentials: with 256 of them, threads 0 to
        // 3 start at 0, 239, 222 and 205. The list is read only when there is a header, so it may
        // be empty otherwise.
        const std::string& c = credentials[(t * 7919 + i) % credentials.size()];
        ctx.AddMetadata(header, std::string(header) == "authorization" ? "Bearer " + c : c);
      }
      brivak::v1::ListNamespacesRequest req;
      brivak::v1::ListNamespacesResponse resp;
      if (!stub->ListNamespaces(&ctx, req, &resp).ok() && count_failures) failed.fetch_add(1);
    }
  };
  // Warm-up: connections, server threads, caches.
  {
    std::vector<std::thread> warm;
    // At most 200 calls per thread, and fewer when the measured run is itself shorter. Failures
    // here are not counted.
    for (size_t t = 0; t < threads; ++t) warm.emplace_back(worker, t, std::min<size_t>(200, calls_per_thread), false);
    for (auto& w : warm) w.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // buckets refill
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker, t, calls_per_thread, true);
  for (auto& w : pool) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {mode, threads * calls_per_thread, failed.load(), secs};
}

}  // namespace

int main() {
  const size_t principals = 4096;
  const std::vector<std::string> keys = make_keys(principals);
  const std::vector<std::string> tokens = make_tokens(principals);

  // The authentication hook alone, in process.
  {
    SecurityConfig on;
    on.jwt_enabled = true;
    on.api_keys_enabled = true;
    auto security = std::make_shared<SecurityService>(on);
    security->set_jwt_key(kJwtSecret);
    Principal editor;
    editor.tenant_id = "default";
    editor.capabilities = Role(Role::kEditor).capabilities();
    editor.auth_method = AuthMethod::kApiKey;
    // Only the id changes between registrations, so every key has its own principal with the same
    // rights.
    for (size_t i = 0; i < keys.size(); ++i) {
      editor.id = "apikey-" + std::to_string(i);
      security->register_api_key(keys[i], editor);
    }
    AuthInterceptor enabled(security, true);
    AuthInterceptor disabled(std::make_shared<SecurityService>(SecurityConfig{}), false);
    const size_t calls = 200'000;
    // The elements are evaluated from left to right, so the modes run one after another. The token
    // mode makes a quarter of the calls, 50,000, which the per-call average already accounts for.
    std::vector<HookRow> rows = {
        time_hook("off", disabled, {}, "", calls),
        time_hook("api key (x-api-key)", enabled, keys, "x-api-key", calls),
        time_hook("api key (Bearer)", enabled, keys, "authorization", calls),
        time_hook("jwt (Bearer)", enabled, tokens, "authorization", calls / 4),
    };
    std::printf("authentication hook in process (%zu principals)\n", principals);
    std::printf("%-22s %12s %10s\n", "mode", "ns/call", "refused");
    for (const auto& r : rows) std::printf("%-22s %12.0f %10zu\n", r.mode, r.ns_per_call, r.refused);
  }

  // Calls through two served servers, authentication off and on.
  const size_t threads = 4;
  const size_t calls = env_size("BRIVAK_BENCH_AUTH_CALLS", 1500);
  std::string key_list;
  const size_t server_principals = 256;
  // Joins the keys with commas, none before the first; the keys themselves contain no comma.
  for (size_t i = 0; i < server_principals; ++i) key_list += (i ? "," : "") + keys[i];
  // The same first 256 keys that went into the server's list, so the clients present only keys the
  // server was given.
  const std::vector<std::string> server_keys(keys.begin(), keys.begin() + server_principals);
  const std::vector<std::string> server_tokens(tokens.begin(), tokens.begin() + server_principals);

  // Both servers run side by side and the modes take turns, so a change in the machine's
  // load hits every mode alike; each mode's median round is reported.
  ServerProcess off({}, {});
  ServerProcess on({"--auth"}, {"BRIVAK_API_KEYS=" + key_list, std::string("BRIVAK_JWT_SECRET=") + kJwtSecret});
  // Returning from here still runs both destructors, which stop whichever server did start.
  if (!off.wait_ready() || !on.wait_ready()) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  constexpr size_t kRounds = 3;
  // The outer size is the number of modes, which happens to equal the number of rounds; each inner
  // list gains one row per round.
  std::vector<std::vector<CallRow>> rounds(3);
  for (size_t r = 0; r < kRounds; ++r) {
    rounds[0].push_back(time_calls("auth off", off.address(), nullptr, {}, threads, calls));
    rounds[1].push_back(time_calls("api key (x-api-key)", on.address(), "x-api-key", server_keys, threads, calls));
    rounds[2].push_back(time_calls("jwt (Bearer)", on.address(), "authorization", server_tokens, threads, calls));
  }
  std::vector<CallRow> rows;
  for (auto& mode : rounds) {
    // All rounds of a mode make the same number of calls, so ordering by time also orders by rate.
    // Times of 1.2, 1.0 and 1.5 s sort to 1.0, 1.2, 1.5, and index 3 / 2 = 1 picks 1.2.
    std::sort(mode.begin(), mode.end(), [](const CallRow& a, const CallRow& b) { return a.seconds < b.seconds; });
    rows.push_back(mode[kRounds / 2]);
  }
  std::printf("\nListNamespaces over loopback gRPC (%zu client threads, %zu principals, median of %zu rounds)\n",
              threads, server_principals, kRounds);
  std::printf("%-22s %10s %8s %12s %12s %10s\n", "mode", "calls", "failed", "calls/s", "us/call", "vs off");
  // Row 0 is the mode without authentication, so it shows 1.00x and the others are relative to it.
  const double base = rows[0].seconds / static_cast<double>(rows[0].calls);
  for (const auto& r : rows) {
    const double per_call = r.seconds / static_cast<double>(r.calls);
    // Wall time per call is multiplied by the thread count to give what one caller waits on
    // average: 6,000 calls in 0.6 s are 100 us apart, or 400 us each with 4 threads.
    std::printf("%-22s %10zu %8zu %12.0f %12.2f %9.2fx\n", r.mode, r.calls, r.failed,
                static_cast<double>(r.calls) / r.seconds, per_call * 1e6 * static_cast<double>(threads),
                per_call / base);
  }
  return 0;
}
