"""WebSocket gateway under hostile clients: connections that never finish the upgrade
(also with the process short of file descriptors), slow upgrades, big messages followed by
silence. Everything runs on loopback; every loop is bounded in count and time."""

import asyncio
import json
import os
import resource
import socket
import time
import unittest

import websockets

from harness import Server
from test_websocket import start_gateway

MIB = 1024 * 1024


class LimitedServer(Server):
    """A server started under `prlimit --nofile=N`."""

    def __init__(self, nofile, **kwargs):
        super().__init__(**kwargs)
        self.nofile = nofile

    def command(self):
        return ["prlimit", "--nofile=%d" % self.nofile, "--"] + super().command()


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def ensure_client_descriptors(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def open_idle(port, count, first_bytes=b""):
    """`count` TCP connections to `port`, each having sent `first_bytes`."""
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            socks.append(s)
            if first_bytes:
                try:
                    s.sendall(first_bytes)
                except OSError:
                    pass  # a connection over the server's cap may be closed already
    except OSError:
        close_all(socks)
        raise
    return socks


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def ping_once(port, timeout=5):
    async def go():
        async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=timeout) as ws:
            await ws.send('{"id":"p","type":"ping"}')
            return json.loads(await asyncio.wait_for(ws.recv(), timeout))
    return run(go(), timeout=2 * timeout)


def raw_websocket(port, timeout=30):
    """A socket upgraded to WebSocket by hand."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)  # byte by byte: nothing after the head is consumed
        if not chunk:
            raise ConnectionError("closed during the upgrade")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.decode(errors="replace"))
    return s


def masked_header(first_byte, n):
    """A client frame header with the mask key zero and the length in its shortest form."""
    if n < 126:
        size = bytes([0x80 | n])
    elif n < 65536:
        size = bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        size = bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes([first_byte]) + size + b"\0\0\0\0"


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def read_frame_payload(s):
    """The payload of the next (unmasked, small) frame from the server."""
    b0, b1 = recv_exactly(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(recv_exactly(s, 2), "big")
    elif n == 127:
        n = int.from_bytes(recv_exactly(s, 8), "big")
    return recv_exactly(s, n)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def accept_error_lines(srv):
    return [l for l in srv.stdout().splitlines() if "WebSocket accept error" in l]


def server_pid(srv):
    """The server's pid: prlimit execs the server in its own process."""
    return srv.proc.pid


class DescriptorShortageTest(unittest.TestCase):
    def setUp(self):
        ensure_client_descriptors(2000)

    def test_600_unfinished_upgrades_under_512_descriptors(self):
        srv = start_gateway(srv=LimitedServer(512, ws=True, metrics=False, args=["--debug"]))
        try:
            socks = open_idle(srv.ws_port, 600, b"GET / HTTP/1.1\r\nHost: x\r\n")
            try:
                time.sleep(3)
                # Health is served while the gateway holds its share of descriptors.
                self.assertEqual(srv.health_check(timeout=5)[1], 1)
            finally:
                close_all(socks)
            started = time.monotonic()
            code, status = srv.health_check(timeout=5)
            self.assertEqual(status, 1)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(ping_once(srv.ws_port)["type"], "pong")
            self.assertLessEqual(len(accept_error_lines(srv)), 3, accept_error_lines(srv))
            self.assertIn("WebSocket connection limit reached (256 open)", srv.stdout())
        finally:
            srv.stop()

    def test_accepting_backs_off_while_descriptors_are_exhausted(self):
        # Idle connections to the gRPC port use up the descriptors; the gateway's accepts
        # then fail until they are released, and must neither spin nor flood the log.
        srv = start_gateway(srv=LimitedServer(512, ws=True, metrics=False))
        grpc_socks, waiting = [], None
        try:
            for _ in range(600):
                try:
                    grpc_socks.append(socket.create_connection(("127.0.0.1", srv.port), timeout=2))
                except OSError:
                    break
            time.sleep(1)
            waiting = socket.create_connection(("127.0.0.1", srv.ws_port), timeout=5)
            pid = server_pid(srv)
            cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
            time.sleep(3)
            cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)
            self.assertLess(cpu, 0.8, "the server kept a core busy while out of descriptors")
            self.assertLessEqual(len(accept_error_lines(srv)), 3, accept_error_lines(srv))
        finally:
            close_all(grpc_socks)
        try:
            # Once descriptors are free again the waiting connection is served.
            waiting.settimeout(10)
            waiting.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            b"Sec-WebSocket-Version: 13\r\n\r\n")
            head = waiting.recv(4096)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            self.assertEqual(ping_once(srv.ws_port)["type"], "pong")
        finally:
            waiting.close()
            srv.stop()


class SlowClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = start_gateway()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_upgrade_must_complete_within_10_seconds(self):
        silent = socket.create_connection(("127.0.0.1", self.srv.ws_port), timeout=5)
        partial = socket.create_connection(("127.0.0.1", self.srv.ws_port), timeout=5)
        partial.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        dribbling = socket.create_connection(("127.0.0.1", self.srv.ws_port), timeout=5)
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 200
        started = time.monotonic()
        closed = {}
        socks = {"silent": silent, "partial": partial, "dribbling": dribbling}
        for s in socks.values():
            s.setblocking(False)
        try:
            i = 0
            while time.monotonic() - started < 16 and len(closed) < len(socks):
                if "dribbling" not in closed and i < len(head):
                    try:
                        dribbling.send(head[i:i + 1])  # one byte per half second
                        i += 1
                    except OSError:
                        closed["dribbling"] = time.monotonic() - started
                for name, s in socks.items():
                    if name in closed:
                        continue
                    try:
                        if s.recv(4096) == b"":
                            closed[name] = time.monotonic() - started
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed[name] = time.monotonic() - started
                time.sleep(0.5)
        finally:
            for s in socks.values():
                s.close()
        self.assertEqual(set(closed), set(socks), closed)
        for name, when in closed.items():
            self.assertGreater(when, 8, name)
            self.assertLess(when, 14, name)

    def test_large_messages_are_not_kept_by_idle_connections(self):
        pid = self.srv.proc.pid
        # Warm up the paths a big message takes, then take the baseline.
        ping_once(self.srv.ws_port)
        time.sleep(0.5)
        baseline = rss_bytes(pid)

        # One 40 MiB "ping" in four Text/continuation frames of 10 MiB, under the frame
        # limit. The mask key is zero, so the masked payload is the text itself and the
        # frames are built once.
        text = b'{"id":"big","type":"ping","payload":"' + b"x" * (40 * MIB) + b'"}'
        step = 10 * MIB
        parts = [text[i:i + step] for i in range(0, len(text), step)]
        frames = []
        for n, part in enumerate(parts):
            first = (0x80 if n == len(parts) - 1 else 0) | (0x1 if n == 0 else 0x0)
            frames.append(masked_header(first, len(part)) + part)

        def go():
            conns = []
            try:
                # 30 connections, six at a time, each sending one message and then
                # staying open without a word.
                for _ in range(5):
                    group = [raw_websocket(self.srv.ws_port) for _ in range(6)]
                    conns += group
                    for s in group:
                        for f in frames:
                            s.sendall(f)
                    for s in group:
                        self.assertIn(b'"type":"pong"', read_frame_payload(s))
                time.sleep(1)
                return rss_bytes(pid)
            finally:
                close_all(conns)

        after = go()
        self.assertLess(after - baseline, 100 * MIB,
                        "resident size %d MiB over a baseline of %d MiB"
                        % ((after - baseline) // MIB, baseline // MIB))


if __name__ == "__main__":
    unittest.main()
