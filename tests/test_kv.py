"""KvService end to end: wire forms, namespace access, storage quotas, TTLs and Scan."""

import os
import threading
import time
import unittest

import grpc

from harness import Server
from test_auth import JWT_SECRET, make_jwt

import kv_pb2
import kv_pb2_grpc
import namespace_pb2
import namespace_pb2_grpc

KV = "/brivak.v1.KvService/"
U64_MAX = 18446744073709551615


class KvServerCase(unittest.TestCase):
    """One server for the whole class; each test uses its own keys or namespace."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.kv = kv_pb2_grpc.KvServiceStub(cls.srv.channel())
        cls.ns = namespace_pb2_grpc.NamespaceServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def put(self, key, value, namespace="default", ttl=0):
        return self.kv.Put(kv_pb2.KvPutRequest(namespace=namespace, key=key, value=value,
                                               ttl_seconds=ttl), timeout=10)

    def get(self, key, namespace="default"):
        return self.kv.Get(kv_pb2.KvGetRequest(namespace=namespace, key=key), timeout=10)

    def delete(self, key, namespace="default"):
        return self.kv.Delete(kv_pb2.KvDeleteRequest(namespace=namespace, key=key), timeout=10)

    def scan_keys(self, namespace="default", prefix=b"", limit=0):
        req = kv_pb2.KvScanRequest(namespace=namespace, prefix=prefix, limit=limit)
        return [item.key for item in self.kv.Scan(req, timeout=30)]

    def assert_status(self, fn, code, details):
        with self.assertRaises(grpc.RpcError) as cm:
            fn()
        self.assertEqual(cm.exception.code(), code)
        self.assertEqual(cm.exception.details(), details)


class WireFormTest(KvServerCase):
    def test_put_get_and_batches_answer_the_exact_bytes(self):
        put = bytes.fromhex("0a0764656661756c741201" "6b" "1a0176203c")
        code, _, body, _ = self.srv.call_raw(KV + "Put", put)
        self.assertEqual((code, body), (grpc.StatusCode.OK, b"\x08\x01"))
        # Put with a field numbered 9 besides the four known ones is accepted.
        self.assertEqual(self.srv.call_raw(KV + "Put", put + b"\x48\x01")[2], b"\x08\x01")

        never = kv_pb2.KvGetRequest(namespace="default", key=b"never-written").SerializeToString()
        self.assertEqual(self.srv.call_raw(KV + "Get", never)[2], b"")

        self.put(b"empty-value", b"")
        empty = kv_pb2.KvGetRequest(namespace="default", key=b"empty-value").SerializeToString()
        self.assertEqual(self.srv.call_raw(KV + "Get", empty)[2], b"\x10\x01")

        batch_get = kv_pb2.KvBatchGetRequest(namespace="default", keys=[b"k", b"x"])
        self.assertEqual(self.srv.call_raw(KV + "BatchGet", batch_get.SerializeToString())[2],
                         bytes.fromhex("0a080a016b12017618010a030a0178"))
        # The empty key, not stored, answers one zero-length element.
        self.assertEqual(
            self.srv.call_raw(KV + "BatchGet",
                              kv_pb2.KvBatchGetRequest(namespace="", keys=[b""]).SerializeToString())[2],
            b"\x0a\x00")

        two = kv_pb2.KvBatchPutRequest(namespace="", entries=[
            kv_pb2.KvPutEntry(key=b"dup", value=b"1"), kv_pb2.KvPutEntry(key=b"dup", value=b"2")])
        self.assertEqual(self.srv.call_raw(KV + "BatchPut", two.SerializeToString())[2], b"\x08\x02")
        self.assertEqual(self.get(b"dup", namespace="").value, b"2")
        none = kv_pb2.KvBatchPutRequest(namespace="").SerializeToString()
        self.assertEqual(self.srv.call_raw(KV + "BatchPut", none)[2], b"")

    def test_malformed_requests_name_message_and_field_innermost_first(self):
        bad_entry = b"\x0a\x01k" + b"\x1a\x01\x00"  # ttl_seconds sent length-delimited
        good_entry = b"\x0a\x01j"
        cases = [
            ("Put", b"\x0a\x01\xff", "KvPutRequest.namespace: invalid string value: data is not UTF-8 encoded"),
            ("BatchPut",
             b"\x0a\x00" + b"\x12" + bytes([len(good_entry)]) + good_entry
             + b"\x12" + bytes([len(bad_entry)]) + bad_entry,
             "KvPutEntry.ttl_seconds: KvBatchPutRequest.entries: invalid wire type: LengthDelimited (expected Varint)"),
        ]
        for method, body, text in cases:
            with self.subTest(method):
                code, details, _, _ = self.srv.call_raw(KV + method, body)
                self.assertEqual((code, details), (grpc.StatusCode.INTERNAL,
                                                   "failed to decode Protobuf message: " + text))
        # Nothing of the refused batch was stored.
        self.assertFalse(self.get(b"j", namespace="").found)

    def test_requests_above_four_mib_are_refused_unread(self):
        body = kv_pb2.KvPutRequest(key=b"big", value=b"x" * 5242870).SerializeToString()
        self.assertEqual(len(body), 5242880)
        code, details, _, _ = self.srv.call_raw(KV + "Put", body, timeout=30)
        self.assertEqual((code, details), (grpc.StatusCode.OUT_OF_RANGE,
                                           "Error, decoded message length too large: found 5242880 bytes, "
                                           "the limit is: 4194304 bytes"))
        self.assertFalse(self.get(b"big").found)

    def test_delete_reports_whether_an_entry_was_stored(self):
        self.put(b"del-me", b"v")
        self.assertTrue(self.delete(b"del-me").success)
        self.assertFalse(self.delete(b"del-me").success)
        body = kv_pb2.KvDeleteRequest(namespace="default", key=b"del-me").SerializeToString()
        self.assertEqual(self.srv.call_raw(KV + "Delete", body)[2], b"")

    def test_batch_get_answers_each_requested_key_in_order(self):
        self.put(b"bg", b"value", namespace="")
        resp = self.kv.BatchGet(kv_pb2.KvBatchGetRequest(namespace="", keys=[b"bg", b"bg", b"bg-missing"]),
                                timeout=10)
        self.assertEqual([(e.key, e.value, e.found) for e in resp.entries],
                         [(b"bg", b"value", True), (b"bg", b"value", True), (b"bg-missing", b"", False)])


class NamespaceAccessTest(KvServerCase):
    def test_anonymous_callers_reach_only_default_and_empty_namespaces(self):
        denied = "Access denied to namespace 'other' for tenant 'default'"
        calls = {
            "Get": lambda: self.get(b"k", namespace="other"),
            "Put": lambda: self.put(b"k", b"v", namespace="other"),
            "Delete": lambda: self.delete(b"k", namespace="other"),
            "Scan": lambda: self.scan_keys(namespace="other"),
            "BatchGet": lambda: self.kv.BatchGet(kv_pb2.KvBatchGetRequest(namespace="other"), timeout=10),
            "BatchPut": lambda: self.kv.BatchPut(kv_pb2.KvBatchPutRequest(namespace="other"), timeout=10),
        }
        for name, fn in calls.items():
            with self.subTest(method=name):
                self.assert_status(fn, grpc.StatusCode.PERMISSION_DENIED, denied)

    def test_empty_and_default_namespaces_are_separate_key_spaces(self):
        self.put(b"sep", b"in-empty", namespace="")
        self.assertFalse(self.get(b"sep", namespace="default").found)
        self.put(b"sep2", b"in-default", namespace="default")
        self.assertFalse(self.get(b"sep2", namespace="").found)
        self.assertEqual(self.get(b"sep", namespace="").value, b"in-empty")


class AuthenticatedCallerTest(unittest.TestCase):
    """With --auth, the token's capabilities and tenant decide what a caller may do."""

    def test_rights_and_tenant_namespaces_of_token_holders(self):
        with Server(["--auth"], env={"BRIVAK_JWT_SECRET": JWT_SECRET}, metrics=False) as srv:
            kv = kv_pb2_grpc.KvServiceStub(srv.channel())
            exp = int(time.time()) + 600

            def auth(claims):
                return [("authorization", "Bearer " + make_jwt(dict(claims, exp=exp)))]

            reader = auth({"sub": "reader", "tenant_id": "acme", "capabilities": ["read"]})
            writer = auth({"sub": "writer", "tenant_id": "acme", "capabilities": ["read", "write"]})
            owner = auth({"sub": "root", "tenant_id": "elsewhere", "role": "owner"})

            def put(md, ns):
                return lambda: kv.Put(kv_pb2.KvPutRequest(namespace=ns, key=b"k", value=b"v"),
                                      metadata=md, timeout=10)

            def get(md, ns):
                return lambda: kv.Get(kv_pb2.KvGetRequest(namespace=ns, key=b"k"), metadata=md, timeout=10)

            refusals = [
                ("no credentials", put(None, "acme"), grpc.StatusCode.UNAUTHENTICATED,
                 "Authentication required. Provide a Bearer token or API key."),
                ("reader writes", put(reader, "acme"), grpc.StatusCode.PERMISSION_DENIED,
                 "Insufficient permissions. Required: Write, principal: reader"),
                ("right before namespace", put(reader, "other"), grpc.StatusCode.PERMISSION_DENIED,
                 "Insufficient permissions. Required: Write, principal: reader"),
                ("foreign tenant", get(writer, "other"), grpc.StatusCode.PERMISSION_DENIED,
                 "Access denied to namespace 'other' for tenant 'acme'"),
            ]
            for label, fn, code, details in refusals:
                with self.subTest(label):
                    with self.assertRaises(grpc.RpcError) as cm:
                        fn()
                    self.assertEqual((cm.exception.code(), cm.exception.details()), (code, details))

            self.assertTrue(put(writer, "acme")().success)
            self.assertEqual(get(reader, "acme")().value, b"v")
            self.assertEqual(get(owner, "acme")().value, b"v")  # Admin crosses tenants
            self.assertFalse(get(reader, "default")().found)


