"""TLS handshakes on the gRPC port run apart from the relay of connections already served:
a storm of new TLS clients, half of which vanish mid-handshake, leaves calls answering and
every handshake served. The server's key is RSA-4096 (a handshake costs it several
milliseconds of CPU); the certificate is made at test time in a temporary directory."""

import select
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import grpc

from harness import HEALTH_CHECK, SERVING, Server, decode_health_status, port_is_listening

# New TLS clients in the storm; each sends one ClientHello the server answers with a signature.
STORM_CLIENTS = 96


class HandshakeStormTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brivak-front-tls-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:4096", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", "server.key", "-out", "server.pem"],
                       cwd=cls.dir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(cls.dir + "/server.pem", "rb") as f:
            cls.cert = f.read()
        cls.srv = Server(["--tls-cert", cls.dir + "/server.pem", "--tls-key", cls.dir + "/server.key"],
                         metrics=False)
        cls.srv.start(wait=False)
        deadline = time.monotonic() + 30
        while not port_is_listening(cls.srv.port):
            if cls.srv.proc.poll() is not None or time.monotonic() > deadline:
                cls.srv.stop()
                shutil.rmtree(cls.dir, ignore_errors=True)
                raise RuntimeError("TLS server did not listen\n" + cls.srv.stdout() + cls.srv.stderr())
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def channel(self):
        creds = grpc.ssl_channel_credentials(root_certificates=self.cert)
        return grpc.secure_channel(self.srv.address, creds, options=(("grpc.ssl_target_name_override", "localhost"),
                                                                     ("grpc.use_local_subchannel_pool", 1)))

    def send_client_hellos(self, count):
        """Opens `count` connections and sends each a ClientHello; every other one is then
        reset at once, before the server can answer. Returns the sockets still open."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        kept = []
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
            outgoing = ssl.MemoryBIO()
            tls = ctx.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            sock.sendall(outgoing.read())
            if i % 2:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            else:
                kept.append(sock)
        return kept

    def test_calls_go_on_through_a_storm_of_handshakes(self):
        with self.channel() as ch:
            check = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b, response_deserializer=lambda b: b)
            self.assertEqual(decode_health_status(check(b"", timeout=10)), SERVING)
            storm = self.send_client_hellos(STORM_CLIENTS)
            try:
                # The connection already served answers while the handshakes are pending.
                for _ in range(20):
                    self.assertEqual(decode_health_status(check(b"", timeout=30)), SERVING)
                # Every client still waiting gets the server's answer to its ClientHello: a
                # TLS handshake record, not a close (which select also reports as readable).
                deadline = time.monotonic() + 60
                waiting = list(storm)
                while waiting and time.monotonic() < deadline:
                    ready, _, _ = select.select(waiting, [], [], 1)
                    for sock in ready:
                        self.assertEqual(sock.recv(5)[:1], b"\x16")
                    waiting = [s for s in waiting if s not in ready]
                self.assertEqual(waiting, [])
            finally:
                for sock in storm:
                    sock.close()
            self.assertEqual(decode_health_status(check(b"", timeout=10)), SERVING)
        # A new client after the storm connects and is served.
        with self.channel() as ch:
            check = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b, response_deserializer=lambda b: b)
            self.assertEqual(decode_health_status(check(b"", timeout=10)), SERVING)
        self.assertIsNone(self.srv.proc.poll())


if __name__ == "__main__":
    unittest.main()
