"""SemanticCacheService end to end: lookups by embedding, thresholds, expiry, invalidation
and statistics; authentication alone guards it."""

import time
import unittest

import grpc

from harness import Server
from test_auth import JWT_SECRET, make_jwt

import semantic_cache_pb2 as pb
import semantic_cache_pb2_grpc as pb_grpc


class SemanticCacheServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = pb_grpc.SemanticCacheServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def put(self, cache, key, value, embedding, ttl=0):
        return self.stub.Put(pb.SemanticCachePutRequest(
            cache_name=cache, key=key, value=value, key_embedding=embedding, ttl_seconds=ttl), timeout=10)

    def get(self, cache, embedding, threshold=0.0):
        return self.stub.Get(pb.SemanticCacheGetRequest(
            cache_name=cache, query="q", query_embedding=embedding, similarity_threshold=threshold), timeout=10)

    def stats(self, cache):
        return self.stub.GetStats(pb.SemanticCacheStatsRequest(cache_name=cache), timeout=10)

    def invalidate(self, cache, pattern):
        return self.stub.Invalidate(pb.SemanticCacheInvalidateRequest(cache_name=cache, pattern=pattern),
                                    timeout=10).invalidated_count

    def test_lookup_threshold_and_statistics(self):
        self.assertEqual(self.stats("answers"), pb.SemanticCacheStatsResponse())
        put = self.put("answers", "capital of france", "Paris", [3, 4])
        self.assertEqual((put.success, put.error), (True, ""))
        # Similarity of (3, 4) to (1, 0) is 0.6: below the default 0.85, above 0.5.
        self.assertEqual(self.get("answers", [1, 0]), pb.SemanticCacheGetResponse())
        hit = self.get("answers", [1, 0], 0.5)
        self.assertTrue(hit.hit)
        self.assertEqual((hit.value, hit.matched_key), ("Paris", "capital of france"))
        self.assertAlmostEqual(hit.similarity, 0.6, places=6)
        self.assertTrue(self.get("answers", [6, 8]).hit)
        for miss in ([0, 0], [], [3, 4, 0]):
            with self.subTest(miss):
                self.assertFalse(self.get("answers", miss, 1e-9).hit)
        s = self.stats("answers")
        self.assertEqual((s.hit_count, s.miss_count, s.entry_count), (2, 4, 1))
        self.assertAlmostEqual(s.hit_rate, 2 / 6, places=6)

        # A second Put under the same key replaces the entry.
        self.put("answers", "capital of france", "Paris, France", [1, 0])
        again = self.get("answers", [1, 0])
        self.assertEqual((again.hit, again.value, again.similarity), (True, "Paris, France", 1.0))
        self.assertEqual(self.stats("answers").entry_count, 1)

    def test_expired_entries_are_hidden_until_invalidated(self):
        self.put("ttl", "short", "v", [1, 0], ttl=1)
        self.put("ttl", "huge", "w", [0, 1], ttl=18446744073709551615)
        self.assertTrue(self.get("ttl", [1, 0]).hit)
        time.sleep(2.1)
        self.assertFalse(self.get("ttl", [1, 0]).hit)
        self.assertTrue(self.get("ttl", [0, 1]).hit)  # too large for the clock: never expires
        self.assertEqual(self.stats("ttl").entry_count, 2)
        self.assertEqual(self.invalidate("ttl", "short"), 1)
        self.assertEqual(self.stats("ttl").entry_count, 1)

    def test_invalidate_by_substring_or_all(self):
        for key in ["user:1", "superuser", "User:2", "other"]:
            self.put("inv", key, "v", [1])
        self.assertEqual(self.invalidate("inv", "user"), 2)
        self.assertEqual(self.invalidate("inv", ""), 2)
        self.assertEqual(self.stats("inv").entry_count, 0)
        self.assertEqual(self.invalidate("never-named", ""), 0)
        self.assertEqual(self.stats("never-named"), pb.SemanticCacheStatsResponse())

    def test_empty_names_and_keys_are_valid(self):
        self.put("", "", "empty", [1, 1])
        r = self.get("", [2, 2])
        self.assertEqual((r.hit, r.value, r.matched_key), (True, "empty", ""))


class SemanticCacheAuthTest(unittest.TestCase):
    def test_any_authenticated_caller_may_use_any_cache(self):
        with Server(["--auth"], env={"BRIVAK_JWT_SECRET": JWT_SECRET}, metrics=False) as srv:
            stub = pb_grpc.SemanticCacheServiceStub(srv.channel())
            exp = int(time.time()) + 600
            a = [("authorization", "Bearer " + make_jwt({"sub": "a", "tenant_id": "x", "capabilities": [],
                                                         "exp": exp}))]
            b = [("authorization", "Bearer " + make_jwt({"sub": "b", "tenant_id": "y", "capabilities": ["read"],
                                                         "exp": exp}))]
            with self.assertRaises(grpc.RpcError) as cm:
                stub.GetStats(pb.SemanticCacheStatsRequest(cache_name="c"), timeout=10)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
            self.assertTrue(stub.Put(pb.SemanticCachePutRequest(cache_name="c", key="k", value="v",
                                                                 key_embedding=[1]), metadata=a, timeout=10).success)
            r = stub.Get(pb.SemanticCacheGetRequest(cache_name="c", query_embedding=[1]), metadata=b, timeout=10)
            self.assertEqual((r.hit, r.value), (True, "v"))


if __name__ == "__main__":
    unittest.main()
