// bench_graph: the graph server's walks beside Boost.Graph on one seeded graph.
//
// The graph: N nodes "n<i>" and E edges between uniformly drawn nodes, each of one of four
// types, seeded. The graph server holds it in its namespace maps; Boost.Graph holds it in an
// adjacency_list<vecS, vecS, bidirectionalS> with the node names and edge types beside it.
// Each side answers the same walks and builds the same answer (node names and edge copies):
//   Traverse      breadth-first over outgoing edges to depth 3, ids marked when expanded;
//   ShortestPath  fewest-edge path over outgoing edges, at most 10 edges;
//   GetNeighbors  each neighbour once over outgoing then incoming edges (direction 2).
// Printed per walk: mean, p50 and p99 microseconds per call, and the ratio of the server's
// mean time to Boost's (lower is better; the goals are 1.0x, Traverse 1.5x). Then the peak
// resident growth of one ShortestPath to a missing id, which visits every reachable entry
// (goal: under 200 MB).
//
// Sizes: BRIVAK_BENCH_NODES (default 100,000), BRIVAK_BENCH_EDGES (default 1,000,000),
// BRIVAK_BENCH_QUERIES (default 200 per walk). One thread; timings are wall-clock on a
// possibly shared machine, so compare within one run.

#include <malloc.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "grpc/src/graph_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using brivak::grpc::CallContext;
using brivak::grpc::GraphServer;
namespace v1 = brivak::v1;

struct EdgeInfo {
  uint32_t type;
};
using BoostGraph =
    boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property, EdgeInfo>;

const char* const kTypes[] = {"knows", "cites", "owns", "near"};

uint64_t env_size(const char* name, uint64_t fallback) {
  if (const char* s = std::getenv(name)) {
    const long long v = std::atoll(s);
    if (v > 0) return static_cast<uint64_t>(v);
  }
  return fallback;
}

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0+).
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Timing {
  double mean_us = 0, p50_us = 0, p99_us = 0;
};

template <typename F>
Timing time_calls(size_t n, F&& call) {
  std::vector<double> us;
  us.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  Timing out;
  for (double u : us) out.mean_us += u / static_cast<double>(n);
  std::sort(us.begin(), us.end());
  out.p50_us = us[us.size() / 2];
  out.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return out;
}

// The answer Boost's side builds: the same copies the server's answers hold.
struct Answer {
  std::vector<std::string> nodes;
  std::vector<v1::GraphEdge> edges;
};

v1::GraphEdge edge_copy(const std::vector<std::string>& names, uint32_t from, uint32_t to, uint32_t type) {
  v1::GraphEdge e;
  e.set_from_id(names[from]);
  e.set_edge_type(kTypes[type]);
  e.set_to_id(names[to]);
  return e;
}

Answer boost_traverse(const BoostGraph& g, const std::vector<std::string>& names, uint32_t start,
                      uint32_t max_depth) {
  Answer a;
  std::vector<char> visited(boost::num_vertices(g), 0);
  std::deque<std::pair<uint32_t, uint32_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [v, depth] = queue.front();
    queue.pop_front();
    if (visited[v] || depth > max_depth) continue;
    visited[v] = 1;
    a.nodes.push_back(names[v]);
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
      const uint32_t to = static_cast<uint32_t>(boost::target(*it, g));
      if (visited[to]) continue;
      a.edges.push_back(edge_copy(names, v, to, g[*it].type));
      queue.emplace_back(to, depth + 1);
    }
  }
  return a;
}

Answer boost_shortest_path(const BoostGraph& g, const std::vector<std::string>& names,
                           uint32_t from, uint32_t to, uint32_t max_depth) {
  Answer a;
  struct Entry {
    uint32_t v, parent, depth, type;
  };
  constexpr uint32_t kNone = ~uint32_t{0};
  std::vector<char> visited(boost::num_vertices(g), 0);
  std::vector<Entry> arena{{from, kNone, 0, 0}};
  for (size_t head = 0; head < arena.size(); ++head) {
    const Entry e = arena[head];
    if (e.v == to) {
      std::vector<uint32_t> chain;
      for (uint32_t i = static_cast<uint32_t>(head); i != kNone; i = arena[i].parent) chain.push_back(i);
      std::reverse(chain.begin(), chain.end());
      for (size_t n = 0; n < chain.size(); ++n) {
        a.nodes.push_back(names[arena[chain[n]].v]);
        if (n > 0) a.edges.push_back(edge_copy(names, arena[chain[n - 1]].v, arena[chain[n]].v, arena[chain[n]].type));
      }
      return a;
    }
    if (visited[e.v] || e.depth + 1 > max_depth) continue;
    visited[e.v] = 1;
    for (auto [it, end] = boost::out_edges(e.v, g); it != end; ++it) {
      const uint32_t t = static_cast<uint32_t>(boost::target(*it, g));
      if (!visited[t]) arena.push_back(Entry{t, static_cast<uint32_t>(head), e.depth + 1, g[*it].type});
    }
  }
  return a;
}

Answer boost_neighbours(const BoostGraph& g, const std::vector<std::string>& names, uint32_t v) {
  Answer a;
  std::unordered_set<uint32_t> seen;
  for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
    const uint32_t t = static_cast<uint32_t>(boost::target(*it, g));
    if (!seen.insert(t).second) continue;
    a.edges.push_back(edge_copy(names, v, t, g[*it].type));
    a.nodes.push_back(names[t]);
  }
  for (auto [it, end] = boost::in_edges(v, g); it != end; ++it) {
    const uint32_t s = static_cast<uint32_t>(boost::source(*it, g));
    if (!seen.insert(s).second) continue;
    a.edges.push_back(edge_copy(names, s, v, g[*it].type));
    a.nodes.push_back(names[s]);
  }
  return a;
}

}  // namespace

