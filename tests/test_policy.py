"""PolicyService end to end, and the key policies it registers guarding KvService."""

import unittest

import grpc

from harness import Server

import kv_pb2
import kv_pb2_grpc
import policy_pb2
import policy_pb2_grpc

POLICY = "/brivak.v1.PolicyService/"
READ, WRITE, DELETE = 0, 2, 4
ALLOW, DENY, LOG = 0, 1, 2


class PolicyCase(unittest.TestCase):
    """A fresh server per test: policy ids and the policy set are server-wide."""

    def setUp(self):
        self.srv = Server(metrics=False).start()
        self.policies = policy_pb2_grpc.PolicyServiceStub(self.srv.channel())
        self.kv = kv_pb2_grpc.KvServiceStub(self.srv.channel())

    def tearDown(self):
        self.srv.stop()

    def register(self, pattern, trigger, action, name="p", id=""):
        rule = policy_pb2.PolicyRule(id=id, name=name, pattern=pattern, trigger=trigger,
                                     default_action=action)
        resp = self.policies.RegisterPolicy(policy_pb2.RegisterPolicyRequest(policy=rule), timeout=10)
        self.assertTrue(resp.success)
        return resp.policy_id

    def evaluate(self, operation, key):
        return self.policies.Evaluate(policy_pb2.EvaluatePolicyRequest(operation=operation, key=key),
                                      timeout=10)

    def listed(self, pattern=""):
        resp = self.policies.ListPolicies(policy_pb2.ListPoliciesRequest(pattern=pattern), timeout=10)
        return {p.id: p for p in resp.policies}


