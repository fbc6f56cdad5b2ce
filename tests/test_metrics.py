"""The Prometheus metrics endpoint of brivak-grpc-server."""

import os
import re
import socket
import time
import unittest

import grpc

from harness import SERVING, Server, ipv6_loopback_available, port_is_listening

NOT_FOUND_BODY = b"404 Not Found\n\nAvailable endpoints:\n  GET /metrics\n  GET /health\n"
PLAIN = "text/plain; charset=UTF-8"


def wait_listening(srv, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_is_listening(srv.metrics_port, srv.host.strip("[]")):
            return True
        time.sleep(0.05)
    return False


def uptime(body):
    m = re.search(rb"^brivak_uptime_seconds (\S+)$", body, re.M)
    return float(m.group(1))


class MetricsEndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        assert wait_listening(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_metrics_families(self):
        status, headers, body = self.srv.http("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertIn(b"# HELP brivak_build_info Build information\n"
                      b"# TYPE brivak_build_info gauge\n"
                      b'brivak_build_info{toolchain="stable",version="2.0.12"} 1\n', body)
        self.assertIn(b"# HELP brivak_uptime_seconds Server uptime in seconds\n"
                      b"# TYPE brivak_uptime_seconds gauge\n", body)
        # Families are sorted by name.
        self.assertLess(body.index(b"brivak_build_info"), body.index(b"brivak_uptime_seconds"))

    def test_uptime_counts_from_server_start_and_grows(self):
        _, _, first = self.srv.http("GET", "/metrics")
        time.sleep(1.1)
        _, _, second = self.srv.http("GET", "/metrics")
        self.assertGreater(uptime(first), 0.0)
        self.assertGreaterEqual(uptime(second) - uptime(first), 1.0)
        self.assertLess(uptime(second) - uptime(first), 30.0)

    def test_endpoint_threads_are_named(self):
        task_dir = "/proc/%d/task" % self.srv.proc.pid
        names = set()
        for tid in os.listdir(task_dir):
            with open(os.path.join(task_dir, tid, "comm")) as f:
                names.add(f.read().strip())
        # The kernel keeps 15 bytes of "brivak-metrics-http".
        self.assertIn("brivak-metrics-", names)

    def test_health(self):
        status, headers, body = self.srv.http("GET", "/health")
        self.assertEqual((status, headers["content-type"], body), (200, PLAIN, b"OK\n"))

    def test_everything_else_is_the_fixed_404(self):
        cases = [("GET", "/"), ("GET", "/metrics?x=1"), ("GET", "/metrics/"), ("GET", "/health?"),
                 ("GET", "/Metrics"), ("POST", "/health"), ("POST", "/metrics"), ("PUT", "/metrics"),
                 ("DELETE", "/health"), ("OPTIONS", "/metrics"), ("PATCH", "/x")]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                status, headers, body = self.srv.http(method, target, body=b"payload" if method != "GET" else None)
                self.assertEqual((status, headers["content-type"], body), (404, PLAIN, NOT_FOUND_BODY))
        status, headers, body = self.srv.http("HEAD", "/metrics")
        self.assertEqual((status, headers.get("content-length"), body), (404, "65", b""))

    def test_kept_alive_connection_stays_in_step_after_a_body(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.srv.metrics_port, timeout=5)
        try:
            for method, body, want in (("POST", b"hello", 404), ("GET", None, 200), ("PUT", b"x" * 1000, 404),
                                       ("GET", None, 200)):
                conn.request(method, "/health", body=body)
                resp = conn.getresponse()
                data = resp.read()
                self.assertEqual(resp.status, want)
                self.assertEqual(data, b"OK\n" if want == 200 else NOT_FOUND_BODY)
        finally:
            conn.close()


class MetricsListenerTest(unittest.TestCase):
    def test_busy_metrics_port_is_logged_and_the_server_runs_on(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        try:
            srv = Server()
            srv.metrics_port = blocker.getsockname()[1]
            with srv.start():
                self.assertTrue(srv.wait_for_output("Failed to start metrics HTTP server on 127.0.0.1:%d: "
                                                    "Address already in use (os error 98)" % srv.metrics_port))
                self.assertIn("ERROR brivak_grpc::metrics_server:", srv.stdout())
                self.assertEqual(srv.health_check(""), (grpc.StatusCode.OK, SERVING))
                self.assertEqual(srv.stderr(), "")
        finally:
            blocker.close()

    def test_listening_line_and_loopback_only(self):
        with Server() as srv:
            self.assertTrue(srv.wait_for_output(
                "INFO brivak_grpc::metrics_server: Prometheus metrics server listening on "
                "http://127.0.0.1:%d/metrics" % srv.metrics_port))

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_bracketed_ipv6_host(self):
        with Server(host="[::1]") as srv:
            self.assertTrue(wait_listening(srv))
            self.assertEqual(srv.http("GET", "/health")[2], b"OK\n")
            self.assertFalse(port_is_listening(srv.metrics_port, "127.0.0.1"))
            self.assertIn("http://[::1]:%d/metrics" % srv.metrics_port, srv.stdout())

    def test_port_zero_disables_the_endpoint(self):
        with Server(metrics=False) as srv:
            self.assertIn("Prometheus metrics endpoint disabled", srv.stdout())
            self.assertNotIn("metrics_server", srv.stdout())


if __name__ == "__main__":
    unittest.main()
