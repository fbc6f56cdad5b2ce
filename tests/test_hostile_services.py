"""brivak-grpc-server's services and metrics endpoint against hostile clients: many idle
and half-sent metrics connections whose timeouts race live requests, list answers over
stored data far larger than one answer may be, and error texts quoting input that is cut
inside a character or is not UTF-8 at all. After each attack the server still answers.

Every load here is bounded in count and time and stays on the loopback interface.
"""

import random
import socket
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import grpc

from harness import SERVING, OneServerTest, Server

import checkpoint_pb2  # noqa: E402  (generated; BRIVAK_PY_STUBS is on sys.path via harness)
import context_pb2  # noqa: E402

MIB = 1024 * 1024
TOO_LARGE = "Error, encoded message length too large: found "
ANSWER_LIMIT = 64 * MIB


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def path(service, method):
    return "/brivak.v1.%s/%s" % (service, method)


def http_health(port, timeout):
    """The status line of one GET /health on a fresh connection, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got.split(b"\r\n", 1)[0]
    except OSError:
        return None


class MetricsTimeoutRaceTest(unittest.TestCase):
    """Hundreds of connections reach the endpoint's read timeout at about the same time
    while other clients read answers, send half a request and vanish, on every runtime
    thread at once. The process must not crash and /health and gRPC health must answer."""

    def test_idle_connections_timing_out_under_live_traffic(self):
        srv = Server().start()
        try:
            self.run_attack(srv)
        finally:
            srv.stop()

    def run_attack(self, srv):
        port = srv.metrics_port
        stop = threading.Event()
        failures = []
        served = [0]

        def churn(seed):
            # Half-sent requests and whole exchanges, closed at random moments.
            rnd = random.Random(seed)
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                        if rnd.random() < 0.5:
                            s.sendall(b"GET /hea")
                        else:
                            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                            s.recv(256)
                        time.sleep(rnd.random() * 0.05)
                except OSError:
                    pass

        def probe():
            while not stop.is_set():
                status = http_health(port, 2)
                if status == b"HTTP/1.1 200 OK":
                    served[0] += 1
                code, status = srv.health_check(timeout=2)
                if code != grpc.StatusCode.OK or status != SERVING:
                    failures.append("grpc health: %s %s" % (code, status))
                time.sleep(0.2)

        # 220 idle connections opened over two seconds: with the 10 s read timeout their
        # closes land between 10 and 12 s, among the churn below (the cap is 256).
        idle = []
        threads = [threading.Thread(target=churn, args=(i,)) for i in range(4)]
        threads.append(threading.Thread(target=probe))
        for t in threads:
            t.start()
        try:
            for _ in range(220):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                time.sleep(0.01)
            deadline = time.monotonic() + 13
            while time.monotonic() < deadline and srv.proc.poll() is None:
                time.sleep(0.2)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=10)
            for s in idle:
                s.close()
        self.assertIsNone(srv.proc.poll(), "the server died: %s" % srv.stderr()[-2000:])
        self.assertEqual(failures, [])
        self.assertGreater(served[0], 0)
        # Past the storm the endpoint serves as before.
        self.assertEqual(http_health(port, 2), b"HTTP/1.1 200 OK")


class ListAnswersAreBoundedTest(OneServerTest):
    """More stored checkpoint metadata than one answer may carry: ListCheckpoints is
    refused with OUT_OF_RANGE at once, without building the whole answer."""

    def call(self, method, request, timeout=30):
        return self.srv.call_raw(path("CheckpointService", method), request.SerializeToString(), timeout=timeout)

    def test_list_checkpoints_over_the_answer_limit(self):
        # 20 checkpoints of 3.5 MiB metadata: 70 MiB, past the 64 MiB answer limit.
        for i in range(20):
            req = checkpoint_pb2.CreateCheckpointRequest(
                name="big-%d" % i, namespace="big", metadata={"blob": chr(97 + i % 26) * (7 * MIB // 2)})
            code, details, _, _ = self.call("CreateCheckpoint", req)
            self.assertEqual(code, grpc.StatusCode.OK, details)
        small = checkpoint_pb2.CreateCheckpointRequest(name="s", namespace="small")
        self.assertEqual(self.call("CreateCheckpoint", small)[0], grpc.StatusCode.OK)
        baseline = rss_bytes(self.srv.proc.pid)

        def list_all(_):
            start = time.monotonic()
            code, details, _, _ = self.call("ListCheckpoints", checkpoint_pb2.ListCheckpointsRequest())
            return code, details, time.monotonic() - start

        peak = [baseline]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_bytes(self.srv.proc.pid))
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with ThreadPoolExecutor(8) as pool:
                results = list(pool.map(list_all, range(16)))
        finally:
            done.set()
            watcher.join()
        for code, details, _ in results:
            self.assertEqual(code, grpc.StatusCode.OUT_OF_RANGE, details)
            self.assertTrue(details.startswith(TOO_LARGE), details)
            self.assertTrue(details.endswith("the limit is: %d bytes" % ANSWER_LIMIT), details)
        # Each refused call copied at most one answer's worth; sixteen of them, eight at
        # a time, stay far below a gigabyte of growth.
        self.assertLess(peak[0] - baseline, 800 * MIB, (baseline, peak[0]))
        self.assertLess(peak[0], 1024 * MIB)
        code, status = self.srv.health_check(timeout=1)
        self.assertEqual((code, status), (grpc.StatusCode.OK, SERVING))
        # A list that fits is answered in full.
        code, _, body, _ = self.call("ListCheckpoints", checkpoint_pb2.ListCheckpointsRequest(namespace="small"))
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual([c.name for c in checkpoint_pb2.ListCheckpointsResponse.FromString(body).checkpoints], ["s"])


class QuotedInputIsValidUtf8Test(OneServerTest):
    """WriteEpisode's error text quotes the JSON reader's message, which quotes the bad
    input: the text is valid UTF-8 even when the input stops inside a character, and a
    long quote is cut on a character boundary."""

    def write_episode_error(self, metadata_json):
        req = context_pb2.WriteEpisodeRequest(namespace="utf8", text="t", metadata_json=metadata_json)
        code, details, body, _ = self.srv.call_raw(path("ContextService", "WriteEpisode"),
                                                   req.SerializeToString(), timeout=10)
        self.assertEqual(code, grpc.StatusCode.OK, details)
        # The response decodes (protobuf refuses a string field that is not UTF-8).
        return context_pb2.WriteEpisodeResponse.FromString(body).error

    def test_error_text_decodes_whatever_the_cut(self):
        prefix = "invalid metadata_json: "
        cases = [
            ("half a character in the reader's quote", '{"a": \u00e9'),
            ("three-byte character", '{"a": \u20ac'),
            ("four-byte character", '{"a": \U0001d11e'),
        ]
        for label, doc in cases:
            with self.subTest(label):
                error = self.write_episode_error(doc)
                self.assertTrue(error.startswith(prefix), error)
                error.encode("utf-8")
        # Long quotes, the cut falling on each byte of the two- and three-byte characters.
        for ch in ("\u00e9", "\u20ac"):
            for pad in range(3):
                with self.subTest(char=ch, pad=pad):
                    error = self.write_episode_error('["' + "a" * pad + ch * 3000)
                    self.assertTrue(error.startswith(prefix), error[:200])
                    self.assertTrue(error.endswith("..."), error[-50:])
                    self.assertLessEqual(len(error.encode("utf-8")) - len(prefix), 1024 + 3)
                    self.assertTrue(error[:-3].endswith(ch), error[-50:])
        code, status = self.srv.health_check(timeout=1)
        self.assertEqual((code, status), (grpc.StatusCode.OK, SERVING))


if __name__ == "__main__":
    unittest.main()