class KeyPolicyGuardTest(PolicyCase):
    def test_deny_policy_refuses_kv_writes_to_matching_keys(self):
        pid = self.register("user:*", WRITE, DENY, name="no-users")
        self.assertEqual(pid, "policy_1")
        self.assertIn("policy_1", self.listed())

        with self.assertRaises(grpc.RpcError) as cm:
            self.kv.Put(kv_pb2.KvPutRequest(namespace="default", key=b"user:42", value=b"v"), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(cm.exception.details(), "Denied by policy: no-users")
        self.assertFalse(self.kv.Get(kv_pb2.KvGetRequest(namespace="default", key=b"user:42"),
                                     timeout=10).found)

        # Other keys, reads, and batches are not guarded by this policy.
        self.assertTrue(self.kv.Put(kv_pb2.KvPutRequest(namespace="default", key=b"admin:1", value=b"v"),
                                    timeout=10).success)
        batch = kv_pb2.KvBatchPutRequest(namespace="default",
                                         entries=[kv_pb2.KvPutEntry(key=b"user:42", value=b"b")])
        self.assertEqual(self.kv.BatchPut(batch, timeout=10).written_count, 1)
        self.assertEqual(self.kv.Get(kv_pb2.KvGetRequest(namespace="default", key=b"user:42"),
                                     timeout=10).value, b"b")

        # Once deleted, the policy no longer guards the key.
        deleted = self.policies.DeletePolicy(policy_pb2.DeletePolicyRequest(policy_id=pid), timeout=10)
        self.assertTrue(deleted.success)
        self.assertTrue(self.kv.Put(kv_pb2.KvPutRequest(namespace="default", key=b"user:42", value=b"v"),
                                    timeout=10).success)

    def test_read_and_delete_policies_guard_get_and_delete(self):
        self.register("secret*", READ, DENY, name="no-read")
        self.register("keep*", DELETE, DENY, name="no-delete")
        self.register("*", WRITE, LOG, name="audit")  # a log decision lets writes pass
        for key in (b"secret", b"keep"):
            self.kv.Put(kv_pb2.KvPutRequest(namespace="", key=key, value=b"v"), timeout=10)
        cases = [
            ("Get secret", lambda: self.kv.Get(kv_pb2.KvGetRequest(namespace="", key=b"secret"), timeout=10),
             "Denied by policy: no-read"),
            ("Delete keep", lambda: self.kv.Delete(kv_pb2.KvDeleteRequest(namespace="", key=b"keep"),
                                                   timeout=10),
             "Denied by policy: no-delete"),
        ]
        for label, fn, text in cases:
            with self.subTest(label):
                with self.assertRaises(grpc.RpcError) as cm:
                    fn()
                self.assertEqual(cm.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
                self.assertEqual(cm.exception.details(), text)
        self.assertTrue(self.kv.Get(kv_pb2.KvGetRequest(namespace="", key=b"keep"), timeout=10).found)
        self.assertTrue(self.kv.Delete(kv_pb2.KvDeleteRequest(namespace="", key=b"secret"),
                                       timeout=10).success)
        batch = self.kv.BatchGet(kv_pb2.KvBatchGetRequest(namespace="", keys=[b"keep"]), timeout=10)
        self.assertTrue(batch.entries[0].found)

    def test_nested_repetition_pattern_over_a_large_key_is_answered(self):
        self.register("(a*)*b", WRITE, DENY, name="nested")
        self.register("(a|aa)*c", WRITE, DENY, name="alternation")
        key = b"a" * (100 * 1024)
        resp = self.evaluate("write", key)
        self.assertEqual((resp.decision, resp.reason, list(resp.matched_policy_ids)), (ALLOW, "", []))
        self.assertTrue(self.kv.Put(kv_pb2.KvPutRequest(namespace="", key=key, value=b"v"),
                                    timeout=10).success)
        with self.assertRaises(grpc.RpcError) as cm:
            self.kv.Put(kv_pb2.KvPutRequest(namespace="", key=key + b"b", value=b"v"), timeout=10)
        self.assertEqual(cm.exception.details(), "Denied by policy: nested")


class PolicyServiceTest(PolicyCase):
    def test_register_assigns_ids_and_reports_a_missing_rule(self):
        raw = self.srv.call_raw(POLICY + "RegisterPolicy", b"")
        self.assertEqual((raw[0], raw[2]), (grpc.StatusCode.OK, b"\x1a\x12Policy is required"))
        # Present but empty: stored as policy_1 with every field at its default.
        self.assertEqual(self.srv.call_raw(POLICY + "RegisterPolicy", b"\x0a\x00")[2],
                         b"\x08\x01\x12\x08policy_1")
        self.assertEqual(self.register("x", READ, ALLOW, id="mine"), "mine")
        self.assertEqual(self.register("x", READ, ALLOW), "policy_2")
        self.assertEqual(set(self.listed()), {"policy_1", "mine", "policy_2"})

    def test_evaluate_ranks_deny_over_log_and_lists_every_applying_policy(self):
        deny = self.register("user:*", READ, DENY, name="no-users")
        log = self.register("user:4?", READ, LOG, name="watch")
        allow = self.register("*", READ, 7, name="odd-action")
        resp = self.evaluate("read", b"user:42")
        self.assertEqual(resp.decision, DENY)
        self.assertEqual(resp.reason, "Denied by policy: no-users")
        self.assertEqual(set(resp.matched_policy_ids), {deny, log, allow})
        self.assertEqual(resp.value, b"")
        for op in ("READ", "write", "scan"):
            with self.subTest(op=op):
                self.assertEqual(self.evaluate(op, b"user:42"), policy_pb2.EvaluatePolicyResponse())
        # An invalid UTF-8 byte is one character for "?".
        self.assertEqual(self.evaluate("read", b"user:4\xff").decision, DENY)
        self.assertEqual(self.evaluate("read", b"user:4\xff").reason, "Denied by policy: no-users")

    def test_list_filters_by_glob_text_and_returns_whole_rules(self):
        rule = policy_pb2.PolicyRule(id="lower", name="n", pattern="user:k", trigger=-1,
                                     default_action=DENY, expression="e", metadata={"a": "b"})
        self.policies.RegisterPolicy(policy_pb2.RegisterPolicyRequest(policy=rule), timeout=10)
        self.register("USER:k", READ, ALLOW, id="upper")
        self.assertEqual(list(self.listed("user").values()), [rule])
        self.assertEqual(set(self.listed()), {"lower", "upper"})
        # A trigger of -1 travels as a ten-byte varint.
        body = self.srv.call_raw(POLICY + "ListPolicies",
                                 policy_pb2.ListPoliciesRequest(pattern="user").SerializeToString())[2]
        self.assertIn(b"\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", body)

    def test_delete_of_an_unknown_id_answers_not_found(self):
        resp = self.policies.DeletePolicy(policy_pb2.DeletePolicyRequest(policy_id="x"), timeout=10)
        self.assertEqual((resp.success, resp.error), (False, "Policy 'x' not found"))

    def test_repeated_rule_fields_merge_and_bad_wire_types_fail_decoding(self):
        first = policy_pb2.PolicyRule(name="a", metadata={"x": "1"}).SerializeToString()
        second = policy_pb2.PolicyRule(pattern="k*").SerializeToString()
        body = b"\x0a" + bytes([len(first)]) + first + b"\x0a" + bytes([len(second)]) + second
        self.assertEqual(self.srv.call_raw(POLICY + "RegisterPolicy", body)[0], grpc.StatusCode.OK)
        stored = self.listed()["policy_1"]
        self.assertEqual((stored.name, stored.pattern, dict(stored.metadata)), ("a", "k*", {"x": "1"}))

        bad_rule = b"\x22\x01\x00"  # trigger (field 4) sent length-delimited
        code, details, _, _ = self.srv.call_raw(POLICY + "RegisterPolicy",
                                                b"\x0a" + bytes([len(bad_rule)]) + bad_rule)
        self.assertEqual(code, grpc.StatusCode.INTERNAL)
        self.assertTrue(details.startswith(
            "failed to decode Protobuf message: PolicyRule.trigger: RegisterPolicyRequest.policy: "),
            details)


if __name__ == "__main__":
    unittest.main()
