#include "grpc/src/main/startup.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "grpc/src/banner.h"
#include "grpc/src/checkpoint_server.h"
#include "grpc/src/collection_server.h"
#include "grpc/src/context_server.h"
#include "grpc/src/graph_server.h"
#include "grpc/src/kv_server.h"
#include "grpc/src/logging.h"
#include "grpc/src/main/grpc_serving.h"
#include "grpc/src/mcp_server.h"
#include "grpc/src/metrics_server.h"
#include "grpc/src/namespace_registry.h"
#include "grpc/src/namespace_server.h"
#include "grpc/src/pg_wire/pg_startup.h"
#include "grpc/src/policy_server.h"
#include "grpc/src/router/router.h"
#include "grpc/src/semantic_cache_server.h"
#include "grpc/src/security/security_setup.h"
#include "grpc/src/server_address.h"
#include "grpc/src/subscription_server.h"
#include "grpc/src/trace_server.h"
#include "grpc/src/vector_index_server.h"
#include "grpc/src/ws/ws_server.h"
#include "memory/src/lifecycle_daemon.h"
#include "query/src/text/embedding_provider.h"

namespace brivak::grpc {
namespace {

constexpr const char* kTarget = "brivak_grpc_server";

spdlog::logger& log() { return logger(kTarget); }

StartupError address_error(const AddressParseError& e) { return StartupError{e.debug_text()}; }

}  // namespace

Status<StartupError> run(const Args& args, Runtime& runtime) {
  // Logging: before anything else is logged.
  install_logging(logging_settings_from_env(args.debug));

  // gRPC address. Every listener binds to --host, which must be an IP literal; a host
  // name fails here, before any listener has started.
  auto grpc_addr = SocketAddress::from_host_port(args.host, args.port);
  if (grpc_addr.is_err()) return make_err(address_error(grpc_addr.error()));

  // Metrics endpoint (its thread binds, start-up does not wait; served on the runtime).
  std::unique_ptr<MetricsServerHandle> metrics;
  if (args.metrics_port == 0) {
    log().info("Prometheus metrics endpoint disabled");
  } else {
    auto metrics_addr = SocketAddress::from_host_port(args.host, args.metrics_port);
    if (metrics_addr.is_err()) return make_err(address_error(metrics_addr.error()));
    auto started = start_metrics_server(*metrics_addr, runtime.io());
    if (started.is_err()) {
      return make_err(StartupError{std::string(metrics_server_error_text(started.error()))});
    }
    metrics = std::move(*started);
  }

  // WebSocket gateway.
  if (args.ws_port == 0) {
    log().info("WebSocket gateway disabled");
  } else {
    auto ws_addr = SocketAddress::from_host_port(args.host, args.ws_port);
    if (ws_addr.is_err()) return make_err(address_error(ws_addr.error()));
    // The gateway binds by itself on the runtime; a failed bind is logged and the rest of
    // the server runs on.
    auto ws_kv = std::make_shared<WsKvStore>();
    std::optional<std::string> ws_token = ws_token_from_env_value(std::getenv("BRIVAK_WS_TOKEN"));
    if (!ws_token) {
      log().warn("WebSocket gateway is UNAUTHENTICATED (set BRIVAK_WS_TOKEN to require a bearer token)");
    }
    start_ws_server(runtime.io(), std::move(ws_token), *ws_addr, std::move(ws_kv));
  }

  // Secrets: the --secrets-path directory, else the environment only; a load failure is
  // logged and start-up goes on.
  std::unique_ptr<SecretsProvider> secrets = load_secrets(args);

  // PostgreSQL front end: its listener binds inside its own task; a bad at-rest key or
  // address ends start-up.
  auto pg_started = pg_wire::start_pg_front_end(args, runtime, *secrets);
  if (pg_started.is_err()) return make_err(StartupError{std::move(pg_started).error()});

  // [Services] Build the shared service state here: the namespace registry, the servers
  // of every brivak.v1 service, the key-value policy server, the embedder and memory
  // store, the memory lifecycle thread, the change log. Nothing here can fail.
  auto namespace_registry = std::make_shared<NamespaceRegistry>();
  // One key-value policy server: served as PolicyService and evaluated by KvServer on
  // every single-key read, write and delete.
  auto policy_server = std::make_shared<PolicyServer>();
  auto vector_index_server = std::make_shared<VectorIndexServer>(namespace_registry);
  auto collection_server = std::make_shared<CollectionServer>(namespace_registry);
  auto kv_server = std::make_shared<KvServer>(namespace_registry, policy_server);
  // The memory embedder, chosen by BRIVAK_EMBEDDER (it logs its choice).
  std::shared_ptr<const query::EmbeddingProvider> embedder = query::embedder_from_spec(std::getenv(query::kEmbedderVar));
  // The one memory store, then its lifecycle daemon, owned by the context server: the
  // server (held here and by its routes) stops and joins the thread on every return.
  auto memory_store = std::make_shared<memory::MemoryStore>(embedder);
  auto memory_daemon = std::make_unique<memory::MemoryLifecycleDaemon>(memory_store);
  if (auto started = memory_daemon->start(); started.is_err()) {
    return make_err(StartupError{"failed to spawn the memory lifecycle thread: " + started.error()});
  }
  auto context_server = std::make_shared<ContextServer>(memory_store, std::move(memory_daemon));
  auto semantic_cache_server = std::make_shared<SemanticCacheServer>();
  // One change log, read by the subscription server alone.
  auto change_log = std::make_shared<storage::CdcLog>(storage::CdcLog::kDefaultCapacity);

  // Security: the one security service behind every brivak.v1 call's authentication.
  AuthInterceptor auth = build_security(args, *secrets);

  // Health: the standard service answers SERVING for the whole server ("") from the
  // moment it exists, before the gRPC listener is bound, and NOT_FOUND for any other name.
  ::grpc::EnableDefaultHealthCheckService(true);

  // Announce.
  log().info("Starting Brivak gRPC server on {}", grpc_addr->to_string());
  log().info("Server version: {}", kServerVersion);
  print_banner(*grpc_addr, args);

  // TLS and the gRPC port: its own listener, bound now so a taken port ends start-up.
  auto tls = tls_identity(args);
  if (tls.is_err()) return make_err(StartupError{tls.error()});
  auto front = GrpcFront::bind(*grpc_addr, std::move(*tls));
  if (front.is_err()) {
    return make_err(StartupError{"transport error: failed to serve gRPC on " + grpc_addr->to_string() + ": " +
                                 front.error()});
  }

  // Assemble: the transport caps; grpc listens on no port of its own.
  ::grpc::ServerBuilder builder;
  configure_grpc_builder(builder);
  // Every brivak.v1 path goes through the router (the health service is matched first);
  // handlers that may block run on the runtime's blocking pool.
  Router router([&runtime](std::function<void()> task) {
    boost::asio::post(runtime.blocking(), std::move(task));
  });
  router.set_auth_hook(auth.hook());
  // With authentication on, a caller is judged on its metadata alone before its body is
  // read, so every call takes the generic path.
  router.set_serve_unary_as_methods(!args.auth);
  // [Services] Register the brivak.v1 services here, after Health, in this order, each
  // behind the authentication interceptor: VectorIndexService (64 MiB messages both
  // ways), GraphService, PolicyService, ContextService, CollectionService,
  // NamespaceService, SemanticCacheService, TraceService, CheckpointService, McpService,
  // KvService, SubscriptionService.
  auto registered = register_vector_index_service(router.routes(), vector_index_server);
  if (registered.is_ok()) {
    registered = register_graph_service(router.routes(), std::make_shared<GraphServer>());
  }
  if (registered.is_ok()) registered = add_policy_routes(router.routes(), policy_server);
  if (registered.is_ok()) registered = register_context_service(router.routes(), context_server);
  if (registered.is_ok()) {
    registered = register_collection_service(router.routes(), collection_server);
  }
  if (registered.is_ok()) {
    registered = register_namespace_service(
        router.routes(), std::make_shared<NamespaceServer>(namespace_registry));
  }
  if (registered.is_ok()) {
    registered = register_semantic_cache_service(router.routes(), semantic_cache_server);
  }
  if (registered.is_ok()) {
    registered = register_trace_service(router.routes(), std::make_shared<TraceServer>());
  }
  if (registered.is_ok()) {
    registered =
        register_checkpoint_service(router.routes(), std::make_shared<CheckpointServer>());
  }
  if (registered.is_ok()) {
    registered = register_mcp_service(router.routes(), std::make_shared<McpServer>());
  }
  if (registered.is_ok()) registered = add_kv_routes(router.routes(), kv_server);
  if (registered.is_ok()) {
    registered = register_subscription_service(
        router.routes(),
        std::make_shared<SubscriptionServer>(change_log, runtime.io().get_executor(),
                                             runtime.blocking().get_executor()));
  }
  if (registered.is_err()) {
    return make_err(StartupError{std::string(route_error_text(registered.error()))});
  }
  router.install(builder);

  // Serve until the server fails.
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    return make_err(StartupError{"transport error: failed to serve gRPC on " + grpc_addr->to_string() +
                                 ": the server could not be started"});
  }
  serve_grpc(**front, *server);
  return ok_status<StartupError>();
}

}  // namespace brivak::grpc
