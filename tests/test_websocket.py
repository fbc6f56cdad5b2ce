"""WebSocket gateway end to end: the JSON protocol over a real WebSocket client (Debian's
python3-websockets), the bearer-token upgrade and malformed handshakes over raw sockets,
and the listener's start-up lines. Everything runs on loopback with bounded waits."""

import asyncio
import base64
import json
import os
import socket
import time
import unittest

import websockets

from harness import Server

LISTENING = "brivak_grpc::ws_server: WebSocket server listening on ws://"
UNAUTHENTICATED = ("WebSocket gateway is UNAUTHENTICATED "
                   "(set BRIVAK_WS_TOKEN to require a bearer token)")
REFUSAL = b"HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized"


def start_gateway(env=None, args=None, srv=None):
    """Starts `srv` (by default a server with the gateway on) and waits for the gateway."""
    srv = srv or Server(ws=True, metrics=False, env=env, args=args)
    srv.start()
    if not srv.wait_for_output(LISTENING, timeout=10):
        srv.stop()
        raise RuntimeError("gateway did not start:\n" + srv.stdout())
    return srv


def run(coro, timeout=20):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def exchange(url, frames, headers=None):
    """Sends every frame, then reads one answer per frame; returns the parsed answers."""
    async with websockets.connect(url, extra_headers=headers, max_size=None) as ws:
        for f in frames:
            await ws.send(f)
        return [json.loads(await ws.recv()) for _ in frames]


def raw_upgrade(port, extra=b"", key=None, timeout=5.0):
    """Sends an opening handshake over a raw socket; returns every byte until the server
    closes or `timeout` passes."""
    key = key or base64.b64encode(os.urandom(16))
    req = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")
    return raw_exchange(port, req, timeout)