class QuotaTest(unittest.TestCase):
    def test_storage_quota_counts_value_bytes_and_refuses_the_excess(self):
        with Server(metrics=False) as srv:
            kv = kv_pb2_grpc.KvServiceStub(srv.channel())
            ns = namespace_pb2_grpc.NamespaceServiceStub(srv.channel())
            created = ns.CreateNamespace(namespace_pb2.CreateNamespaceRequest(
                name="default", quota=namespace_pb2.NamespaceQuota(max_storage_bytes=10)), timeout=10)
            self.assertTrue(created.success)

            def put(key, n):
                return kv.Put(kv_pb2.KvPutRequest(namespace="default", key=key, value=b"x" * n),
                              timeout=10)

            self.assertTrue(put(b"a", 8).success)
            with self.assertRaises(grpc.RpcError) as cm:
                put(b"b", 3)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
            self.assertEqual(cm.exception.details(),
                             "Namespace 'default' storage quota exceeded (8 + 3 > 10 bytes)")
            self.assertFalse(kv.Get(kv_pb2.KvGetRequest(namespace="default", key=b"b"), timeout=10).found)
            self.assertTrue(put(b"c", 2).success)

            # A batch that would pass the limit stores none of its entries.
            batch = kv_pb2.KvBatchPutRequest(namespace="default", entries=[
                kv_pb2.KvPutEntry(key=b"d", value=b""), kv_pb2.KvPutEntry(key=b"e", value=b"y")])
            with self.assertRaises(grpc.RpcError) as cm:
                kv.BatchPut(batch, timeout=10)
            self.assertEqual(cm.exception.details(),
                             "Namespace 'default' storage quota exceeded (10 + 1 > 10 bytes)")
            self.assertFalse(kv.Get(kv_pb2.KvGetRequest(namespace="default", key=b"d"), timeout=10).found)

            usage = ns.GetNamespace(namespace_pb2.GetNamespaceRequest(name="default"), timeout=10)
            self.assertEqual(usage.namespace.usage.storage_bytes, 10)

            # Namespaces without a record are not limited.
            self.assertTrue(kv.Put(kv_pb2.KvPutRequest(namespace="", key=b"big", value=b"z" * 100),
                                   timeout=10).success)


