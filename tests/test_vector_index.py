"""VectorIndexService end to end: registry, inserts, search, streaming and batch search."""

import re
import time
import unittest

import grpc

from harness import Server
from test_auth import JWT_SECRET, make_jwt

import vector_index_pb2 as pb
import vector_index_pb2_grpc as pb_grpc

TOO_LARGE = re.compile(r"Error, encoded message length too large: found (\d+) bytes, "
                       r"the limit is: 67108864 bytes")


def peak_rss_kb(pid):
    """The process's peak resident size (VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class VectorIndexCase(unittest.TestCase):
    """One server for the whole class; each test uses its own index names."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.vi = pb_grpc.VectorIndexServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def create(self, name, dim, metric=1, **kw):
        return self.vi.CreateIndex(pb.CreateIndexRequest(name=name, dimension=dim, metric=metric, **kw),
                                   timeout=10)

    def insert(self, name, ids, vectors, metadata=()):
        return self.vi.InsertBatch(pb.InsertBatchRequest(index_name=name, ids=ids, vectors=vectors,
                                                         metadata=list(metadata)), timeout=30)

    def assert_status(self, fn, code, details):
        with self.assertRaises(grpc.RpcError) as cm:
            fn()
        self.assertEqual(cm.exception.code(), code)
        self.assertEqual(cm.exception.details(), details)


class RegistryTest(VectorIndexCase):
    def test_create_duplicate_drop_and_stats(self):
        r = self.create("reg-a", 3, metric=7)
        self.assertTrue(r.success)
        self.assertEqual(r.index.name, "reg-a")
        self.assertEqual(r.index.metric, 7)  # reported as sent
        self.assertTrue(r.index.HasField("config"))
        self.assertGreater(r.index.created_at, 1_600_000_000)

        dup = self.create("reg-a", 5)
        self.assertEqual((dup.success, dup.error), (False, "Index 'reg-a' already exists"))
        self.assertFalse(dup.HasField("index"))

        stats = self.vi.GetStats(pb.GetStatsRequest(index_name="reg-a"), timeout=10)
        self.assertEqual((stats.stats.vector_count, stats.stats.dimension, stats.stats.max_level),
                         (0, 3, 0))
        missing = self.vi.GetStats(pb.GetStatsRequest(index_name="reg-none"), timeout=10)
        self.assertFalse(missing.HasField("stats"))
        self.assertEqual(missing.error, "Index 'reg-none' not found")

        self.assertTrue(self.vi.DropIndex(pb.DropIndexRequest(name="reg-a"), timeout=10).success)
        gone = self.vi.DropIndex(pb.DropIndexRequest(name="reg-a"), timeout=10)
        self.assertEqual((gone.success, gone.error), (False, "Index 'reg-a' not found"))

        msgs = self.srv.log_messages()
        self.assertTrue(any(m.endswith("Created index 'reg-a' with dimension 3") for m in msgs), msgs)
        self.assertTrue(any(m.endswith("Dropped index 'reg-a'") for m in msgs), msgs)

    def test_health_check_answers_serving_and_version(self):
        r = self.vi.HealthCheck(pb.HealthCheckRequest(index_name="whatever"), timeout=10)
        self.assertEqual((r.status, r.version, list(r.details)), (1, "2.0.12", []))


