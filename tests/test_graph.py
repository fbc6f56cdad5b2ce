"""GraphService end to end: nodes and edges, guard statuses and in-response failures."""

import unittest

import grpc

from harness import Server

import graph_pb2 as g
import graph_pb2_grpc


class GraphCase(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main()