class TtlTest(KvServerCase):
    def test_unrepresentable_ttl_never_expires_and_the_server_keeps_serving(self):
        self.assertTrue(self.put(b"forever", b"v", ttl=U64_MAX).success)
        self.assertEqual(self.get(b"forever").value, b"v")
        batch = kv_pb2.KvBatchPutRequest(namespace="default", entries=[
            kv_pb2.KvPutEntry(key=b"forever2", value=b"w", ttl_seconds=U64_MAX),
            kv_pb2.KvPutEntry(key=b"forever3", value=b"x", ttl_seconds=(1 << 63))])
        self.assertEqual(self.kv.BatchPut(batch, timeout=10).written_count, 2)
        self.assertEqual(self.get(b"forever2").value, b"w")
        self.assertEqual(self.get(b"forever3").value, b"x")
        self.assertEqual(self.srv.health_check("")[0], grpc.StatusCode.OK)

    def test_one_second_ttl_expires(self):
        self.put(b"t-read", b"v", ttl=1)
        self.put(b"t-unread", b"v", ttl=1)
        self.put(b"t-renewed", b"v", ttl=1)
        self.put(b"t-renewed", b"forever", ttl=0)  # overwriting drops the expiry
        self.assertTrue(self.get(b"t-read").found)
        time.sleep(2.1)
        self.assertEqual(self.get(b"t-read"), kv_pb2.KvGetResponse())
        self.assertFalse(self.delete(b"t-read").success)  # the Get removed it
        self.assertNotIn(b"t-unread", self.scan_keys(prefix=b"t-"))
        self.assertFalse(self.kv.BatchGet(kv_pb2.KvBatchGetRequest(namespace="default", keys=[b"t-unread"]),
                                          timeout=10).entries[0].found)
        self.assertTrue(self.delete(b"t-unread").success)  # Scan and BatchGet left it stored
        self.assertEqual(self.get(b"t-renewed").value, b"forever")