class InsertAndSearchTest(VectorIndexCase):
    def test_insert_batch_search_and_metadata(self):
        self.create("is-a", 2)
        meta = [pb.VectorMetadata(parent_id=42, view_type="title"), pb.VectorMetadata(), pb.VectorMetadata()]
        r = self.insert("is-a", [1, 2, 3], [0, 0, 1, 0, 5, 5], meta)
        self.assertEqual((r.inserted_count, r.error), (3, ""))
        self.assertTrue(any("Inserted 3 vectors into 'is-a' in" in m
                            for m in self.srv.log_messages()))

        s = self.vi.Search(pb.SearchRequest(index_name="is-a", query=[0.1, 0], k=10), timeout=10)
        self.assertEqual([x.id for x in s.results], [1, 2, 3])
        self.assertEqual(s.results[0].parent_id, 42)
        self.assertEqual(s.results[0].view_type, "title")
        self.assertFalse(s.results[1].HasField("parent_id"))
        self.assertEqual(s.results[0].metric_name, "euclidean")
        self.assertEqual(s.metric, 1)
        self.assertEqual(s.error, "")

    def test_refusals_travel_as_statuses(self):
        self.create("rf-a", 3)
        INVALID, NOT_FOUND = grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.NOT_FOUND
        cases = [
            ("absent index", lambda: self.insert("rf-none", [1], [1, 2, 3]), NOT_FOUND,
             "Index not found: default:rf-none"),
            ("values", lambda: self.insert("rf-a", [1, 2], [1, 2, 3, 4, 5]), INVALID,
             "Vector data size mismatch: expected 6 floats, got 5"),
            ("metadata", lambda: self.insert("rf-a", [1, 2], [0] * 6, [pb.VectorMetadata()]), INVALID,
             "Metadata length mismatch: expected 2 entries, got 1"),
            ("search dimension",
             lambda: self.vi.Search(pb.SearchRequest(index_name="rf-a", query=[1]), timeout=10),
             INVALID, "Query dimension mismatch: expected 3, got 1"),
            ("search absent",
             lambda: self.vi.Search(pb.SearchRequest(index_name="rf-none", query=[1]), timeout=10),
             NOT_FOUND, "Index not found: default:rf-none"),
            ("candidate_k",
             lambda: self.vi.Search(pb.SearchRequest(
                 index_name="rf-a", query=[1, 2, 3], k=6,
                 grouping=pb.GroupingOptions(group_by=1, candidate_k=5)), timeout=10),
             INVALID, "candidate_k (5) must be >= k (6) when grouping is active"),
            ("batch size",
             lambda: self.vi.SearchBatch(pb.SearchBatchRequest(index_name="rf-a", num_queries=2,
                                                               queries=[0] * 9), timeout=10),
             INVALID, "Query data size mismatch: expected 6 floats, got 9"),
        ]
        for name, fn, code, details in cases:
            with self.subTest(name):
                self.assert_status(fn, code, details)

    def test_grouping_caps_hits_per_parent(self):
        self.create("gr-a", 1)
        meta = [pb.VectorMetadata(parent_id=7)] * 3 + [pb.VectorMetadata()]
        self.insert("gr-a", [1, 2, 3, 4], [0.1, 0.2, 0.3, 0.15], meta)
        s = self.vi.Search(pb.SearchRequest(index_name="gr-a", query=[0], k=10,
                                            grouping=pb.GroupingOptions(group_by=1, max_per_group=2)),
                           timeout=10)
        self.assertEqual([x.id for x in s.results], [1, 4, 2])
        g = s.grouping
        self.assertEqual((g.applied_group_by, g.effective_k, g.effective_candidate_k,
                          g.candidates_found, g.results_returned), (1, 10, 40, 4, 3))

    def test_messages_above_four_mebibytes_are_accepted(self):
        dim, n = 1024, 1100  # 4.5 MB of floats
        self.create("big-a", dim)
        vectors = [float(i) if d == 0 else float((i * 31 + d) % 101) for i in range(n) for d in range(dim)]
        r = self.insert("big-a", list(range(1, n + 1)), vectors)
        self.assertEqual((r.inserted_count, r.error), (n, ""))
        s = self.vi.Search(pb.SearchRequest(index_name="big-a", query=vectors[dim * 17:dim * 18], k=1),
                           timeout=30)
        self.assertEqual(s.results[0].id, 18)


