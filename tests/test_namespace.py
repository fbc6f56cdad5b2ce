"""NamespaceService end to end with the generated client, as the anonymous principal
(authentication off)."""

import time
import unittest

import grpc

from harness import Server

import namespace_pb2 as pb
import namespace_pb2_grpc as pb_grpc

NS = "/brivak.v1.NamespaceService/"


class NamespaceServiceTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(metrics=False)
        self.server.start()
        self.stub = pb_grpc.NamespaceServiceStub(self.server.channel())

    def tearDown(self):
        self.server.stop()

    def test_create_twice_then_read_and_list(self):
        before = int(time.time())
        first = self.stub.CreateNamespace(pb.CreateNamespaceRequest(
            name="default", description="main", metadata={"team": "core"}), timeout=10)
        self.assertTrue(first.success)
        self.assertEqual(first.error, "")
        self.assertEqual(first.namespace.name, "default")
        self.assertEqual(first.namespace.description, "main")
        self.assertEqual(dict(first.namespace.metadata), {"team": "core"})
        self.assertFalse(first.namespace.HasField("quota"))
        self.assertTrue(first.namespace.HasField("usage"))
        self.assertGreaterEqual(first.namespace.created_at, before)

        second = self.stub.CreateNamespace(pb.CreateNamespaceRequest(name="default"), timeout=10)
        self.assertFalse(second.success)
        self.assertFalse(second.HasField("namespace"))
        self.assertEqual(second.error, "Namespace 'default' already exists")
        # On the wire: no field 1, no field 2, field 3 the text.
        _, _, raw, _ = self.server.call_raw(NS + "CreateNamespace", b"\x0a\x07default")
        text = b"Namespace 'default' already exists"
        self.assertEqual(raw, b"\x1a" + bytes([len(text)]) + text)

        got = self.stub.GetNamespace(pb.GetNamespaceRequest(name="default"), timeout=10)
        self.assertEqual(got.error, "")
        self.assertEqual(got.namespace, first.namespace)

        missing = self.stub.GetNamespace(pb.GetNamespaceRequest(name=""), timeout=10)
        self.assertFalse(missing.HasField("namespace"))
        self.assertEqual(missing.error, "Namespace '' not found")

        # The anonymous principal may create any name but only sees "default" and "".
        self.assertTrue(self.stub.CreateNamespace(pb.CreateNamespaceRequest(name="acme"),
                                                  timeout=10).success)
        listed = self.stub.ListNamespaces(pb.ListNamespacesRequest(), timeout=10)
        self.assertEqual([n.name for n in listed.namespaces], ["default"])
        with self.assertRaises(grpc.RpcError) as err:
            self.stub.GetNamespace(pb.GetNamespaceRequest(name="acme"), timeout=10)
        self.assertEqual(err.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(err.exception.details(), "Access denied to namespace 'acme' for tenant 'default'")

    def test_admin_methods_refuse_the_anonymous_principal(self):
        self.stub.CreateNamespace(pb.CreateNamespaceRequest(name="default"), timeout=10)
        calls = [
            lambda: self.stub.DeleteNamespace(pb.DeleteNamespaceRequest(name="default"), timeout=10),
            lambda: self.stub.SetQuota(pb.SetQuotaRequest(
                namespace="default", quota=pb.NamespaceQuota(max_storage_bytes=1)), timeout=10),
        ]
        for call in calls:
            with self.assertRaises(grpc.RpcError) as err:
                call()
            self.assertEqual(err.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
            self.assertEqual(err.exception.details(),
                             "Insufficient permissions. Required: Admin, principal: anonymous")
        # Nothing changed.
        got = self.stub.GetNamespace(pb.GetNamespaceRequest(name="default"), timeout=10)
        self.assertFalse(got.namespace.HasField("quota"))

    def test_encoding_of_records(self):
        # A fresh record: usage present as an empty message (2a 00); an empty map value is
        # left out of its entry; a quota of zeros is present and empty.
        _, _, raw, _ = self.server.call_raw(
            NS + "CreateNamespace",
            b"\x0a\x07default" + b"\x1a\x00" + b"\x22\x03\x0a\x01a")
        self.assertTrue(raw.startswith(b"\x08\x01\x12"))
        record = pb.CreateNamespaceResponse.FromString(raw).namespace
        inner = raw[3 + (1 if raw[2] < 0x80 else 2):]
        self.assertIn(b"\x22\x00", inner)        # quota of zeros
        self.assertIn(b"\x2a\x00", inner)        # usage of zeros
        self.assertIn(b"\x32\x03\x0a\x01a", inner)  # metadata {"a": ""}
        self.assertEqual(dict(record.metadata), {"a": ""})
        self.assertEqual(record.quota, pb.NamespaceQuota())


if __name__ == "__main__":
    unittest.main()
