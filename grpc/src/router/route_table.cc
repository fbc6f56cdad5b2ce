/*
 * Turns the schema's service descriptors into a lookup table of routes and lets handlers be
 * attached to it. The constructor creates every route and service entry; the add_ templates in the
 * header then call prepare, which checks a registration against the schema and hands back the
 * route to fill in. Lookups afterwards go by exact path, or by service name when only the limits
 * are needed. No routes are inserted after construction, so pointers to them stay valid for the
 * table's lifetime.
 */
#include "grpc/src/router/route_table.h"

#include <algorithm>

#include "proto/checkpoint.pb.h"
#include "proto/collection.pb.h"
#include "proto/context.pb.h"
#include "proto/graph.pb.h"
#include "proto/kv.pb.h"
#include "proto/mcp.pb.h"
#include "proto/namespace.pb.h"
#include "proto/policy.pb.h"
#include "proto/semantic_cache.pb.h"
#include "proto/subscription.pb.h"
#include "proto/trace.pb.h"
#include "proto/vector_index.pb.h"

namespace brivak::grpc {
namespace {

// One message of each schema file: naming them links the generated code, which registers
// the file's services in the generated descriptor pool.
std::vector<const google::protobuf::FileDescriptor*> schema_files() {
  namespace pb = ::brivak::v1;
  // The order here becomes the order of services(). A schema file that is not listed contributes
  // no routes.
  return {
      pb::CreateIndexRequest::descriptor()->file(),  pb::AddNodeRequest::descriptor()->file(),
      pb::PolicyRule::descriptor()->file(),          pb::ContextQueryRequest::descriptor()->file(),
      pb::Collection::descriptor()->file(),          pb::Namespace::descriptor()->file(),
      pb::SemanticCacheGetRequest::descriptor()->file(),
      pb::StartTraceRequest::descriptor()->file(),
      pb::Checkpoint::descriptor()->file(),          pb::McpTool::descriptor()->file(),
      pb::KvGetRequest::descriptor()->file(),        pb::SubscribeRequest::descriptor()->file(),
  };
}

}  // namespace

std::string_view route_error_text(RouteError e) {
  switch (e) {
    case RouteError::kUnknownMethod: return "no such method in the schema";
    case RouteError::kWrongKind: return "handler kind differs from the method's kind";
    case RouteError::kWrongRequestType: return "handler request type differs from the method's";
    case RouteError::kWrongResponseType: return "handler response type differs from the method's";
    case RouteError::kAlreadyRegistered: return "method already has a handler";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

RouteTable::RouteTable() {
  for (const auto* file : schema_files()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      // Allocated on the heap so that the raw pointers kept in routes and in services_by_name_
      // survive the growth of services_.
      auto info = std::make_unique<ServiceInfo>();
      info->name = service->name();
      if (info->name == "VectorIndexService") {
        info->limits.max_decode = kVectorIndexMaxMessage;
        info->limits.max_encode = kVectorIndexMaxMessage;
      } else {
        // max_encode stays empty, which means responses of these services have no size limit.
        info->limits.max_decode = kDefaultMaxDecode;
      }
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        Route route;
        route.path = "/" + service->full_name() + "/" + method->name();
        route.service = info.get();
        route.method = method->name();
        // Client streaming is tested first, so a method that streams both ways would be classed as
        // kClientStreaming.
        route.kind = method->client_streaming() ? RouteKind::kClientStreaming
                     : method->server_streaming() ? RouteKind::kServerStreaming
                                                  : RouteKind::kUnary;
        route.request_type = method->input_type();
        route.response_type = method->output_type();
        // The prototype belongs to the generated factory, so the route holds it without owning it.
        route.request_prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                route.request_type);
        // The key is copied from route.path before the route is moved, because a pair initialises
        // its first member before its second.
        routes_.emplace(route.path, std::move(route));
      }
      // Has to come before the move below, which leaves info null.
      services_by_name_.emplace(info->name, info.get());
      services_.push_back(std::move(info));
    }
  }
}

// The checks run from the path to the handler, and the first mismatch decides the error. Nothing
// is modified here, so a refused registration leaves an earlier handler in place.
Result<Route*, RouteError> RouteTable::prepare(std::string_view service, std::string_view method,
                                               RouteKind kind,
                                               const google::protobuf::Descriptor* req,
                                               const google::protobuf::Descriptor* resp) {
  std::string path = "/";
  // "KvService" and "Get" give "/brivak.v1.KvService/Get", the same form the constructor used as
  // key.
  path.append(kPackage).append(".").append(service).append("/").append(method);
  auto it = routes_.find(path);
  if (it == routes_.end()) return make_err(RouteError::kUnknownMethod);
  Route& route = it->second;
  if (route.kind != kind) return make_err(RouteError::kWrongKind);
  // Comparing pointers is enough, since generated code has a single descriptor per message type.
  if (route.request_type != req) return make_err(RouteError::kWrongRequestType);
  if (route.response_type != resp) return make_err(RouteError::kWrongResponseType);
  if (route.has_handler()) return make_err(RouteError::kAlreadyRegistered);
  return &route;
}

// The map's transparent hash allows the lookup by view without building a string.
const Route* RouteTable::find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<const Route*> RouteTable::served_routes() const {
  std::vector<const Route*> out;
  for (const auto& [path, route] : routes_) {
    if (route.has_handler()) out.push_back(&route);
  }
  // The map iterates in no particular order, so sorting makes the result stable.
  std::sort(out.begin(), out.end(),
            [](const Route* a, const Route* b) { return a->path < b->path; });
  return out;
}

// Also finds the service for a method that does not exist: "/brivak.v1.KvService/Nope" leaves
// "KvService/Nope" after the prefix, and the text before the slash is looked up. Without that
// slash the result is null.
const ServiceInfo* RouteTable::find_service(std::string_view path) const {
  // "/brivak.v1." + service + "/" + anything
  constexpr std::string_view kPrefix = "/brivak.v1.";
  if (!path.starts_with(kPrefix)) return nullptr;
  const std::string_view rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  auto it = services_by_name_.find(rest.substr(0, slash));
  return it == services_by_name_.end() ? nullptr : it->second;
}

}  // namespace brivak::grpc
