"""Client-given names of 300 KB in every service: each answer that echoes one (a status
text or an `error` field, a WebSocket error message, a log line) carries it cut to 1 KiB
and "...", and the server goes on answering. One server serves the whole table; every
call is a single bounded unary call on loopback."""

import asyncio
import json
import unittest

import grpc
import websockets

from harness import Server

import checkpoint_pb2  # noqa: E402  (generated; BRIVAK_PY_STUBS is on sys.path via harness)
import collection_pb2  # noqa: E402
import context_pb2  # noqa: E402
import graph_pb2  # noqa: E402
import kv_pb2  # noqa: E402
import mcp_pb2  # noqa: E402
import namespace_pb2  # noqa: E402
import policy_pb2  # noqa: E402
import semantic_cache_pb2  # noqa: E402
import subscription_pb2  # noqa: E402
import trace_pb2  # noqa: E402
import vector_index_pb2  # noqa: E402

KEY = "K-echo-owner"
HUGE = "n" * 300_000
CUT = "n" * 1024 + "..."
TEXT_LIMIT = 4096
WS_LISTENING = "brivak_grpc::ws_server: WebSocket server listening on ws://"


def path(service, method):
    return "/brivak.v1.%s/%s" % (service, method)


def varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


class EchoedNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The Owner key holds Admin, so a huge namespace passes the access rule and reaches
        # the texts behind it.
        cls.srv = Server(["--auth", "--api-key", KEY], metrics=False, ws=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def call(self, service, method, request):
        data = request if isinstance(request, bytes) else request.SerializeToString()
        return self.srv.call_raw(path(service, method), data, metadata=[("x-api-key", KEY)], timeout=20)

    def setup_call(self, service, method, request):
        code, details, body, _ = self.call(service, method, request)
        self.assertEqual(code, grpc.StatusCode.OK, details)
        return body

    def test_every_service_cuts_a_huge_name_in_its_answer(self):
        full = namespace_pb2.NamespaceQuota(max_storage_bytes=1, max_vectors=1, max_collections=1)
        created = namespace_pb2.CreateNamespaceResponse.FromString(self.setup_call(
            "NamespaceService", "CreateNamespace", namespace_pb2.CreateNamespaceRequest(name=HUGE, quota=full)))
        self.assertTrue(created.success)
        self.setup_call("VectorIndexService", "CreateIndex", vector_index_pb2.CreateIndexRequest(name=HUGE, dimension=2))

        ok = grpc.StatusCode.OK
        # (name, service, method, request, code, response type whose `error` holds the text,
        # or None when the status text holds it, the text's expected beginning).
        cases = [
            ("kv storage quota", "KvService", "Put",
             kv_pb2.KvPutRequest(namespace=HUGE, key=b"k", value=b"vv"),
             grpc.StatusCode.RESOURCE_EXHAUSTED, None, "Namespace '" + CUT + "' storage quota exceeded"),
            ("namespace exists", "NamespaceService", "CreateNamespace",
             namespace_pb2.CreateNamespaceRequest(name=HUGE),
             ok, namespace_pb2.CreateNamespaceResponse, "Namespace '" + CUT + "' already exists"),
            ("namespace missing", "NamespaceService", "GetNamespace",
             namespace_pb2.GetNamespaceRequest(name=HUGE + "x"),
             ok, namespace_pb2.GetNamespaceResponse, "Namespace '" + CUT + "' not found"),
            ("collection quota", "CollectionService", "AddDocuments",
             collection_pb2.AddDocumentsRequest(collection_name="c", namespace=HUGE,
                                                documents=[collection_pb2.Document(id="1"),
                                                           collection_pb2.Document(id="2")]),
             grpc.StatusCode.RESOURCE_EXHAUSTED, None, "Namespace '" + CUT + "' vector quota exceeded"),
            ("collection missing", "CollectionService", "GetCollection",
             collection_pb2.GetCollectionRequest(name=HUGE, namespace="default"),
             ok, collection_pb2.GetCollectionResponse, "Collection '" + CUT + "' not found"),
            ("index exists", "VectorIndexService", "CreateIndex",
             vector_index_pb2.CreateIndexRequest(name=HUGE, dimension=2),
             ok, vector_index_pb2.CreateIndexResponse, "Index '" + CUT + "' already exists"),
            ("index missing, status", "VectorIndexService", "InsertBatch",
             vector_index_pb2.InsertBatchRequest(index_name=HUGE + "x", ids=[1], vectors=[1, 2]),
             grpc.StatusCode.NOT_FOUND, None, "Index not found: default:" + CUT),
            ("index missing, field", "VectorIndexService", "DropIndex",
             vector_index_pb2.DropIndexRequest(name=HUGE + "x"),
             ok, vector_index_pb2.DropIndexResponse, "Index '" + CUT + "' not found"),
            ("node missing", "GraphService", "GetNode",
             graph_pb2.GetNodeRequest(namespace="default", node_id=HUGE),
             ok, graph_pb2.GetNodeResponse, "Node '" + CUT + "' not found"),
            ("no path", "GraphService", "ShortestPath",
             graph_pb2.ShortestPathRequest(namespace="default", from_id=HUGE, to_id=HUGE + "x", max_depth=2),
             ok, graph_pb2.ShortestPathResponse, "No path found from '" + CUT + "' to '" + CUT + "'"),
            ("checkpoint missing", "CheckpointService", "DeleteCheckpoint",
             checkpoint_pb2.DeleteCheckpointRequest(checkpoint_id=HUGE),
             ok, checkpoint_pb2.DeleteCheckpointResponse, "Checkpoint '" + CUT + "' not found"),
            ("tool missing", "McpService", "ExecuteTool",
             mcp_pb2.ExecuteToolRequest(tool_name=HUGE, input="x"),
             ok, mcp_pb2.ExecuteToolResponse, "Tool '" + CUT + "' not found"),
            ("bad metadata key", "ContextService", "WriteEpisode",
             context_pb2.WriteEpisodeRequest(namespace="default", text="t", metadata_json='{"' + HUGE),
             ok, context_pb2.WriteEpisodeResponse, "invalid metadata_json: "),
            ("subscription missing", "SubscriptionService", "CancelSubscription",
             subscription_pb2.CancelSubscriptionRequest(subscription_id=HUGE),
             ok, subscription_pb2.CancelSubscriptionResponse, "Subscription '" + CUT + "' not found"),
            ("trace missing", "TraceService", "StartSpan",
             trace_pb2.StartSpanRequest(trace_id=HUGE, name="s"),
             grpc.StatusCode.NOT_FOUND, None, "Trace '" + CUT + "' not found"),
            ("policy missing", "PolicyService", "DeletePolicy",
             policy_pb2.DeletePolicyRequest(policy_id=HUGE),
             ok, policy_pb2.DeletePolicyResponse, "Policy '" + CUT + "' not found"),
            # A cache name that is not UTF-8 is refused while the request is read; the
            # refusal names the field, never its bytes.
            ("cache name not UTF-8", "SemanticCacheService", "GetStats",
             b"\x0a" + varint(300_000) + b"\xff" * 300_000,
             grpc.StatusCode.INTERNAL, None, "failed to decode Protobuf message: "),
        ]
        for name, service, method, request, code, response_type, start in cases:
            with self.subTest(name):
                got_code, details, body, _ = self.call(service, method, request)
                self.assertEqual(got_code, code, (details or "")[:300])
                text = details or ""
                if response_type is not None:
                    text = response_type.FromString(body).error
                self.assertLess(len(details or ""), TEXT_LIMIT)
                self.assertLess(len(body or b""), TEXT_LIMIT)
                self.assertTrue(text.startswith(start), text[:300])
                self.assertLess(len(text), TEXT_LIMIT)
        self.assertEqual(self.srv.health_check(), (grpc.StatusCode.OK, 1))

    def test_a_cut_falls_between_characters(self):
        # Names of three-byte characters behind 0 to 2 ASCII bytes: the 1 KiB cut falls on
        # each byte of a character in turn, and only whole characters are echoed.
        for pad in range(3):
            name = "a" * pad + "\u20ac" * 100_000
            whole = (1024 - pad) // 3
            with self.subTest(pad=pad):
                body = self.setup_call("CheckpointService", "DeleteCheckpoint",
                                       checkpoint_pb2.DeleteCheckpointRequest(checkpoint_id=name))
                error = checkpoint_pb2.DeleteCheckpointResponse.FromString(body).error
                self.assertEqual(error, "Checkpoint '%s...' not found" % ("a" * pad + "\u20ac" * whole))

    def test_a_semantic_cache_never_echoes_its_name(self):
        # The cache service has no failure that names a cache: a huge name answers OK and small.
        for method, request in [
            ("GetStats", semantic_cache_pb2.SemanticCacheStatsRequest(cache_name=HUGE)),
            ("Invalidate", semantic_cache_pb2.SemanticCacheInvalidateRequest(cache_name=HUGE, pattern=HUGE)),
        ]:
            with self.subTest(method):
                code, details, body, _ = self.call("SemanticCacheService", method, request)
                self.assertEqual(code, grpc.StatusCode.OK, (details or "")[:300])
                self.assertLess(len(body), TEXT_LIMIT)

    def test_log_lines_quote_a_huge_index_name_cut(self):
        name = "L" * 300_000
        self.setup_call("VectorIndexService", "CreateIndex", vector_index_pb2.CreateIndexRequest(name=name, dimension=2))
        self.setup_call("VectorIndexService", "DropIndex", vector_index_pb2.DropIndexRequest(name=name))
        dropped = "INFO brivak_grpc::server: Dropped index '%s...'" % ("L" * 1024)
        self.assertTrue(self.srv.wait_for_output(dropped, timeout=10))
        messages = [m for m in self.srv.log_messages() if "L" * 1024 in m]
        self.assertEqual(messages, [
            "INFO brivak_grpc::server: Created index '%s...' with dimension 2" % ("L" * 1024),
            dropped,
        ])
        self.assertLess(max(len(line) for line in self.srv.stdout().splitlines()), TEXT_LIMIT)

    def test_websocket_error_answers_cut_a_huge_type_and_value(self):
        self.assertTrue(self.srv.wait_for_output(WS_LISTENING, timeout=10), self.srv.stdout()[-2000:])
        frames = [
            json.dumps({"id": "1", "type": HUGE}),
            json.dumps({"id": "2", "type": "kv_put", "payload": {"key": "k", "value": "v", "ttl_seconds": HUGE}}),
        ]

        async def exchange():
            url = "ws://127.0.0.1:%d/" % self.srv.ws_port
            async with websockets.connect(url, max_size=None) as ws:
                answers = []
                for f in frames:
                    await ws.send(f)
                    answers.append(await ws.recv())
                return answers

        answers = asyncio.run(asyncio.wait_for(exchange(), 20))
        self.assertEqual([json.loads(a) for a in answers], [
            {"id": "1", "type": "error", "payload": {"message": "Unknown message type: " + CUT}},
            {"id": "2", "type": "error",
             "payload": {"message": 'Invalid payload: invalid type: string "%s", expected u64' % CUT}},
        ])
        self.assertLess(max(len(a) for a in answers), TEXT_LIMIT)
        self.assertEqual(self.srv.health_check(), (grpc.StatusCode.OK, 1))


if __name__ == "__main__":
    unittest.main()
