"""TLS and mutual TLS on the gRPC listener. Keys and certificates are made at test time
with the openssl command line tool in a temporary directory; none is kept in the tree."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import grpc

from harness import (HEALTH_CHECK, SERVING, Server, decode_health_status, port_is_listening,
                     run_to_exit)

ENOENT = "No such file or directory (os error 2)"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, cwd=d)


def make_leaf(d, name, ca, server):
    """A key (PKCS#8 "PRIVATE KEY") and a certificate signed by `ca`."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", "/CN=" + ("localhost" if server else name), cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n" if server else "extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", "-extfile", ext, cwd=d)


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brivak-tls-")
        make_ca(cls.dir, "ca")
        make_ca(cls.dir, "rogue-ca")
        make_leaf(cls.dir, "server", "ca", server=True)
        make_leaf(cls.dir, "client", "ca", server=False)
        make_leaf(cls.dir, "rogue-client", "rogue-ca", server=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def secure_health(self, srv, client=None, timeout=5.0):
        """(code, serving status) of a health check over TLS, as `client` ("client",
        "rogue-client") or without a client certificate."""
        creds = grpc.ssl_channel_credentials(
            root_certificates=self.read("ca.pem"),
            private_key=self.read(client + ".key") if client else None,
            certificate_chain=self.read(client + ".pem") if client else None)
        with grpc.secure_channel(srv.address, creds,
                                 options=(("grpc.ssl_target_name_override", "localhost"),)) as ch:
            method = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
            try:
                return grpc.StatusCode.OK, decode_health_status(method(b"", timeout=timeout))
            except grpc.RpcError as e:
                return e.code(), None

    def start_tls(self, args):
        srv = Server(args, metrics=False)
        srv.start(wait=False)
        deadline = time.monotonic() + 30
        while not port_is_listening(srv.port):
            if srv.proc.poll() is not None or time.monotonic() > deadline:
                srv.stop()
                self.fail("TLS server did not listen\n" + srv.stdout() + srv.stderr())
            time.sleep(0.05)
        return srv

    def test_tls_without_client_certificates(self):
        srv = self.start_tls(["--tls-cert", self.path("server.pem"), "--tls-key", self.path("server.key")])
        try:
            self.assertEqual(self.secure_health(srv), (grpc.StatusCode.OK, SERVING))
            msgs = srv.log_messages()
            self.assertIn("INFO brivak_grpc::security: TLS server certificate loaded from " + self.path("server.pem"),
                          msgs)
            self.assertIn("INFO brivak_grpc_server: TLS enabled (no mTLS)", msgs)
            self.assertNotIn("INFO brivak_grpc_server: TLS disabled (use --tls-cert and --tls-key to enable)", msgs)
            # Plain text is not served on a TLS port.
            code, _ = srv.health_check(timeout=3)
            self.assertNotEqual(code, grpc.StatusCode.OK)
        finally:
            srv.stop()

    def test_mutual_tls_requires_a_certificate_of_the_ca(self):
        srv = self.start_tls(["--tls-cert", self.path("server.pem"), "--tls-key", self.path("server.key"),
                              "--tls-ca", self.path("ca.pem")])
        try:
            self.assertEqual(self.secure_health(srv, "client"), (grpc.StatusCode.OK, SERVING))
            self.assertEqual(self.secure_health(srv, None, timeout=3)[0], grpc.StatusCode.UNAVAILABLE)
            self.assertEqual(self.secure_health(srv, "rogue-client", timeout=3)[0], grpc.StatusCode.UNAVAILABLE)
            msgs = srv.log_messages()
            for line in ("INFO brivak_grpc::security: mTLS CA certificate loaded from " + self.path("ca.pem"),
                         "INFO brivak_grpc::security: mTLS client certificate verification enabled",
                         "INFO brivak_grpc_server: TLS + mTLS enabled"):
                self.assertIn(line, msgs)
        finally:
            srv.stop()

    def base_args(self):
        return ["--host", "127.0.0.1", "--port", "0", "--metrics-port", "0", "--ws-port", "0", "--pg-port", "0"]

    def test_files_that_cannot_be_loaded_end_start_up(self):
        missing = self.path("missing.key")
        rsa = self.path("rsa.key")
        if not os.path.exists(rsa):
            openssl("genrsa", "-traditional", "-out", rsa, "2048", cwd=self.dir)
        not_utf8 = self.path("binary.pem")
        with open(not_utf8, "wb") as f:
            f.write(b"-----BEGIN CERTIFICATE-----\n\xff\xfe\n")
        cases = [
            ("missing key", self.path("server.pem"), missing, None,
             "Certificate read error: %s: %s" % (missing, ENOENT), 'CertReadError("%s: %s")' % (missing, ENOENT)),
            ("missing certificate", missing, self.path("server.key"), None,
             "Certificate read error: %s: %s" % (missing, ENOENT), 'CertReadError("%s: %s")' % (missing, ENOENT)),
            ("PKCS#1 key", self.path("server.pem"), rsa, None,
             "Invalid PEM: Expected PEM block with '-----BEGIN PRIVATE KEY', not found",
             "InvalidPem(\"Expected PEM block with '-----BEGIN PRIVATE KEY', not found\")"),
            ("certificate as key", self.path("server.pem"), self.path("server.pem"), None,
             "Invalid PEM: Expected PEM block with '-----BEGIN PRIVATE KEY', not found",
             "InvalidPem(\"Expected PEM block with '-----BEGIN PRIVATE KEY', not found\")"),
            ("CA not UTF-8", self.path("server.pem"), self.path("server.key"), not_utf8,
             "Invalid PEM: Not valid UTF-8", 'InvalidPem("Not valid UTF-8")'),
        ]
        for name, cert, key, ca, display, debug in cases:
            with self.subTest(name):
                args = self.base_args() + ["--tls-cert", cert, "--tls-key", key] + (["--tls-ca", ca] if ca else [])
                code, out, err = run_to_exit(args)
                self.assertEqual(code, 1, out)
                self.assertIn("ERROR brivak_grpc_server: Failed to load TLS certificates: " + display, out)
                self.assertEqual(err, "Error: " + debug + "\n")
                if ca is None:
                    self.assertNotIn("TLS server certificate loaded", out)

    def test_damaged_certificate_body_fails_when_the_acceptor_is_built(self):
        pem = self.read("server.pem").decode()
        lines = pem.split("\n")
        # A flipped bit near the start of the body breaks the DER structure's lengths.
        lines[1] = lines[1][:10] + chr(ord(lines[1][10]) ^ 1) + lines[1][11:]
        damaged = self.path("damaged.pem")
        with open(damaged, "w") as f:
            f.write("\n".join(lines))
        code, out, err = run_to_exit(self.base_args() + ["--tls-cert", damaged, "--tls-key", self.path("server.key")])
        self.assertEqual(code, 1, out)
        self.assertIn("TLS enabled (no mTLS)", out)
        self.assertNotIn("Failed to load TLS certificates", out)
        self.assertTrue(err.startswith("Error: transport error: failed to build the TLS acceptor: "), err)


if __name__ == "__main__":
    unittest.main()
