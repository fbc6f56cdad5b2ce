"""Start-up of brivak-grpc-server: command line, logging, banner, addresses, health."""

import re
import socket
import unittest

import grpc

from harness import (SERVING, Server, free_port, free_ports, ipv6_loopback_available,
                     port_is_listening, run_to_exit)

ESC = "\x1b"


def expected_banner(server_addr, host, metrics_port, ws_port, pg_port, auth):
    bar = "\u2550" * 62
    lines = [
        "\u2554" + bar + "\u2557",
        "\u2551            Brivak gRPC Server (Thick Server)" + " " * 17 + "\u2551",
        "\u2560" + bar + "\u2563",
        "\u2551  Server:     %s" % server_addr + " " * 35,
        "\u2551  Version:    2.0.12" + " " * 44,
        "\u2551  Auth:       %s" % ("ENABLED" if auth else "disabled") + " " * 44,
        "\u2551" + " " * 62 + "\u2551",
        "\u2551  Services:" + " " * 51 + "\u2551",
    ]
    for name, what in [("VectorIndexService", "Vector index operations"),
                       ("GraphService", "Graph overlay"),
                       ("PolicyService", "Policy evaluation"),
                       ("ContextService", "LLM context assembly"),
                       ("CollectionService", "Collection management"),
                       ("NamespaceService", "Multi-tenant namespaces"),
                       ("SemanticCacheService", "Semantic caching"),
                       ("TraceService", "Distributed tracing"),
                       ("CheckpointService", "State snapshots"),
                       ("McpService", "MCP tool routing"),
                       ("KvService", "Key-value operations"),
                       ("SubscriptionService", "Real-time change notifications")]:
        text = "\u2551    - %-22s%s" % (name, what)
        lines.append(text + " " * (63 - len(text)) + "\u2551")
    lines += [
        "\u2551" + " " * 62 + "\u2551",
        "\u2551  Metrics:  http://%s:%d/metrics" % (host, metrics_port) + " " * 24 + "\u2551",
        "\u2551  WebSocket: ws://%s:%d/" % (host, ws_port) + " " * 37 + "\u2551",
        "\u2551  PG Wire:   postgresql://%s:%d/brivak" % (host, pg_port) + " " * 24 + "\u2551",
        "\u255a" + bar + "\u255d",
    ]
    return "\n" + "\n".join(lines) + "\n\n"