class StreamAndBatchTest(VectorIndexCase):
    def test_insert_stream_batches_and_texts(self):
        self.create("st-a", 2)

        def msgs():
            yield pb.InsertStreamRequest(id=999, vector=[1, 1])  # no index name yet
            for i in range(300):
                yield pb.InsertStreamRequest(index_name="st-a" if i == 0 else "st-other",
                                             id=i + 1, vector=[float(i), 1.0])

        r = self.vi.InsertStream(msgs(), timeout=30)
        self.assertEqual(r.inserted_count, 300)
        self.assertEqual(list(r.errors), ["First message must include index_name"])
        stats = self.vi.GetStats(pb.GetStatsRequest(index_name="st-a"), timeout=10)
        self.assertEqual(stats.stats.vector_count, 300)

        absent = self.vi.InsertStream(iter([pb.InsertStreamRequest(index_name="st-none", id=1, vector=[1, 2])]),
                                      timeout=10)
        self.assertEqual((absent.inserted_count, list(absent.errors)),
                         (0, ["Index not found: default:st-none"]))
        empty = self.vi.InsertStream(iter([]), timeout=10)
        self.assertEqual((empty.inserted_count, list(empty.errors)), (0, []))

    def test_search_batch_keeps_query_order(self):
        self.create("sb-a", 1)
        self.insert("sb-a", list(range(1, 41)), [float(i) for i in range(40)])
        queries = [float(i) for i in reversed(range(40))]
        r = self.vi.SearchBatch(pb.SearchBatchRequest(index_name="sb-a", queries=queries, num_queries=40, k=1),
                                timeout=30)
        self.assertEqual([q.results[0].id for q in r.results], list(range(40, 0, -1)))
        self.assertEqual(r.metric, 1)
        none = self.vi.SearchBatch(pb.SearchBatchRequest(index_name="sb-a"), timeout=10)
        self.assertEqual(len(none.results), 0)


class BoundedAnswerTest(unittest.TestCase):
    """A fresh server, so its peak resident size speaks of this test alone."""

    def test_search_batch_over_the_encoding_limit_is_refused_while_built(self):
        with Server(metrics=False) as srv:
            vi = pb_grpc.VectorIndexServiceStub(srv.channel())
            self.assertTrue(vi.CreateIndex(pb.CreateIndexRequest(name="wide", dimension=1, metric=1),
                                           timeout=10).success)
            r = vi.InsertBatch(pb.InsertBatchRequest(index_name="wide", ids=list(range(1, 10001)),
                                                     vectors=[float(i) for i in range(10000)]),
                               timeout=120)
            self.assertEqual(r.inserted_count, 10000)
            before = peak_rss_kb(srv.proc.pid)
            # 700 lists of 10,000 hits: about 150 MB encoded, far past the 64 MiB limit.
            for count in (700, 20000):
                with self.subTest(queries=count):
                    start = time.monotonic()
                    with self.assertRaises(grpc.RpcError) as cm:
                        vi.SearchBatch(pb.SearchBatchRequest(
                            index_name="wide", queries=[float(i % 10000) for i in range(count)],
                            num_queries=count, k=10000), timeout=60)
                    self.assertEqual(cm.exception.code(), grpc.StatusCode.OUT_OF_RANGE)
                    m = TOO_LARGE.fullmatch(cm.exception.details())
                    self.assertIsNotNone(m, cm.exception.details())
                    self.assertGreater(int(m.group(1)), 67108864)
                    self.assertLess(time.monotonic() - start, 30)
            grown_mb = (peak_rss_kb(srv.proc.pid) - before) / 1024
            self.assertLess(grown_mb, 300, "peak grew by %.0f MB" % grown_mb)
            self.assertEqual(srv.health_check()[1], 1)

    def test_dimension_zero_index_answers_every_stored_vector(self):
        with Server(metrics=False) as srv:
            vi = pb_grpc.VectorIndexServiceStub(srv.channel())
            self.assertTrue(vi.CreateIndex(pb.CreateIndexRequest(name="z", dimension=0), timeout=10).success)
            self.assertEqual(vi.InsertBatch(pb.InsertBatchRequest(index_name="z", ids=[1, 2, 3]),
                                            timeout=10).inserted_count, 3)
            s = vi.Search(pb.SearchRequest(index_name="z", k=10), timeout=10)
            self.assertEqual(sorted(x.id for x in s.results), [1, 2, 3])
            b = vi.SearchBatch(pb.SearchBatchRequest(index_name="z", num_queries=100000, k=1), timeout=60)
            self.assertEqual(len(b.results), 100000)
            self.assertTrue(all(len(q.results) == 1 for q in b.results))
            # The largest count a request can name stops at the encoding limit, holding little.
            before = peak_rss_kb(srv.proc.pid)
            with self.assertRaises(grpc.RpcError) as cm:
                vi.SearchBatch(pb.SearchBatchRequest(index_name="z", num_queries=4294967295, k=1), timeout=60)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.OUT_OF_RANGE)
            self.assertIsNotNone(TOO_LARGE.fullmatch(cm.exception.details()), cm.exception.details())
            grown_mb = (peak_rss_kb(srv.proc.pid) - before) / 1024
            self.assertLess(grown_mb, 300, "peak grew by %.0f MB" % grown_mb)