class ScanTest(KvServerCase):
    def test_keys_stream_in_unsigned_byte_order(self):
        with Server(metrics=False) as srv:  # a key space holding exactly these keys
            kv = kv_pb2_grpc.KvServiceStub(srv.channel())
            for key in (b"\x80", b"\x7f", b"ab", b"a"):
                kv.Put(kv_pb2.KvPutRequest(namespace="", key=key, value=b"v"), timeout=10)

            def keys(prefix=b"", limit=0):
                req = kv_pb2.KvScanRequest(namespace="", prefix=prefix, limit=limit)
                return [item.key for item in kv.Scan(req, timeout=10)]

            self.assertEqual(keys(), [b"a", b"ab", b"\x7f", b"\x80"])
            self.assertEqual(keys(prefix=b"a"), [b"a", b"ab"])
            # A limit keeps the smallest keys, so pages are stable prefixes of the order.
            self.assertEqual(keys(limit=2), [b"a", b"ab"])
            self.assertEqual(keys(limit=3), [b"a", b"ab", b"\x7f"])
            # A never-used key space streams nothing.
            self.assertEqual([item for item in kv.Scan(kv_pb2.KvScanRequest(namespace="default"),
                                                        timeout=10)], [])

    def test_scan_item_bytes_and_empty_scans(self):
        self.put(b"a", b"1", namespace="")
        method = self.srv.channel().unary_stream(KV + "Scan", request_serializer=lambda b: b,
                                                 response_deserializer=lambda b: b)
        req = kv_pb2.KvScanRequest(namespace="", prefix=b"a", limit=1).SerializeToString()
        self.assertEqual(list(method(req, timeout=10)), [bytes.fromhex("0a0161120131")])
        self.assertEqual(self.scan_keys(prefix=b"no-such-prefix"), [])

    def test_large_scan_reaches_a_slow_client_whole(self):
        n = 100_000
        chunk = 10_000
        for start in range(0, n, chunk):
            entries = [kv_pb2.KvPutEntry(key=b"big-%06d" % i, value=b"v%d" % i)
                       for i in range(start, start + chunk)]
            self.kv.BatchPut(kv_pb2.KvBatchPutRequest(namespace="default", entries=entries), timeout=30)
        stream = self.kv.Scan(kv_pb2.KvScanRequest(namespace="default", prefix=b"big-"), timeout=120)
        got = []
        for item in stream:
            if len(got) in (10, 500):
                time.sleep(0.5)  # a slow reader: the server must wait, not fail or skip
            got.append(item.key)
        self.assertEqual(len(got), n)
        self.assertEqual(got, sorted(got))
        self.assertEqual(got[0], b"big-000000")
        self.assertEqual(got[-1], b"big-%06d" % (n - 1))

    def test_client_leaving_mid_scan_frees_the_stream(self):
        # More than the server's pool of blocking threads (max(8, 2 * processors)) leave
        # mid-stream, each with far more than fits the transport's buffers still to come:
        # a stream that kept waiting for its gone client would hold a pool thread, and the
        # last Scan would never be served.
        entries = [kv_pb2.KvPutEntry(key=b"leave-%05d" % i, value=b"x" * 1000) for i in range(3000)]
        self.kv.BatchPut(kv_pb2.KvBatchPutRequest(namespace="", entries=entries), timeout=30)
        for _ in range(max(8, 2 * (os.cpu_count() or 1)) + 2):
            stream = self.kv.Scan(kv_pb2.KvScanRequest(namespace="", prefix=b"leave-"), timeout=30)
            for i, _item in enumerate(stream):
                if i == 3:
                    stream.cancel()
                    break
        self.assertEqual(len(self.scan_keys(namespace="", prefix=b"leave-")), 3000)
        self.put(b"after-cancel", b"ok", namespace="")
        self.assertEqual(self.get(b"after-cancel", namespace="").value, b"ok")

    def test_concurrent_scans_and_writes_finish(self):
        entries = [kv_pb2.KvPutEntry(key=b"cc-%04d" % i, value=b"v") for i in range(1000)]
        self.kv.BatchPut(kv_pb2.KvBatchPutRequest(namespace="", entries=entries), timeout=30)
        errors = []

        def scanner():
            try:
                for _ in range(5):
                    keys = self.scan_keys(namespace="", prefix=b"cc-")
                    if len(keys) < 1000 or keys != sorted(keys):
                        errors.append("bad scan of %d keys" % len(keys))
            except grpc.RpcError as e:  # pragma: no cover - reported below
                errors.append(str(e))

        threads = [threading.Thread(target=scanner) for _ in range(4)]
        for t in threads:
            t.start()
        for i in range(200):
            self.put(b"cc-new-%03d" % i, b"w", namespace="")
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