class CommandLineTest(unittest.TestCase):
    def test_version_and_help(self):
        for flag in ("--version", "-V"):
            code, out, err = run_to_exit([flag])
            self.assertEqual((code, out, err), (0, "brivak-grpc-server 2.0.12\n", ""))
        code, out, err = run_to_exit(["--help"], env={"BRIVAK_API_KEY": "hidden-value-123"})
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Brivak gRPC server - Thick Server / Thin Client architecture"))
        self.assertIn("BRIVAK_API_KEY", out)
        self.assertNotIn("hidden-value-123", out)
        self.assertEqual(err, "")

    def test_usage_errors_exit_2_with_nothing_on_stdout(self):
        for args in (["--port", "65536"], ["--port", "-1"], ["--metrics-port", "word"],
                     ["--ws-port", "99999"], ["--pg-port", ""], ["--debug", "true"], ["--bogus"]):
            with self.subTest(args=args):
                code, out, err = run_to_exit(args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("brivak-grpc-server", err)


class AddressTest(unittest.TestCase):
    def test_host_names_and_bare_ipv6_fail_before_any_listener(self):
        for host in ("localhost", "::1"):
            with self.subTest(host=host):
                grpc_port, metrics_port = free_ports(2)
                code, out, err = run_to_exit(["--host", host, "--port", str(grpc_port),
                                              "--metrics-port", str(metrics_port)])
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("Error: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertNotIn("Prometheus", out)
                self.assertNotIn("Starting Brivak", out)
                self.assertFalse(port_is_listening(metrics_port))

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_bracketed_ipv6_serves_on_the_ipv6_loopback(self):
        with Server(host="[::1]") as srv:
            self.assertEqual(srv.health_check(""), (grpc.StatusCode.OK, SERVING))
            self.assertIn("Starting Brivak gRPC server on [::1]:%d" % srv.port, srv.stdout())
            self.assertFalse(port_is_listening(srv.port, "127.0.0.1"))

    def test_busy_grpc_port_ends_with_error_after_the_banner(self):
        with Server(metrics=False) as first:
            second = Server(metrics=False)
            second.port = first.port
            second.start(wait=False)
            try:
                self.assertEqual(second.wait_exit(30), 1)
            finally:
                second.stop()
            err = second.stderr()
            self.assertTrue(err.startswith("Error: "), err)
            self.assertTrue(err.endswith("\n"))
            self.assertEqual(err.count("\n"), 1, err)
            self.assertIn("Address already in use", err)
            self.assertIn("Brivak gRPC Server (Thick Server)", second.stdout())
            # The first server is unaffected.
            self.assertEqual(first.health_check(""), (grpc.StatusCode.OK, SERVING))


class LoggingTest(unittest.TestCase):
    def test_no_color_banner_bytes_and_startup_lines_in_order(self):
        with Server(metrics=False, env={"NO_COLOR": "1"}) as srv:
            out = srv.stdout()
        self.assertNotIn(ESC, out)
        banner = expected_banner("127.0.0.1:%d" % srv.port, "127.0.0.1", 0, 0, 0, False)
        self.assertIn(banner, out)
        msgs = srv.log_messages()
        want = [
            "INFO brivak_grpc_server: Prometheus metrics endpoint disabled",
            "INFO brivak_grpc_server: WebSocket gateway disabled",
            "INFO brivak_grpc_server: PG wire protocol disabled",
            "INFO brivak_grpc_server: Authentication disabled (use --auth to enable)",
            "INFO brivak_grpc_server: Starting Brivak gRPC server on 127.0.0.1:%d" % srv.port,
            "INFO brivak_grpc_server: Server version: 2.0.12",
            "INFO brivak_grpc_server: TLS disabled (use --tls-cert and --tls-key to enable)",
        ]
        self.assertEqual([m for m in msgs if m.startswith("INFO brivak_grpc_server")], want)
        # The banner sits between the version line and the TLS line.
        self.assertLess(out.index("Server version: 2.0.12"), out.index(banner))
        self.assertLess(out.index(banner), out.index("TLS disabled"))
        self.assertEqual(srv.stderr(), "")

    def test_line_layout(self):
        with Server(metrics=False) as srv:
            line = next(l for l in srv.stdout().splitlines() if "Server version" in l)
        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO brivak_grpc_server: "
                               r"Server version: 2\.0\.12$")

    def test_colours_unless_no_color_is_non_empty(self):
        for no_color, coloured in (("", True), (None, True), ("1", False), ("false", False), (b"\xff", True)):
            with self.subTest(no_color=no_color), Server(metrics=False, env={"NO_COLOR": no_color}) as srv:
                self.assertEqual(ESC in srv.stdout(), coloured)
                # The banner itself never carries escapes.
                self.assertIn(expected_banner("127.0.0.1:%d" % srv.port, "127.0.0.1", 0, 0, 0, False),
                              srv.stdout())

    def test_level_filter(self):
        cases = [
            ({}, [], True),
            ({"BRIVAK_LOG": "warn"}, ["--debug"], False),
            ({"BRIVAK_LOG": "not a directive!"}, [], True),
            ({"BRIVAK_LOG": "brivak_grpc_server=error"}, [], False),
        ]
        for env, args, info_shown in cases:
            with self.subTest(env=env, args=args), Server(args, metrics=False, env=env) as srv:
                self.assertEqual("Server version: 2.0.12" in srv.stdout(), info_shown)
                self.assertIn("Brivak gRPC Server (Thick Server)", srv.stdout())

    def test_auth_and_tls_lines(self):
        cases = [
            (["--auth"], "Authentication enabled", "ENABLED"),
            (["--api-key", "k"], "Authentication disabled (use --auth to enable)", "disabled"),
            (["--tls-cert", "/nonexistent/cert.pem"], "Authentication disabled (use --auth to enable)", "disabled"),
        ]
        for args, auth_line, auth_word in cases:
            with self.subTest(args=args), Server(args, metrics=False) as srv:
                out = srv.stdout()
                self.assertIn(auth_line, out)
                self.assertIn("\u2551  Auth:       %s" % auth_word + " " * 44 + "\n", out)
                self.assertIn("TLS disabled (use --tls-cert and --tls-key to enable)", out)
                self.assertNotIn("Registered API key", out)

    def test_embedder_choice_logs_one_line(self):
        info = "INFO brivak_query::embedding_provider: memory embedder: mock (384-d) [BRIVAK_EMBEDDER=%s]"
        warn = ("WARN brivak_query::embedding_provider: BRIVAK_EMBEDDER=fastembed:m1 but this binary was "
                "built without the `fastembed` feature; using mock embedder")
        cases = [
            (None, info % '""'),
            ("", info % '""'),
            ("  fastembed:m1  ", warn),
            ("FASTEMBED:m1", info % '"FASTEMBED:m1"'),
            (" \tmodel-x\n", info % '"model-x"'),
        ]
        for value, line in cases:
            with self.subTest(value=value), Server(metrics=False, env={"BRIVAK_EMBEDDER": value}) as srv:
                msgs = [m for m in srv.log_messages() if "brivak_query::embedding_provider" in m]
                self.assertEqual(msgs, [line])


class ProcessTest(unittest.TestCase):
    def test_closed_stdout_does_not_end_the_process(self):
        # Every log line fails with EPIPE; the broken-pipe signal must not kill the server.
        # Without the metrics endpoint: its HTTP library would ignore the signal itself.
        with Server(stdout_closed=True, metrics=False) as srv:
            self.assertEqual(srv.health_check(""), (grpc.StatusCode.OK, SERVING))
            self.assertIsNone(srv.proc.poll())
            self.assertEqual(srv.stderr(), "")

    def test_failed_start_after_the_metrics_endpoint_stops_it(self):
        srv = Server(["--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"])
        srv.start(wait=False)
        try:
            self.assertEqual(srv.wait_exit(30), 1)
        finally:
            srv.stop()
        self.assertTrue(srv.stderr().startswith("Error: "), srv.stderr())
        out = srv.stdout()
        self.assertIn("Brivak gRPC Server (Thick Server)", out)
        # The endpoint may not have bound yet when start-up fails; once it listened, it
        # says it shut down before the process exits.
        if "Prometheus metrics server listening" in out:
            self.assertIn("INFO brivak_grpc::metrics_server: Metrics HTTP server shut down", out)


class HealthTest(unittest.TestCase):
    def test_overall_status_serving_and_unknown_names_not_found(self):
        for args in ([], ["--auth"]):
            with self.subTest(args=args), Server(args) as srv:
                self.assertEqual(srv.health_check(""), (grpc.StatusCode.OK, SERVING))
                code, _ = srv.health_check("brivak.v1.KvService")
                self.assertEqual(code, grpc.StatusCode.NOT_FOUND)

    def test_unknown_method_is_unimplemented(self):
        with Server() as srv:
            code, _, body, _ = srv.call_raw("/no.such.Service/Method", b"")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
            self.assertIsNone(body)


if __name__ == "__main__":
    unittest.main()
