"""GraphService end to end: nodes and edges, guard statuses and in-response failures."""

import os
import time
import unittest

import grpc

from harness import Server
from test_vector_index import peak_rss_kb

import graph_pb2 as g
import graph_pb2_grpc

GS = "/brivak.v1.GraphService/"


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def add_edges(stub, ns, edges):
    """Adds (from, type, to) edges, a few hundred calls in flight at a time."""
    for i in range(0, len(edges), 200):
        futures = [stub.AddEdge.future(g.AddEdgeRequest(namespace=ns, edge=g.GraphEdge(
            from_id=f, edge_type=t, to_id=to)), timeout=30) for f, t, to in edges[i:i + 200]]
        for fut in futures:
            assert fut.result().success


class GraphServerCase(unittest.TestCase):
    """One server for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = graph_pb2_grpc.GraphServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def edges(self, node_id, direction=0, edge_type=""):
        r = self.stub.GetEdges(g.GetEdgesRequest(namespace="default", node_id=node_id,
                                                 direction=direction, edge_type=edge_type),
                               timeout=10)
        return [(e.from_id, e.edge_type, e.to_id) for e in r.edges]


class GraphCase(GraphServerCase):
    def test_nodes(self):
        node = g.GraphNode(id="n1", node_type="Doc", properties={"a": "1", "b": "2"})
        self.assertTrue(self.stub.AddNode(g.AddNodeRequest(namespace="default", node=node),
                                          timeout=10).success)
        node2 = g.GraphNode(id="n1", node_type="Doc", properties={"a": "3"})
        self.stub.AddNode(g.AddNodeRequest(namespace="default", node=node2), timeout=10)
        got = self.stub.GetNode(g.GetNodeRequest(namespace="default", node_id="n1"), timeout=10)
        self.assertEqual(dict(got.node.properties), {"a": "3"})
        # The empty namespace is a graph of its own.
        other = self.stub.GetNode(g.GetNodeRequest(namespace="", node_id="n1"), timeout=10)
        self.assertFalse(other.HasField("node"))
        self.assertEqual(other.error, "Node 'n1' not found")
        r = self.stub.AddNode(g.AddNodeRequest(namespace="default"), timeout=10)
        self.assertEqual((r.success, r.error), (False, "Node is required"))
        d = self.stub.DeleteNode(g.DeleteNodeRequest(namespace="default", node_id="n1"),
                                 timeout=10)
        self.assertTrue(d.success)
        d = self.stub.DeleteNode(g.DeleteNodeRequest(namespace="default", node_id="n1"),
                                 timeout=10)
        self.assertEqual((d.success, d.error), (False, "Node 'n1' not found"))

    def test_foreign_namespace_is_denied(self):
        with self.assertRaises(grpc.RpcError) as cm:
            self.stub.GetNode(g.GetNodeRequest(namespace="acme", node_id="x"), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(cm.exception.details(),
                         "Access denied to namespace 'acme' for tenant 'default'")

    def test_edges(self):
        def add(f, t, to):
            self.assertTrue(self.stub.AddEdge(g.AddEdgeRequest(
                namespace="default", edge=g.GraphEdge(from_id=f, edge_type=t, to_id=to)),
                timeout=10).success)
        add("A", "knows", "B")
        add("C", "likes", "A")
        add("A", "knows", "B")
        self.assertEqual(self.edges("A"), [("A", "knows", "B")] * 2)
        self.assertEqual(self.edges("A", 1), [("A", "knows", "B")] * 2 + [("C", "likes", "A")])
        self.assertEqual(self.edges("A", 3), [("A", "knows", "B")] * 2)
        self.assertEqual(self.edges("A", 2, "likes"), [("C", "likes", "A")])
        r = self.stub.DeleteEdge(g.DeleteEdgeRequest(namespace="default", from_id="A",
                                                     edge_type="KNOWS", to_id="B"), timeout=10)
        self.assertEqual((r.success, r.error), (False, "Edge not found"))
        r = self.stub.DeleteEdge(g.DeleteEdgeRequest(namespace="default", from_id="A",
                                                     edge_type="knows", to_id="B"), timeout=10)
        self.assertTrue(r.success)
        self.assertEqual(self.edges("A"), [])
        self.assertEqual(self.edges("B", 1), [])
        r = self.stub.AddEdge(g.AddEdgeRequest(namespace="default"), timeout=10)
        self.assertEqual((r.success, r.error), (False, "Edge is required"))

    def test_traverse_neighbours_and_paths(self):
        ns = ""  # a graph of its own, apart from the other tests' "default" graph
        for n in ("A", "B", "C", "D"):
            self.stub.AddNode(g.AddNodeRequest(namespace=ns, node=g.GraphNode(id=n)), timeout=10)
        for f, to in (("A", "B"), ("A", "C"), ("B", "D"), ("C", "D")):
            self.stub.AddEdge(g.AddEdgeRequest(namespace=ns, edge=g.GraphEdge(
                from_id=f, edge_type="r", to_id=to)), timeout=10)
        bfs = self.stub.Traverse(g.TraverseRequest(namespace=ns, start_node_id="A", order=0,
                                                   max_depth=5), timeout=10)
        self.assertEqual([n.id for n in bfs.nodes], ["A", "B", "C", "D"])
        dfs = self.stub.Traverse(g.TraverseRequest(namespace=ns, start_node_id="A", order=1,
                                                   max_depth=5), timeout=10)
        self.assertEqual([n.id for n in dfs.nodes], ["A", "C", "D", "B"])
        self.assertEqual([(e.from_id, e.to_id) for e in dfs.edges],
                         [("A", "B"), ("A", "C"), ("C", "D")])
        nb = self.stub.GetNeighbors(g.GetNeighborsRequest(namespace=ns, node_id="D",
                                                          direction=1), timeout=10)
        self.assertEqual([n.id for n in nb.nodes], ["B", "C"])
        path = self.stub.ShortestPath(g.ShortestPathRequest(namespace=ns, from_id="A",
                                                            to_id="D", max_depth=2), timeout=10)
        self.assertEqual((list(path.path), path.error), (["A", "B", "D"], ""))
        none = self.stub.ShortestPath(g.ShortestPathRequest(namespace=ns, from_id="D",
                                                            to_id="A", max_depth=5), timeout=10)
        self.assertEqual((list(none.path), none.error), ([], "No path found from 'D' to 'A'"))


class TemporalTest(GraphServerCase):
    def query(self, node, mode, at=0, start=0, end=0, types=()):
        return self.stub.QueryTemporalGraph(g.QueryTemporalGraphRequest(
            namespace="default", node_id=node, mode=mode, timestamp=at, start_time=start,
            end_time=end, edge_types=list(types), direction=2), timeout=10)

    def test_point_range_and_current_queries(self):
        req = g.AddTemporalEdgeRequest(namespace="default", from_id="mA", edge_type="t", to_id="mB",
                                       valid_from=100, valid_until=200)
        code, _, raw, _ = self.srv.call_raw(GS + "AddTemporalEdge", req.SerializeToString())
        self.assertEqual((code, raw), (grpc.StatusCode.OK, b"\x08\x01"))
        cases = [
            ("point 99", "mA", 0, 99, 0, 0, 0), ("point 100", "mA", 0, 100, 0, 0, 1),
            ("point 199", "mA", 0, 199, 0, 0, 1), ("point 200", "mA", 0, 200, 0, 0, 0),
            ("range [150,160)", "mA", 1, 0, 150, 160, 1), ("range [0,101)", "mA", 1, 0, 0, 101, 1),
            ("range [200,300)", "mA", 1, 0, 200, 300, 0), ("range [0,100)", "mA", 1, 0, 0, 100, 0),
            ("range end 0", "mA", 1, 0, 0, 0, 0), ("mode 3", "mA", 3, 150, 0, 1000, 0),
            ("target mB", "mB", 0, 150, 0, 0, 0),
        ]
        for label, node, mode, at, start, end, found in cases:
            with self.subTest(label):
                self.assertEqual(len(self.query(node, mode, at, start, end).edges), found)
        q = g.QueryTemporalGraphRequest(namespace="default", node_id="mA", mode=0, timestamp=150)
        _, _, raw, _ = self.srv.call_raw(GS + "QueryTemporalGraph", q.SerializeToString())
        self.assertEqual(raw.hex(" "), "0a 10 0a 02 6d 41 12 01 74 1a 02 6d 42 28 64 30 c8 01")
        self.assertEqual(self.edges("mA", 2), [])

        self.stub.AddTemporalEdge(g.AddTemporalEdgeRequest(namespace="default", from_id="open",
                                                           edge_type="t", to_id="x", valid_from=1000),
                                  timeout=10)
        self.assertEqual([e.to_id for e in self.query("open", 2).edges], ["x"])


class PathMemoryTest(unittest.TestCase):
    def test_shortest_path_through_a_chain_and_a_fan(self):
        with Server(metrics=False) as srv:
            stub = graph_pb2_grpc.GraphServiceStub(srv.channel())
            edges = [("k%d" % i, "c", "k%d" % (i + 1)) for i in range(300)]
            for f in range(50):
                edges.append(("k300", "c", "f%d" % f))
                edges += [("f%d" % f, "c", "f%dg%d" % (f, x)) for x in range(50)]
            self.assertEqual(len(edges), 2850)
            add_edges(stub, "default", edges)
            before = peak_rss_kb(srv.proc.pid)
            none = stub.ShortestPath(g.ShortestPathRequest(namespace="default", from_id="k0", to_id="nowhere",
                                                           max_depth=400), timeout=30)
            self.assertEqual((list(none.path), none.error), ([], "No path found from 'k0' to 'nowhere'"))
            grown_mb = (peak_rss_kb(srv.proc.pid) - before) / 1024
            self.assertLess(grown_mb, 50, "peak grew by %.0f MB" % grown_mb)
            far = stub.ShortestPath(g.ShortestPathRequest(namespace="default", from_id="k0", to_id="f49g49",
                                                          max_depth=400), timeout=30)
            self.assertEqual((len(far.path), len(far.edges), far.error), (303, 302, ""))
            self.assertEqual([(e.from_id, e.to_id) for e in far.edges],
                             list(zip(far.path[:-1], far.path[1:])))


class FilterAndDeadlineTest(unittest.TestCase):
    def test_four_mebibyte_type_list_leaves_the_server_idle_after_the_deadline(self):
        with Server(metrics=False) as srv:
            stub = graph_pb2_grpc.GraphServiceStub(srv.channel())
            add_edges(stub, "default", [("hub", "spoke", "s%d" % i) for i in range(5000)])
            # 500,000 types of 6 characters: 4,000,000 bytes, within the 4 MiB request limit.
            types = ["t%05d" % (i % 100000) for i in range(499999)] + ["spoke"]
            req = g.TraverseRequest(namespace="default", start_node_id="hub", max_depth=3, edge_types=types)
            self.assertLess(req.ByteSize(), 4194304)
            deadline = time.monotonic() + 2.0
            try:
                r = stub.Traverse(req, timeout=2.0)
                self.assertEqual(len(r.edges), 5000)
            except grpc.RpcError as e:
                self.assertEqual(e.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
            time.sleep(max(0.0, deadline + 2.5 - time.monotonic()))
            used = cpu_seconds(srv.proc.pid)
            time.sleep(0.5)
            self.assertLess(cpu_seconds(srv.proc.pid) - used, 0.1)
            self.assertEqual(srv.health_check()[1], 1)


if __name__ == "__main__":
    unittest.main()