int main() {
  const uint64_t n = env_size("BRIVAK_BENCH_NODES", 100'000);
  const uint64_t m = env_size("BRIVAK_BENCH_EDGES", 1'000'000);
  const size_t queries = env_size("BRIVAK_BENCH_QUERIES", 200);
  std::printf("bench_graph: %llu nodes, %llu edges, %zu calls per walk, one thread\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(m), queries);

  std::vector<std::string> names(n);
  for (uint64_t i = 0; i < n; ++i) names[i] = "n" + std::to_string(i);
  std::mt19937_64 rng(20261217);
  struct Raw {
    uint32_t from, to, type;
  };
  std::vector<Raw> raw(m);
  for (auto& e : raw) {
    e.from = static_cast<uint32_t>(rng() % n);
    e.to = static_cast<uint32_t>(rng() % n);
    e.type = static_cast<uint32_t>(rng() % 4);
  }

  GraphServer server;
  const CallContext ctx;
  auto t = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    v1::AddNodeRequest req;
    req.set_namespace_("default");
    req.mutable_node()->set_id(names[i]);
    req.mutable_node()->set_node_type("thing");
    (void)server.add_node(ctx, req);
  }
  for (const Raw& e : raw) {
    v1::AddEdgeRequest req;
    req.set_namespace_("default");
    req.mutable_edge()->set_from_id(names[e.from]);
    req.mutable_edge()->set_edge_type(kTypes[e.type]);
    req.mutable_edge()->set_to_id(names[e.to]);
    (void)server.add_edge(ctx, req);
  }
  const double server_load = std::chrono::duration<double>(Clock::now() - t).count();
  t = Clock::now();
  BoostGraph g(n);
  for (const Raw& e : raw) boost::add_edge(e.from, e.to, EdgeInfo{e.type}, g);
  const double boost_load = std::chrono::duration<double>(Clock::now() - t).count();
  std::printf("load: server %.2f s, Boost.Graph %.2f s\n\n", server_load, boost_load);

  std::vector<uint32_t> starts(queries), targets(queries);
  for (size_t i = 0; i < queries; ++i) {
    starts[i] = static_cast<uint32_t>(rng() % n);
    targets[i] = static_cast<uint32_t>(rng() % n);
  }

  std::printf("%-13s | %10s %9s %9s | %10s %9s %9s | %7s %5s | %s\n", "walk", "brivak us",
              "p50", "p99", "boost us", "p50", "p99", "ratio", "goal", "answer size (mean)");
  const auto row = [&](const char* name, const Timing& ours, const Timing& theirs, double goal,
                       double items) {
    std::printf("%-13s | %10.1f %9.1f %9.1f | %10.1f %9.1f %9.1f | %6.2fx %4.1fx | %.0f items\n",
                name, ours.mean_us, ours.p50_us, ours.p99_us, theirs.mean_us, theirs.p50_us,
                theirs.p99_us, theirs.mean_us > 0 ? ours.mean_us / theirs.mean_us : 0.0, goal, items);
    std::fflush(stdout);
  };

  double items = 0;
  const Timing trav = time_calls(queries, [&](size_t i) {
    v1::TraverseRequest req;
    req.set_namespace_("default");
    req.set_start_node_id(names[starts[i]]);
    req.set_max_depth(3);
    auto r = server.traverse(ctx, req);
    items += static_cast<double>(r->nodes_size() + r->edges_size()) / static_cast<double>(queries);
  });
  const Timing btrav = time_calls(queries, [&](size_t i) { (void)boost_traverse(g, names, starts[i], 3); });
  row("Traverse d3", trav, btrav, 1.5, items);

  items = 0;
  const Timing sp = time_calls(queries, [&](size_t i) {
    v1::ShortestPathRequest req;
    req.set_namespace_("default");
    req.set_from_id(names[starts[i]]);
    req.set_to_id(names[targets[i]]);
    req.set_max_depth(10);
    auto r = server.shortest_path(ctx, req);
    items += static_cast<double>(r->path_size()) / static_cast<double>(queries);
  });
  const Timing bsp = time_calls(queries, [&](size_t i) {
    (void)boost_shortest_path(g, names, starts[i], targets[i], 10);
  });
  row("ShortestPath", sp, bsp, 1.0, items);

  items = 0;
  const Timing nb = time_calls(queries, [&](size_t i) {
    v1::GetNeighborsRequest req;
    req.set_namespace_("default");
    req.set_node_id(names[starts[i]]);
    req.set_direction(2);
    auto r = server.get_neighbors(ctx, req);
    items += static_cast<double>(r->nodes_size() + r->edges_size()) / static_cast<double>(queries);
  });
  const Timing bnb = time_calls(queries, [&](size_t i) { (void)boost_neighbours(g, names, starts[i]); });
  row("GetNeighbors", nb, bnb, 1.0, items);
  std::printf("ratio: brivak mean time divided by Boost.Graph's (lower is better)\n\n");

  // One ShortestPath that finds nothing walks every entry it can reach.
  reset_peak();
  const long before = peak_rss_kib();
  v1::ShortestPathRequest req;
  req.set_namespace_("default");
  req.set_from_id(names[starts[0]]);
  req.set_to_id("missing");
  req.set_max_depth(10);
  t = Clock::now();
  auto r = server.shortest_path(ctx, req);
  const double secs = std::chrono::duration<double>(Clock::now() - t).count();
  const long after = peak_rss_kib();
  std::printf("ShortestPath to a missing id (depth 10): %.2f s, \"%s\", peak resident +%.1f MB "
              "(goal: under 200 MB)\n",
              secs, r->error().c_str(), static_cast<double>(after - before) / 1024.0);
  return 0;
}
