"""CollectionService end to end: collections and documents, namespace quotas and usage,
search ranking and filters, rights and tenants."""

import re
import threading
import time
import unittest

import grpc

from harness import Server
from test_auth import JWT_SECRET, make_jwt

import collection_pb2 as pb
import collection_pb2_grpc as pb_grpc
import namespace_pb2
import namespace_pb2_grpc

CS = "/brivak.v1.CollectionService/"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def doc(doc_id, embedding, content="", metadata=None):
    return pb.Document(id=doc_id, embedding=embedding, content=content, metadata=metadata or {})


class CollectionServiceTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(metrics=False)
        self.server.start()
        self.stub = pb_grpc.CollectionServiceStub(self.server.channel())
        self.ns = namespace_pb2_grpc.NamespaceServiceStub(self.server.channel())

    def tearDown(self):
        self.server.stop()

    def usage(self, name="default"):
        return self.ns.GetNamespace(namespace_pb2.GetNamespaceRequest(name=name), timeout=10).namespace.usage

    def test_lifecycle_of_a_collection_and_its_documents(self):
        before = int(time.time())
        created = self.stub.CreateCollection(pb.CreateCollectionRequest(
            name="docs", namespace="default", dimension=3, metric=2, metadata={"team": "core"}), timeout=10)
        self.assertTrue(created.success)
        self.assertEqual(created.error, "")
        c = created.collection
        self.assertEqual((c.name, c.namespace, c.dimension, c.metric, c.document_count),
                         ("docs", "default", 3, 2, 0))
        self.assertEqual(dict(c.metadata), {"team": "core"})
        self.assertGreaterEqual(c.created_at, before)

        again = self.stub.CreateCollection(pb.CreateCollectionRequest(name="docs", namespace="default"),
                                           timeout=10)
        self.assertEqual((again.success, again.HasField("collection"), again.error),
                         (False, False, "Collection 'docs' already exists"))

        added = self.stub.AddDocuments(pb.AddDocumentsRequest(
            collection_name="docs", namespace="default",
            documents=[doc("a", [1, 0], "alpha", {"k": "v"}), doc("", [0, 1]), doc("", [])]), timeout=10)
        self.assertEqual(added.error, "")
        self.assertEqual(added.added_count, 3)
        self.assertEqual(added.document_ids[0], "a")
        for generated in added.document_ids[1:]:
            self.assertRegex(generated, UUID4)
        self.assertNotEqual(added.document_ids[1], added.document_ids[2])

        got = self.stub.GetCollection(pb.GetCollectionRequest(name="docs", namespace="default"), timeout=10)
        self.assertEqual(got.collection.document_count, 3)
        self.assertEqual(got.collection.created_at, c.created_at)

        d = self.stub.GetDocument(pb.GetDocumentRequest(collection_name="docs", namespace="default",
                                                        document_id="a"), timeout=10)
        self.assertEqual(d.document, doc("a", [1, 0], "alpha", {"k": "v"}))
        gone = self.stub.GetDocument(pb.GetDocumentRequest(collection_name="docs", namespace="default",
                                                           document_id="zz"), timeout=10)
        self.assertEqual((gone.HasField("document"), gone.error), (False, "Document 'zz' not found"))

        deleted = self.stub.DeleteDocument(pb.DeleteDocumentRequest(
            collection_name="docs", namespace="default", document_id="a"), timeout=10)
        self.assertEqual((deleted.success, deleted.error), (True, ""))
        twice = self.stub.DeleteDocument(pb.DeleteDocumentRequest(
            collection_name="docs", namespace="default", document_id="a"), timeout=10)
        self.assertEqual((twice.success, twice.error), (False, "Document 'a' not found"))

        # Names are found only in the namespace they were created in.
        other = self.stub.GetCollection(pb.GetCollectionRequest(name="docs", namespace=""), timeout=10)
        self.assertEqual((other.HasField("collection"), other.error), (False, "Collection 'docs' not found"))
        self.assertTrue(self.stub.CreateCollection(pb.CreateCollectionRequest(name="x", namespace=""),
                                                   timeout=10).success)
        listed = self.stub.ListCollections(pb.ListCollectionsRequest(namespace="default"), timeout=10)
        self.assertEqual([(c.name, c.document_count) for c in listed.collections], [("docs", 2)])
        everything = self.stub.ListCollections(pb.ListCollectionsRequest(namespace=""), timeout=10)
        self.assertEqual(sorted(c.name for c in everything.collections), ["docs", "x"])

        dropped = self.stub.DeleteCollection(pb.DeleteCollectionRequest(name="docs", namespace="default"),
                                             timeout=10)
        self.assertEqual((dropped.success, dropped.error), (True, ""))
        missing = self.stub.AddDocuments(pb.AddDocumentsRequest(
            collection_name="docs", namespace="default", documents=[doc("b", [1])]), timeout=10)
        self.assertEqual((missing.added_count, list(missing.document_ids), missing.error),
                         (0, [], "Collection 'docs' not found"))
        # On the wire: only field 3, the text.
        _, _, raw, _ = self.server.call_raw(CS + "DeleteCollection", b"\x0a\x04docs\x12\x07default")
        text = b"Collection 'docs' not found"
        self.assertEqual(raw, b"\x12" + bytes([len(text)]) + text)

    def test_quotas_refuse_and_usage_follows_the_documents(self):
        self.assertTrue(self.ns.CreateNamespace(namespace_pb2.CreateNamespaceRequest(
            name="default", quota=namespace_pb2.NamespaceQuota(max_vectors=3, max_collections=1)),
            timeout=10).success)

        def create(name):
            return self.stub.CreateCollection(pb.CreateCollectionRequest(name=name, namespace="default"),
                                              timeout=10)

        self.assertTrue(create("one").success)
        for name in ["two", "one"]:  # the quota is tested before the name
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as cm:
                    create(name)
                self.assertEqual((cm.exception.code(), cm.exception.details()),
                                 (grpc.StatusCode.RESOURCE_EXHAUSTED,
                                  "Namespace 'default' collection quota exceeded (1/1)"))

        def add(*ids):
            return self.stub.AddDocuments(pb.AddDocumentsRequest(
                collection_name="one", namespace="default", documents=[doc(i, [1]) for i in ids]), timeout=10)

        self.assertEqual(add("a", "b").added_count, 2)
        with self.assertRaises(grpc.RpcError) as cm:
            add("a", "c")  # a replacement still counts against the limit
        self.assertEqual((cm.exception.code(), cm.exception.details()),
                         (grpc.StatusCode.RESOURCE_EXHAUSTED,
                          "Namespace 'default' vector quota exceeded (2 + 2 > 3)"))
        self.assertEqual(add("a").added_count, 1)
        u = self.usage()
        self.assertEqual((u.vector_count, u.collection_count), (2, 1))

        self.assertTrue(self.stub.DeleteCollection(pb.DeleteCollectionRequest(name="one", namespace="default"),
                                                   timeout=10).success)
        u = self.usage()
        self.assertEqual((u.vector_count, u.collection_count), (0, 0))
        self.assertTrue(create("two").success)

    def test_concurrent_adds_stay_within_the_vector_quota(self):
        self.assertTrue(self.ns.CreateNamespace(namespace_pb2.CreateNamespaceRequest(
            name="default", quota=namespace_pb2.NamespaceQuota(max_vectors=2000)), timeout=10).success)
        callers, per_call = 40, 200
        for round_no in range(3):
            with self.subTest(round=round_no):
                self.assertTrue(self.stub.CreateCollection(
                    pb.CreateCollectionRequest(name="q", namespace="default"), timeout=10).success)
                requests = [pb.AddDocumentsRequest(collection_name="q", namespace="default", documents=[
                    doc("%d-%d-%d" % (round_no, c, i), [1.0]) for i in range(per_call)])
                    for c in range(callers)]
                barrier = threading.Barrier(callers)
                outcomes = []
                lock = threading.Lock()

                def call(req):
                    barrier.wait(timeout=30)
                    try:
                        self.stub.AddDocuments(req, timeout=30)
                        code = grpc.StatusCode.OK
                    except grpc.RpcError as e:
                        code = e.code()
                    with lock:
                        outcomes.append(code)

                threads = [threading.Thread(target=call, args=(r,)) for r in requests]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=60)
                self.assertEqual(outcomes.count(grpc.StatusCode.OK), 10)
                self.assertEqual(outcomes.count(grpc.StatusCode.RESOURCE_EXHAUSTED), 30)
                got = self.stub.GetCollection(pb.GetCollectionRequest(name="q", namespace="default"), timeout=10)
                self.assertEqual(got.collection.document_count, 2000)
                self.assertEqual(self.usage().vector_count, 2000)
                self.assertTrue(self.stub.DeleteCollection(
                    pb.DeleteCollectionRequest(name="q", namespace="default"), timeout=10).success)

    def test_search_ranks_by_cosine_and_applies_filters(self):
        self.stub.CreateCollection(pb.CreateCollectionRequest(name="docs", namespace="default"), timeout=10)
        self.stub.AddDocuments(pb.AddDocumentsRequest(collection_name="docs", namespace="default", documents=[
            doc("same", [1, 0], "s", {"a": "1"}), doc("orth", [0, 1], "", {"a": "2"}),
            doc("opp", [-1, 0], "", {"a": "1"}), doc("short", [1]),
        ]), timeout=10)

        def search(query, k, flt=None, namespace="default", name="docs"):
            return self.stub.SearchCollection(pb.SearchCollectionRequest(
                collection_name=name, namespace=namespace, query=query, k=k, filter=flt or {}), timeout=10)

        r = search([1, 0], 10)
        self.assertEqual(r.error, "")
        self.assertEqual([x.document.id for x in r.results][0], "same")
        self.assertEqual([x.document.id for x in r.results][-1], "opp")
        self.assertEqual([x.score for x in r.results], [1.0, 0.0, 0.0, -1.0])
        self.assertEqual(r.results[0].document, doc("same", [1, 0], "s", {"a": "1"}))

        cases = [
            ("k cuts", [1, 0], 2, None, ["same", None]),
            ("k zero", [1, 0], 0, None, []),
            ("filter", [1, 0], 10, {"a": "1"}, ["same", "opp"]),
            ("filter on absent key", [1, 0], 10, {"b": "1"}, []),
        ]
        for label, query, k, flt, expected in cases:
            with self.subTest(label):
                got = [x.document.id for x in search(query, k, flt).results]
                self.assertEqual(len(got), len(expected))
                for g, e in zip(got, expected):
                    if e is not None:
                        self.assertEqual(g, e)

        missing = search([1, 0], 10, name="nope")
        self.assertEqual((len(missing.results), missing.latency_us, missing.error),
                         (0, 0, "Collection 'nope' not found"))

    def test_rights_tenants_and_the_tenant_marker_with_tokens(self):
        with Server(["--auth"], env={"BRIVAK_JWT_SECRET": JWT_SECRET}, metrics=False) as srv:
            stub = pb_grpc.CollectionServiceStub(srv.channel())
            exp = int(time.time()) + 600

            def auth(claims):
                return [("authorization", "Bearer " + make_jwt(dict(claims, exp=exp)))]

            reader = auth({"sub": "reader", "tenant_id": "acme", "capabilities": ["read"]})
            editor = auth({"sub": "ed", "tenant_id": "acme", "role": "editor"})
            owner = auth({"sub": "root", "tenant_id": "elsewhere", "role": "owner"})

            refusals = [
                ("no credentials", lambda: stub.ListCollections(pb.ListCollectionsRequest(), timeout=10),
                 grpc.StatusCode.UNAUTHENTICATED, "Authentication required. Provide a Bearer token or API key."),
                ("reader creates", lambda: stub.CreateCollection(
                    pb.CreateCollectionRequest(name="c", namespace="acme"), metadata=reader, timeout=10),
                 grpc.StatusCode.PERMISSION_DENIED,
                 "Insufficient permissions. Required: ManageCollections, principal: reader"),
                ("reader adds", lambda: stub.AddDocuments(
                    pb.AddDocumentsRequest(collection_name="c", namespace="acme"), metadata=reader, timeout=10),
                 grpc.StatusCode.PERMISSION_DENIED, "Insufficient permissions. Required: Write, principal: reader"),
                ("foreign namespace", lambda: stub.SearchCollection(
                    pb.SearchCollectionRequest(collection_name="c", namespace="other"), metadata=reader,
                    timeout=10),
                 grpc.StatusCode.PERMISSION_DENIED, "Access denied to namespace 'other' for tenant 'acme'"),
            ]
            for label, fn, code, details in refusals:
                with self.subTest(label):
                    with self.assertRaises(grpc.RpcError) as cm:
                        fn()
                    self.assertEqual((cm.exception.code(), cm.exception.details()), (code, details))

            self.assertTrue(stub.CreateCollection(pb.CreateCollectionRequest(name="c", namespace="default"),
                                                  metadata=editor, timeout=10).success)
            stub.AddDocuments(pb.AddDocumentsRequest(collection_name="c", namespace="default", documents=[
                doc("acme", [1], metadata={"_tenant_id": "acme"}),
                doc("globex", [1], metadata={"_tenant_id": "globex"}),
                doc("default", [1], metadata={"_tenant_id": "default"}),
                doc("unmarked", [1]),
            ]), metadata=editor, timeout=10)

            def seen(md):
                r = stub.SearchCollection(pb.SearchCollectionRequest(
                    collection_name="c", namespace="default", query=[1], k=10), metadata=md, timeout=10)
                return sorted(x.document.id for x in r.results)

            self.assertEqual(seen(reader), ["acme", "unmarked"])
            self.assertEqual(seen(owner), ["acme", "default", "globex", "unmarked"])

            # A colon in a namespace or a name reaches no other namespace's collection.
            t = auth({"sub": "a", "tenant_id": "t", "role": "editor"})
            tu = auth({"sub": "b", "tenant_id": "t:u", "role": "editor"})
            self.assertTrue(stub.CreateCollection(pb.CreateCollectionRequest(name="u:x", namespace="t"),
                                                  metadata=t, timeout=10).success)
            stub.AddDocuments(pb.AddDocumentsRequest(collection_name="u:x", namespace="t",
                                                     documents=[doc("secret", [1])]), metadata=t, timeout=10)
            self.assertEqual(stub.GetCollection(pb.GetCollectionRequest(name="x", namespace="t:u"),
                                                metadata=tu, timeout=10).error, "Collection 'x' not found")
            self.assertEqual(stub.SearchCollection(pb.SearchCollectionRequest(
                collection_name="x", namespace="t:u", query=[1], k=10), metadata=tu, timeout=10).error,
                "Collection 'x' not found")
            self.assertFalse(stub.DeleteCollection(pb.DeleteCollectionRequest(name="x", namespace="t:u"),
                                                   metadata=tu, timeout=10).success)
            self.assertEqual(stub.GetCollection(pb.GetCollectionRequest(name="u:x", namespace="t"),
                                                metadata=t, timeout=10).collection.document_count, 1)


if __name__ == "__main__":
    unittest.main()