def raw_exchange(port, data, timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                return out, True
            out += chunk
            if out.startswith(b"HTTP/1.1 101"):
                return out, False
        return out, False


class GatewayProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = start_gateway()
        cls.url = "ws://127.0.0.1:%d" % cls.srv.ws_port

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_requests_are_answered_in_order(self):
        before = int(time.time() * 1000)
        frames = [
            '{"id":"1","type":"ping"}',
            '["2","kv_put",{"key":"k","value":"grüße ✓","namespace":"n1","ttl_seconds":0}]',
            '{"id":"3","type":"kv_get","payload":{"key":"k","namespace":"n1"}}',
            '{"id":"4","type":"sql","payload":{"query":"DELETE FROM t"}}',
            '{"id":"5","type":"subscribe","payload":{"tables":["t"]}}',
            '{"id":"6","type":"Ping"}',
            'not json',
            '{"id":"7","type":"kv_delete","payload":{"key":"k","namespace":"n1"}}',
            '{"id":"8","type":"kv_delete","payload":{"key":"k","namespace":"n1"}}',
            '{"id":"9","type":"kv_get","payload":null}',
        ]
        answers = run(exchange(self.url, frames))
        self.assertEqual(answers[0]["id"], "1")
        self.assertEqual(answers[0]["type"], "pong")
        self.assertGreaterEqual(answers[0]["payload"]["ts"], before)
        self.assertEqual(answers[1:], [
            {"id": "2", "type": "result", "payload": {"ok": True}},
            {"id": "3", "type": "result", "payload": {"found": True, "value": "grüße ✓"}},
            {"id": "4", "type": "result", "payload": {
                "message": "SQL execution via WebSocket", "query": "DELETE FROM t",
                "note": "Wire to SqlBridge for full execution"}},
            {"id": "5", "type": "error", "payload": {"message": "CDC not enabled"}},
            {"id": "6", "type": "error", "payload": {"message": "Unknown message type: Ping"}},
            {"id": "", "type": "error", "payload": {
                "message": "Invalid JSON: expected ident at line 1 column 2"}},
            {"id": "7", "type": "result", "payload": {"deleted": True}},
            {"id": "8", "type": "result", "payload": {"deleted": False}},
            {"id": "9", "type": "error", "payload": {
                "message": "Invalid payload: invalid type: null, expected struct KvGetPayload"}},
        ])

    def test_answer_text_is_compact_and_ordered(self):
        async def go():
            async with websockets.connect(self.url) as ws:
                await ws.send('{"payload":{"key":"missing"},"type":"kv_get","id":"\\u0001"}')
                return await ws.recv()
        self.assertEqual(run(go()),
                         '{"id":"\\u0001","type":"result","payload":{"found":false}}')

    def test_connections_share_the_map_and_expire_entries(self):
        put = '{"id":"p","type":"kv_put","payload":{"key":"shared","value":"v","ttl_seconds":1}}'
        get = '{"id":"g","type":"kv_get","payload":{"key":"shared"}}'
        self.assertEqual(run(exchange(self.url, [put]))[0]["payload"], {"ok": True})
        self.assertEqual(run(exchange(self.url, [get]))[0]["payload"], {"found": True, "value": "v"})
        # ttl 1 stored during second T expires once the clock passes T+1: at most ~2.1 s.
        deadline = time.monotonic() + 5
        payload = None
        while time.monotonic() < deadline:
            payload = run(exchange(self.url, [get]))[0]["payload"]
            if not payload["found"]:
                break
            time.sleep(0.2)
        self.assertEqual(payload, {"found": False})

    def test_control_frames_and_binary(self):
        async def go():
            async with websockets.connect(self.url) as ws:
                pong = await ws.ping(b"abc")
                await asyncio.wait_for(pong, 5)
                await ws.send(b"\x00\x01binary")  # ignored, no answer
                await ws.send('{"id":"after","type":"ping"}')
                return json.loads(await ws.recv())
        answer = run(go())
        self.assertEqual((answer["id"], answer["type"]), ("after", "pong"))

    def test_plain_http_request_gets_no_answer(self):
        out, closed = raw_exchange(self.srv.ws_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(out, b"")
        self.assertTrue(closed)
        # A broken handshake ends only its own connection.
        self.assertEqual(run(exchange(self.url, ['{"id":"x","type":"ping"}']))[0]["type"], "pong")


def huge_object_ping(request_id, members=200_000):
    """A "ping" whose payload is an object of `members` distinct members (~12 bytes each)."""
    body = ",".join('"k%06d":1' % i for i in range(members))
    return '{"id":"%s","type":"ping","payload":{%s}}' % (request_id, body)


def ping_of_size(size):
    """A "ping" request of exactly `size` bytes of UTF-8 text."""
    head, tail = '{"id":"big","type":"ping","payload":"', '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


class GatewayLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = start_gateway(args=["--debug"])
        cls.url = "ws://127.0.0.1:%d" % cls.srv.ws_port

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_frame_limit_is_16_mib(self):
        exact = ping_of_size(16 * 1024 * 1024)
        self.assertEqual(run(exchange(self.url, [exact]), timeout=60)[0]["type"], "pong")

        async def too_big():
            async with websockets.connect(self.url, max_size=None) as ws:
                try:
                    await ws.send(exact + " ")  # one byte more, in one frame
                    answer = await asyncio.wait_for(ws.recv(), 30)
                except (websockets.exceptions.ConnectionClosed, ConnectionError):
                    return None
                return answer
        self.assertIsNone(run(too_big(), timeout=60), "the oversized frame got an answer")
        self.assertTrue(self.srv.wait_for_output("WebSocket read error: ", timeout=10))

    def test_oversized_frame_is_refused_at_its_header(self):
        # Only the header of a masked Text frame announcing 16 MiB + 1 bytes: the server
        # closes without waiting for the payload.
        with socket.create_connection(("127.0.0.1", self.srv.ws_port), timeout=10) as s:
            key = base64.b64encode(os.urandom(16))
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                self.assertTrue(chunk)
                head += chunk
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            s.sendall(bytes([0x81, 0x80 | 127]) + (16 * 1024 * 1024 + 1).to_bytes(8, "big") + b"\0\0\0\0")
            s.settimeout(0.5)
            deadline = time.monotonic() + 5
            closed = False
            while time.monotonic() < deadline:
                try:
                    if not s.recv(4096):  # a Close frame may come first
                        closed = True
                        break
                except socket.timeout:
                    continue
                except ConnectionError:
                    closed = True
                    break
            self.assertTrue(closed, "the server waited for the payload of an oversized frame")

    def test_huge_objects_are_read_in_linear_time(self):
        frame = huge_object_ping("h")
        self.assertGreater(len(frame), 2_000_000)

        async def go():
            async with websockets.connect(self.url, max_size=None) as ws:
                started = time.monotonic()
                await ws.send(frame)
                answer = json.loads(await ws.recv())
                alone = time.monotonic() - started

            # Eight such frames read on other connections do not hold a new one up.
            others = [await websockets.connect(self.url, max_size=None) for _ in range(8)]
            try:
                await asyncio.gather(*(ws.send(frame) for ws in others))
                async with websockets.connect(self.url) as probe:
                    started = time.monotonic()
                    await probe.send('["q","ping"]')
                    probe_answer = json.loads(await probe.recv())
                    beside = time.monotonic() - started
                answers = await asyncio.gather(*(ws.recv() for ws in others))
            finally:
                for ws in others:
                    await ws.close()
            return answer, alone, probe_answer, beside, answers

        answer, alone, probe_answer, beside, answers = run(go(), timeout=60)
        self.assertEqual((answer["id"], answer["type"]), ("h", "pong"))
        self.assertLess(alone, 1.0)
        self.assertEqual((probe_answer["id"], probe_answer["type"]), ("q", "pong"))
        self.assertLess(beside, 1.0)
        self.assertEqual([json.loads(a)["type"] for a in answers], ["pong"] * 8)

    def test_namespace_and_key_pairs_stay_apart(self):
        answers = run(exchange(self.url, [
            '{"id":"1","type":"kv_put","payload":{"namespace":"a:b","key":"c","value":"1"}}',
            '{"id":"2","type":"kv_put","payload":{"namespace":"a","key":"b:c","value":"2"}}',
            '{"id":"3","type":"kv_get","payload":{"namespace":"a:b","key":"c"}}',
            '{"id":"4","type":"kv_get","payload":{"namespace":"a","key":"b:c"}}',
        ]))
        self.assertEqual(answers[2]["payload"], {"found": True, "value": "1"})
        self.assertEqual(answers[3]["payload"], {"found": True, "value": "2"})

    def test_fragmented_message_up_to_64_mib(self):
        text = ping_of_size(64 * 1024 * 1024)
        step = 16 * 1024 * 1024
        frags = [text[i:i + step] for i in range(0, len(text), step)]

        async def send(fragments):
            async with websockets.connect(self.url, max_size=None) as ws:
                try:
                    await ws.send(iter(fragments))
                    return json.loads(await asyncio.wait_for(ws.recv(), 60))
                except (websockets.exceptions.ConnectionClosed, ConnectionError):
                    return None
        self.assertEqual(run(send(frags), timeout=120)["type"], "pong")
        self.assertIsNone(run(send(frags[:-1] + [frags[-1] + " "]), timeout=120))


class GatewayTokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = start_gateway(env={"BRIVAK_WS_TOKEN": "s3cret"}, args=["--debug"])
        cls.url = "ws://127.0.0.1:%d" % cls.srv.ws_port

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_authorization_header_forms(self):
        cases = [
            (None, False),
            (b"Bearer s3cret", True),
            (b"s3cret", True),
            (b"bearer s3cret", False),
            (b"Bearer  s3cret", False),
            (b"Bearer s3creT", False),
            (b"", False),
        ]
        for value, admitted in cases:
            with self.subTest(value=value):
                extra = b"" if value is None else b"AuThOrIzAtIoN: " + value + b"\r\n"
                out, closed = raw_upgrade(self.srv.ws_port, extra)
                if admitted:
                    self.assertTrue(out.startswith(b"HTTP/1.1 101"), out)
                else:
                    self.assertEqual(out, REFUSAL)
                    self.assertTrue(closed)

    def test_only_the_first_authorization_field_counts(self):
        out, _ = raw_upgrade(self.srv.ws_port,
                             b"Authorization: wrong\r\nAuthorization: Bearer s3cret\r\n")
        self.assertEqual(out, REFUSAL)

    def test_admitted_client_is_served_and_refusal_logged_at_debug(self):
        answers = run(exchange(self.url, ['{"id":"1","type":"ping"}'],
                               headers={"Authorization": "Bearer s3cret"}))
        self.assertEqual(answers[0]["type"], "pong")
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as ctx:
            run(exchange(self.url, ['{"id":"1","type":"ping"}']))
        self.assertEqual(ctx.exception.status_code, 401)
        self.assertTrue(self.srv.wait_for_output("WebSocket connection error: ", timeout=5))
        lines = [l for l in self.srv.stdout().splitlines() if "WebSocket connection error" in l]
        self.assertTrue(all(" DEBUG " in l for l in lines), lines)
        self.assertNotIn(UNAUTHENTICATED, self.srv.stdout())


class GatewayStartupTest(unittest.TestCase):
    def test_without_token_warns(self):
        for env in ({}, {"BRIVAK_WS_TOKEN": ""}):
            with self.subTest(env=env):
                srv = start_gateway(env=env)
                try:
                    self.assertIn(UNAUTHENTICATED, srv.stdout())
                    self.assertIn(LISTENING + "127.0.0.1:%d" % srv.ws_port, srv.stdout())
                finally:
                    srv.stop()

    def test_disabled_gateway_logs_one_line(self):
        srv = Server(ws=False, metrics=False)
        srv.start()
        try:
            self.assertIn("WebSocket gateway disabled", srv.stdout())
            self.assertNotIn(UNAUTHENTICATED, srv.stdout())
        finally:
            srv.stop()

    def test_busy_port_is_logged_and_the_server_runs_on(self):
        srv = Server(ws=True, metrics=False)
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            srv.ws_port = blocker.getsockname()[1]
            srv.start()
            self.assertTrue(srv.wait_for_output("Failed to bind WebSocket server to 127.0.0.1:%d: "
                                                % srv.ws_port, timeout=10), srv.stdout())
            self.assertNotIn(LISTENING, srv.stdout())
            self.assertEqual(srv.health_check()[1], 1)
        finally:
            blocker.close()
            srv.stop()


if __name__ == "__main__":
    unittest.main()
