"""Authentication end to end: --auth with API keys, HS256 bearer tokens, the namespace
rule on token principals, per-principal rate limits and keys from a secrets directory.
Every server listens on free loopback ports; every load loop is bounded."""

import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

from harness import Server

import namespace_pb2 as pb

NS = "/brivak.v1.NamespaceService/"
UNAUTHENTICATED = "Authentication required. Provide a Bearer token or API key."
JWT_SECRET = "jwt-test-secret"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(claims, secret=JWT_SECRET, alg="HS256"):
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
    head = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(claims).encode())
    sig = hmac.new(secret.encode(), ("%s.%s" % (head, body)).encode(), digest).digest()
    return "%s.%s.%s" % (head, body, b64url(sig))


def list_request():
    return pb.ListNamespacesRequest().SerializeToString()


def get_request(name):
    return pb.GetNamespaceRequest(name=name).SerializeToString()


class ApiKeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(["--auth", "--api-key", "K-owner-key"], metrics=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def call(self, path, body=b"", metadata=None):
        code, details, _, trailers = self.server.call_raw(path, body, metadata=metadata)
        return code, details, trailers

    def test_credentials_gate_every_brivak_call_but_not_health(self):
        cases = [
            ("no credential", NS + "ListNamespaces", None, grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED),
            ("x-api-key", NS + "ListNamespaces", [("x-api-key", "K-owner-key")], grpc.StatusCode.OK, ""),
            ("bearer key", NS + "ListNamespaces", [("authorization", "Bearer K-owner-key")], grpc.StatusCode.OK, ""),
            ("lower-case scheme", NS + "ListNamespaces", [("authorization", "bearer K-owner-key")],
             grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED),
            ("authorization wins", NS + "ListNamespaces",
             [("authorization", "Basic eA=="), ("x-api-key", "K-owner-key")],
             grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED),
            ("unknown method, no credential", "/brivak.v1.KvService/NoSuchMethod", None,
             grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED),
            ("unknown method, key", "/brivak.v1.KvService/NoSuchMethod", [("x-api-key", "K-owner-key")],
             grpc.StatusCode.UNIMPLEMENTED, ""),
            # No JWT key is configured: an unknown key fails closed on the JWT side.
            ("unknown key", NS + "ListNamespaces", [("x-api-key", "other")], grpc.StatusCode.INTERNAL,
             "Internal auth error: JWT verification key not configured"),
            ("key with a trailing space", NS + "ListNamespaces", [("x-api-key", "K-owner-key ")],
             grpc.StatusCode.INTERNAL, "Internal auth error: JWT verification key not configured"),
        ]
        for name, path, md, code, details in cases:
            with self.subTest(name):
                got_code, got_details, _ = self.call(path, list_request(), md)
                self.assertEqual(got_code, code)
                self.assertEqual(got_details or "", details)
        self.assertEqual(self.server.health_check(), (grpc.StatusCode.OK, 1))

    def test_owner_key_holds_admin(self):
        # DeleteNamespace needs Admin: the command-line key is an Owner.
        code, _, _ = self.call(NS + "DeleteNamespace", pb.DeleteNamespaceRequest(name="nope").SerializeToString(),
                               [("x-api-key", "K-owner-key")])
        self.assertEqual(code, grpc.StatusCode.OK)

    def test_log_names_the_registration_but_never_the_key(self):
        msgs = self.server.log_messages()
        reg = "INFO brivak_grpc_server: Registered API key (keyed-hash, Owner role)"
        self.assertIn(reg, msgs)
        self.assertLess(msgs.index(reg), msgs.index("INFO brivak_grpc_server: Authentication enabled"))
        self.assertNotIn("K-owner-key", self.server.stdout())


class NoAuthTest(unittest.TestCase):
    def test_without_auth_everything_passes_as_anonymous(self):
        with Server(["--api-key", "K"], metrics=False) as srv:
            for md in (None, [("authorization", "garbage")], [("x-api-key", "wrong")]):
                with self.subTest(md=md):
                    code, _, _, _ = srv.call_raw(NS + "ListNamespaces", list_request(), metadata=md)
                    self.assertEqual(code, grpc.StatusCode.OK)
            # The anonymous principal lacks Admin, so the key really was ignored.
            code, details, _, _ = srv.call_raw(NS + "DeleteNamespace", pb.DeleteNamespaceRequest(
                name="default").SerializeToString(), metadata=[("x-api-key", "K")])
            self.assertEqual(code, grpc.StatusCode.PERMISSION_DENIED)
            self.assertEqual(details, "Insufficient permissions. Required: Admin, principal: anonymous")
            self.assertIn("INFO brivak_grpc_server: Authentication disabled (use --auth to enable)",
                          srv.log_messages())

    def test_empty_api_key_is_not_registered(self):
        with Server(["--auth"], env={"BRIVAK_API_KEY": ""}, metrics=False) as srv:
            code, details, _, _ = srv.call_raw(NS + "ListNamespaces", list_request(),
                                               metadata=[("authorization", "Bearer ")])
            self.assertEqual(code, grpc.StatusCode.INTERNAL)
            self.assertEqual(details, "Internal auth error: JWT verification key not configured")
            msgs = srv.log_messages()
            self.assertNotIn("INFO brivak_grpc_server: Registered API key (keyed-hash, Owner role)", msgs)
            self.assertTrue(any(m.startswith("WARN brivak_grpc_server: Empty API key ignored") for m in msgs))


class JwtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(["--auth"], env={"BRIVAK_JWT_SECRET": JWT_SECRET}, metrics=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def call(self, token, path=NS + "ListNamespaces", body=None):
        code, details, _, _ = self.server.call_raw(path, list_request() if body is None else body,
                                                   metadata=[("authorization", "Bearer " + token)])
        return code, details or ""

    def test_token_outcomes(self):
        now = int(time.time())
        cases = [
            ("valid", make_jwt({"sub": "u", "exp": now + 600, "capabilities": ["read"]}), grpc.StatusCode.OK, ""),
            ("HS384", make_jwt({"sub": "u", "exp": now + 600}, alg="HS384"), grpc.StatusCode.INTERNAL,
             "Internal auth error: JWT verification failed: InvalidAlgorithm"),
            ("expired 61 s ago", make_jwt({"sub": "u", "exp": now - 61}), grpc.StatusCode.UNAUTHENTICATED,
             "Authentication token has expired."),
            ("expired 30 s ago", make_jwt({"sub": "u", "exp": now - 30, "role": "viewer"}), grpc.StatusCode.OK, ""),
            ("no exp", make_jwt({"sub": "u"}), grpc.StatusCode.INTERNAL,
             "Internal auth error: JWT verification failed: Missing required claim: exp"),
            ("foreign secret", make_jwt({"sub": "u", "exp": now - 1000}, secret="other"),
             grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED),
            ("not a token", "abc", grpc.StatusCode.INTERNAL,
             "Internal auth error: JWT verification failed: InvalidToken"),
        ]
        for name, token, code, details in cases:
            with self.subTest(name):
                self.assertEqual(self.call(token), (code, details))
        # "alg": "none" is never accepted.
        head = b64url(b'{"alg":"none"}')
        code, details = self.call(head + "." + b64url(json.dumps({"sub": "u", "exp": now + 600}).encode()) + ".")
        self.assertEqual(code, grpc.StatusCode.INTERNAL)
        self.assertTrue(details.startswith("Internal auth error: JWT verification failed: JSON error: "), details)

    def test_tenant_of_the_token_limits_namespaces(self):
        token = make_jwt({"sub": "t-user", "exp": int(time.time()) + 600, "tenant_id": "acme",
                          "capabilities": ["read"]})
        self.assertEqual(self.call(token, NS + "GetNamespace", get_request("other")),
                         (grpc.StatusCode.PERMISSION_DENIED, "Access denied to namespace 'other' for tenant 'acme'"))
        for allowed in ("acme", ""):
            with self.subTest(allowed):
                self.assertEqual(self.call(token, NS + "GetNamespace", get_request(allowed)),
                                 (grpc.StatusCode.OK, ""))
        # The role's capabilities are added to the listed ones; without Admin, deletion is refused.
        viewer = make_jwt({"sub": "v", "exp": int(time.time()) + 600, "role": "VIEWER"})
        self.assertEqual(self.call(viewer, NS + "DeleteNamespace",
                                   pb.DeleteNamespaceRequest(name="default").SerializeToString()),
                         (grpc.StatusCode.PERMISSION_DENIED, "Insufficient permissions. Required: Admin, principal: v"))


# One client process: waits for a common start instant, sends `count` concurrent calls
# with one key, prints the outcomes as JSON.
BURST_CLIENT = r"""
import json, sys, time, grpc
addr, path, key, count, start = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
with grpc.insecure_channel(addr) as ch:
    grpc.channel_ready_future(ch).result(timeout=10)
    method = ch.unary_unary(path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
    time.sleep(max(0.0, start - time.time()))
    futures = [method.future(b"", metadata=[("x-api-key", key)], timeout=20) for _ in range(count)]
    out = []
    for f in futures:
        out.append([f.code().value[0], f.details() or "", [list(kv) for kv in (f.trailing_metadata() or [])]])
print(json.dumps(out))
"""


class RateLimitTest(unittest.TestCase):
    def check_refusal(self, code, details, trailers):
        self.assertEqual(code, grpc.StatusCode.RESOURCE_EXHAUSTED.value[0])
        retry = dict((k, v) for k, v in trailers).get("retry-after-ms")
        self.assertIsNotNone(retry, trailers)
        self.assertRegex(retry, r"^(0|[1-9][0-9]*)$")
        self.assertEqual(details, "Rate limit exceeded. Retry after %sms." % retry)

    def burst(self, srv, processes, count):
        """Outcomes of `processes` client processes sending `count` calls each at once."""
        start = time.time() + 1.0
        procs = [subprocess.Popen([sys.executable, "-c", BURST_CLIENT, srv.address, NS + "ListNamespaces", "K",
                                   str(count), repr(start)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(processes)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
            results += json.loads(out)
        return results

    def test_concurrent_calls_with_one_key(self):
        with Server(["--auth", "--api-key", "K"], metrics=False) as srv:
            # 150 concurrent calls: the burst of 100 always passes.
            results = self.burst(srv, 1, 150)
            self.assertGreaterEqual(sum(1 for r in results if r[0] == 0), 100)
            for code, details, trailers in results:
                if code != 0:
                    self.check_refusal(code, details, trailers)
            time.sleep(0.3)  # the bucket fills up again
            # Calls arriving faster than one per millisecond: refusals carry their wait.
            results = self.burst(srv, 4, 250)
            refusals = [r for r in results if r[0] != 0]
            self.assertGreaterEqual(len(results) - len(refusals), 100)
            self.assertTrue(refusals, "1,000 calls from four processes were all admitted")
            for code, details, trailers in refusals:
                self.check_refusal(code, details, trailers)


class SecretsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brivak-secrets-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_keys_from_a_secrets_directory_are_editors(self):
        with open(os.path.join(self.dir, "api-keys"), "w") as f:
            f.write("  k1  \n\n   \n")
        with open(os.path.join(self.dir, ".ignored"), "w") as f:
            f.write("x")
        with Server(["--auth", "--secrets-path", self.dir], metrics=False) as srv:
            self.assertIn("INFO brivak_grpc::secrets: Loaded 1 secrets", srv.log_messages())
            md = [("x-api-key", "k1")]
            code, _, _, _ = srv.call_raw(NS + "ListNamespaces", list_request(), metadata=md)
            self.assertEqual(code, grpc.StatusCode.OK)
            # An Editor lacks Admin; the refusal names the principal derived from the key's hash.
            code, details, _, _ = srv.call_raw(NS + "DeleteNamespace", pb.DeleteNamespaceRequest(
                name="default").SerializeToString(), metadata=md)
            self.assertEqual(code, grpc.StatusCode.PERMISSION_DENIED)
            principal = "apikey-" + hashlib.sha256(b"k1").hexdigest()[:8]
            self.assertEqual(details, "Insufficient permissions. Required: Admin, principal: " + principal)
            self.assertNotIn("k1", "\n".join(srv.log_messages()).replace(principal, ""))

    def test_pepper_keys_the_hash_and_unreadable_dir_is_only_a_warning(self):
        with open(os.path.join(self.dir, "api-keys"), "w") as f:
            f.write("k1\n")
        with Server(["--auth", "--secrets-path", self.dir], env={"BRIVAK_API_KEY_PEPPER": "pep"},
                    metrics=False) as srv:
            code, details, _, _ = srv.call_raw(NS + "DeleteNamespace", pb.DeleteNamespaceRequest(
                name="default").SerializeToString(), metadata=[("x-api-key", "k1")])
            keyed = hmac.new(b"pep", b"k1", hashlib.sha256).hexdigest()[:8]
            self.assertEqual(details, "Insufficient permissions. Required: Admin, principal: apikey-" + keyed)
        # A path that is not a directory is passed over silently; start-up goes on.
        missing = os.path.join(self.dir, "absent")
        with Server(["--auth", "--secrets-path", missing], metrics=False) as srv:
            self.assertIn("INFO brivak_grpc::secrets: Loaded 0 secrets", srv.log_messages())


if __name__ == "__main__":
    unittest.main()