class LoggingTest(unittest.TestCase):
    def test_lines_carry_the_server_target(self):
        with Server(metrics=False, env={"BRIVAK_LOG": "warn,brivak_grpc::server=debug"}) as srv:
            vi = pb_grpc.VectorIndexServiceStub(srv.channel())
            self.assertTrue(vi.CreateIndex(pb.CreateIndexRequest(name="v", dimension=3), timeout=10).success)
            r = vi.InsertStream(iter([pb.InsertStreamRequest(index_name="v", id=1, vector=[1, 2, 3])]),
                                timeout=10)
            self.assertEqual(r.inserted_count, 1)
            self.assertTrue(srv.wait_for_output("Stream inserted 1 vectors into", timeout=5), srv.stdout())
            out = " ".join(srv.stdout().split())
            self.assertIn("INFO brivak_grpc::server: Created index 'v' with dimension 3", out)
            self.assertIn("DEBUG brivak_grpc::server: Stream inserted 1 vectors into 'v' in", out)


class TenantTest(unittest.TestCase):
    def test_rights_and_tenant_keys_of_token_holders(self):
        with Server(["--auth"], env={"BRIVAK_JWT_SECRET": JWT_SECRET}, metrics=False) as srv:
            vi = pb_grpc.VectorIndexServiceStub(srv.channel())
            exp = int(time.time()) + 600

            def auth(claims):
                return [("authorization", "Bearer " + make_jwt(dict(claims, exp=exp)))]

            editor = auth({"sub": "ed", "tenant_id": "t1", "role": "editor"})
            viewer = auth({"sub": "vw", "tenant_id": "t1", "role": "viewer"})
            other = auth({"sub": "ot", "tenant_id": "t2", "role": "editor"})

            self.assertTrue(vi.CreateIndex(pb.CreateIndexRequest(name="a", dimension=2), metadata=editor,
                                           timeout=10).success)
            with self.assertRaises(grpc.RpcError) as cm:
                vi.CreateIndex(pb.CreateIndexRequest(name="b", dimension=2), metadata=viewer, timeout=10)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
            self.assertEqual(cm.exception.details(),
                             "Insufficient permissions. Required: ManageCollections, principal: vw")
            stats = vi.GetStats(pb.GetStatsRequest(index_name="a"), metadata=viewer, timeout=10)
            self.assertEqual(stats.stats.dimension, 2)

            with self.assertRaises(grpc.RpcError) as cm:
                vi.InsertBatch(pb.InsertBatchRequest(index_name="a", ids=[1], vectors=[1, 2]),
                               metadata=other, timeout=10)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)
            self.assertEqual(cm.exception.details(), "Index not found: t2:a")
            # A colon in a tenant id or a name reaches no other tenant's index.
            t = auth({"sub": "a", "tenant_id": "t", "role": "editor"})
            tu = auth({"sub": "b", "tenant_id": "t:u", "role": "editor"})
            self.assertTrue(vi.CreateIndex(pb.CreateIndexRequest(name="u:x", dimension=1), metadata=t,
                                           timeout=10).success)
            with self.assertRaises(grpc.RpcError) as cm:
                vi.Search(pb.SearchRequest(index_name="x", query=[1]), metadata=tu, timeout=10)
            self.assertEqual((cm.exception.code(), cm.exception.details()),
                             (grpc.StatusCode.NOT_FOUND, "Index not found: t:u:x"))
            self.assertEqual(vi.GetStats(pb.GetStatsRequest(index_name="x"), metadata=tu, timeout=10).error,
                             "Index 'x' not found")
            self.assertFalse(vi.DropIndex(pb.DropIndexRequest(name="x"), metadata=tu, timeout=10).success)
            self.assertEqual(vi.GetStats(pb.GetStatsRequest(index_name="u:x"), metadata=t, timeout=10)
                             .stats.dimension, 1)
            # HealthCheck needs a credential to pass the gate but no right.
            self.assertEqual(vi.HealthCheck(pb.HealthCheckRequest(), metadata=viewer, timeout=10).status, 1)


if __name__ == "__main__":
    unittest.main()
