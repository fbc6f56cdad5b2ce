"""CheckpointService end to end: manifests, export forms, import, restore and listing."""

import base64
import json
import unittest

from harness import Server

import checkpoint_pb2 as cp
import checkpoint_pb2_grpc


class CheckpointCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = checkpoint_pb2_grpc.CheckpointServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def export(self, cid, fmt):
        r = self.stub.ExportCheckpoint(cp.ExportCheckpointRequest(checkpoint_id=cid, format=fmt),
                                       timeout=10)
        self.assertEqual(r.error, "")
        return r.data

    def test_create_export_import(self):
        made = self.stub.CreateCheckpoint(cp.CreateCheckpointRequest(
            name="before-refactor", namespace="ns1", include_patterns=["a*", "b"],
            metadata={"who": "agent"}), timeout=10)
        self.assertTrue(made.success)
        c = made.checkpoint
        manifest = self.export(c.id, 0)
        self.assertEqual(manifest, ('{"patterns":["a*","b"],"namespace":"ns1","created_at":%d}'
                                    % c.created_at).encode())
        self.assertEqual(c.size_bytes, len(manifest))
        self.assertEqual(dict(c.metadata), {"who": "agent"})

        envelope = self.export(c.id, 1)
        self.assertEqual(json.loads(envelope),
                         {"checkpoint": {"id": c.id, "name": "before-refactor",
                                         "namespace": "ns1"},
                          "data": base64.b64encode(manifest).decode()})

        imported = self.stub.ImportCheckpoint(cp.ImportCheckpointRequest(
            data=envelope, name="copy", namespace="ns2"), timeout=10).checkpoint
        self.assertNotEqual(imported.id, c.id)
        self.assertEqual((imported.size_bytes, dict(imported.metadata)), (len(envelope), {}))
        self.assertEqual(self.export(imported.id, 0), envelope)

    def test_restore_delete_and_not_found(self):
        c = self.stub.CreateCheckpoint(cp.CreateCheckpointRequest(name="r", namespace="rns"),
                                       timeout=10).checkpoint
        path = "/brivak.v1.CheckpointService/RestoreCheckpoint"
        _, _, answer, _ = self.srv.call_raw(path, cp.RestoreCheckpointRequest(
            checkpoint_id=c.id).SerializeToString())
        # Nothing is restored: success alone, restored_count 0.
        self.assertEqual(answer, b"\x08\x01")
        _, _, r, _ = self.srv.call_raw(path, cp.RestoreCheckpointRequest(
            checkpoint_id="x").SerializeToString())
        self.assertEqual(cp.RestoreCheckpointResponse.FromString(r).error,
                         "Checkpoint 'x' not found")
        d = self.stub.DeleteCheckpoint(cp.DeleteCheckpointRequest(checkpoint_id=c.id), timeout=10)
        self.assertTrue(d.success)
        text = "Checkpoint '%s' not found" % c.id
        d = self.stub.DeleteCheckpoint(cp.DeleteCheckpointRequest(checkpoint_id=c.id), timeout=10)
        self.assertEqual((d.success, d.error), (False, text))
        r = self.stub.RestoreCheckpoint(cp.RestoreCheckpointRequest(checkpoint_id=c.id),
                                        timeout=10)
        self.assertEqual((r.success, r.restored_count, r.error), (False, 0, text))
        e = self.stub.ExportCheckpoint(cp.ExportCheckpointRequest(checkpoint_id=c.id, format=1),
                                       timeout=10)
        self.assertEqual((e.data, e.error), (b"", text))

    def test_list_by_exact_namespace(self):
        for name, ns in (("1", "lx"), ("2", "LX"), ("3", "lx2"), ("4", "lx")):
            self.stub.CreateCheckpoint(cp.CreateCheckpointRequest(name=name, namespace=ns),
                                       timeout=10)
        listed = self.stub.ListCheckpoints(cp.ListCheckpointsRequest(namespace="lx"), timeout=10)
        self.assertEqual(sorted(c.name for c in listed.checkpoints), ["1", "4"])
        everything = self.stub.ListCheckpoints(cp.ListCheckpointsRequest(), timeout=10)
        self.assertTrue({"1", "2", "3", "4"} <= {c.name for c in everything.checkpoints})


if __name__ == "__main__":
    unittest.main()
