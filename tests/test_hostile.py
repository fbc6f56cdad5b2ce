"""brivak-grpc-server against hostile clients: spent file descriptors, one address filling
the gRPC port, stream and reset floods (also over fresh connections) next to a client that
cancels thousands of answered calls, PING and SETTINGS floods, zero-window streams and
answers left unread, oversized answers, costly policy patterns, misbehaving metrics clients
and huge echoed names. Each attack is followed by a check that the server
still answers, within the bounds these tests state.

Every load here is bounded in count and time and stays on the loopback interface. The
volumes are reduced so the suite runs in seconds; BRIVAK_HOSTILE_FULL=1 runs the full
sizes (4 x 100,000 resets, 2,000 zero-window streams, 5,000 BatchGet keys, 500 policies).
"""

import os
import socket
import struct
import threading
import time
import unittest

import grpc

from harness import HEALTH_CHECK, SERVING, OneServerTest, Server, decode_health_status, port_is_listening

import kv_pb2  # noqa: E402  (generated; BRIVAK_PY_STUBS is on sys.path via harness)
import policy_pb2  # noqa: E402
import subscription_pb2  # noqa: E402
import subscription_pb2_grpc  # noqa: E402

FULL = os.environ.get("BRIVAK_HOSTILE_FULL") == "1"
MIB = 1024 * 1024


def report(what, **values):
    """With the full sizes, prints what a test measured (for the record, not asserted)."""
    if FULL:
        import sys
        print("\n  %s: %s" % (what, ", ".join("%s=%s" % kv for kv in values.items())), file=sys.stderr)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class LimitedServer(Server):
    """A server started under `prlimit --nofile=N` (soft and hard limit N)."""

    def __init__(self, nofile, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.nofile = nofile

    def command(self):
        return ["prlimit", "--nofile=%d" % self.nofile, "--"] + super().command()


def health_once(address, timeout, credentials=None):
    """True when a fresh channel gets SERVING within `timeout` seconds."""
    if credentials is None:
        ch = grpc.insecure_channel(address)
    else:
        ch = grpc.secure_channel(address, credentials, options=(("grpc.ssl_target_name_override", "localhost"),))
    with ch:
        method = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        try:
            return decode_health_status(method(b"", timeout=timeout)) == SERVING
        except grpc.RpcError:
            return False


def wait_health(address, within, credentials=None):
    """Seconds until health answers SERVING, or None when it did not within `within`."""
    start = time.monotonic()
    while time.monotonic() - start < within:
        left = within - (time.monotonic() - start)
        if health_once(address, max(0.2, min(2.0, left)), credentials):
            return time.monotonic() - start
        time.sleep(0.05)
    return None


# ----- raw HTTP/2 -----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def settings_frame(pairs):
    return frame(4, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def header_block(path):
    import hpack
    return hpack.Encoder().encode([(":method", "POST"), (":scheme", "http"), (":path", path),
                                   (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                                   ("te", "trailers")])


def grpc_message(payload):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


def connect_from(source, port, timeout=10):
    """A TCP connection to the server on `port` from the loopback address `source`."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def closed_by_peer(sock, within):
    """True when the server closes `sock` within `within` seconds (whatever it sent before)."""
    sock.settimeout(within)
    deadline = time.monotonic() + within
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


def still_open(sock):
    """True when the server has not closed `sock`: reads what is waiting without blocking."""
    sock.setblocking(False)
    try:
        while True:
            if not sock.recv(65536):
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def own_channel(address):
    """A channel with a connection of its own (grpcio shares one between channels)."""
    return grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])


class RawH2:
    """A client connection that writes prepared frames and drains what the server sends
    on a thread of its own, keeping the server's first SETTINGS."""

    def __init__(self, port, settings=(), source="127.0.0.1"):
        self.sock = connect_from(source, port)
        self.server_settings = {}
        self.settings_seen = threading.Event()
        self.closed = False
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        self.sock.sendall(PREFACE + settings_frame(settings))

    def _drain(self):
        buf = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 9:
                    length = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + length:
                        break
                    kind, flags, payload = buf[3], buf[4], buf[9:9 + length]
                    if kind == 4 and not flags & 1 and not self.settings_seen.is_set():
                        for i in range(0, len(payload) - 5, 6):
                            k, v = struct.unpack(">HI", payload[i:i + 6])
                            self.server_settings[k] = v
                        self.settings_seen.set()
                        self.sock.sendall(frame(4, 1, 0))  # SETTINGS ack
                    buf = buf[9 + length:]
        except OSError:
            pass
        self.closed = True

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class HealthProbe(threading.Thread):
    """Checks health every `interval` seconds with a `timeout` deadline on one channel;
    keeps the slowest answer and the failures."""

    def __init__(self, address, timeout=2.0, interval=0.1):
        super().__init__(daemon=True)
        self.address, self.timeout, self.interval = address, timeout, interval
        self.stop_event = threading.Event()
        self.failures, self.slowest, self.count = 0, 0.0, 0

    def run(self):
        with grpc.insecure_channel(self.address) as ch:
            method = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
            while not self.stop_event.is_set():
                start = time.monotonic()
                try:
                    ok = decode_health_status(method(b"", timeout=self.timeout)) == SERVING
                except grpc.RpcError:
                    ok = False
                self.slowest = max(self.slowest, time.monotonic() - start)
                self.count += 1
                if not ok:
                    self.failures += 1
                self.stop_event.wait(self.interval)

    def finish(self):
        self.stop_event.set()
        self.join(timeout=10)


# ----- file descriptors -----

class DescriptorExhaustionTest(unittest.TestCase):
    CONNECTIONS = 600
    HOLD_SECONDS = 3.0

    def flood_and_recover(self, srv, credentials=None):
        socks = []
        try:
            # From many loopback addresses, each within the cap per address, so the
            # connections together reach the descriptor limit.
            for i in range(self.CONNECTIONS):
                socks.append(connect_from("127.0.1.%d" % (i % 100 + 1), srv.port, timeout=5))
            time.sleep(self.HOLD_SECONDS)
        finally:
            for s in socks:
                s.close()
        took = wait_health(srv.address, 5.0, credentials)
        report("descriptors", health_after_close_s=took)
        log = "\n".join(l for l in srv.stdout().splitlines() if "brivak_grpc_server" in l or "grpc:" in l)
        self.assertIsNotNone(took, "health did not answer within 5 s after the connections closed\n" + log[-4000:])
        out = srv.stdout()
        # The listener either closed connections beyond its cap (a third of the descriptor
        # limit) or met spent descriptors and backed off; either way the log stays short.
        self.assertTrue("gRPC connection limit reached" in out or "gRPC accept error: Too many open files" in out,
                        out[-3000:])
        self.assertLessEqual(out.count("gRPC connection limit reached"), 3)
        self.assertLessEqual(out.count("gRPC accept error"), 3)
        self.assertEqual(srv.proc.poll(), None)

    def test_plain_listener_accepts_again_after_descriptors_run_out(self):
        with LimitedServer(512, metrics=False) as srv:
            self.flood_and_recover(srv)
            # The brivak.v1 services are served too.
            code, _, _, _ = srv.call_raw("/brivak.v1.KvService/Get", b"", timeout=5)
            self.assertEqual(code, grpc.StatusCode.OK)

    def test_grpc_accepts_again_after_gateway_connections_spend_the_descriptors(self):
        with LimitedServer(512, metrics=False, ws=True) as srv:
            socks = []
            try:
                for _ in range(self.CONNECTIONS):
                    try:
                        socks.append(socket.create_connection(("127.0.0.1", srv.ws_port), timeout=5))
                    except OSError:
                        break
                # A gRPC client arriving now meets the spent descriptors.
                health_once(srv.address, 1.0)
                time.sleep(self.HOLD_SECONDS)
            finally:
                for s in socks:
                    s.close()
            took = wait_health(srv.address, 5.0)
            report("descriptors via gateway", health_after_close_s=took)
            self.assertIsNotNone(took, srv.stdout()[-3000:])

    def test_tls_listener_accepts_again_after_descriptors_run_out(self):
        import shutil
        import tempfile
        from test_tls import make_ca, make_leaf
        d = tempfile.mkdtemp(prefix="brivak-hostile-")
        try:
            make_ca(d, "ca")
            make_leaf(d, "server", "ca", server=True)
            srv = LimitedServer(512, ["--tls-cert", os.path.join(d, "server.pem"),
                                      "--tls-key", os.path.join(d, "server.key")], metrics=False)
            srv.start(wait=False)
            try:
                deadline = time.monotonic() + 30
                while not port_is_listening(srv.port):
                    self.assertLess(time.monotonic(), deadline, srv.stdout())
                    time.sleep(0.05)
                with open(os.path.join(d, "ca.pem"), "rb") as f:
                    creds = grpc.ssl_channel_credentials(root_certificates=f.read())
                self.assertIsNotNone(wait_health(srv.address, 10.0, creds))
                self.flood_and_recover(srv, creds)
            finally:
                srv.stop()
        finally:
            shutil.rmtree(d, ignore_errors=True)


# ----- transport caps -----

class TransportCapsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        big = kv_pb2.KvPutRequest(key=b"big", value=b"v" * MIB).SerializeToString()
        code, details, _, _ = cls.srv.call_raw("/brivak.v1.KvService/Put", big)
        assert code == grpc.StatusCode.OK, details

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def test_streams_per_connection_are_capped(self):
        conn = RawH2(self.srv.port)
        try:
            self.assertTrue(conn.settings_seen.wait(5))
            self.assertEqual(conn.server_settings.get(3), 256)  # SETTINGS_MAX_CONCURRENT_STREAMS
        finally:
            conn.close()

    def test_oversized_metadata_is_refused_and_the_server_serves_on(self):
        code, _, _, _ = self.srv.call_raw("/brivak.v1.KvService/Get", b"", metadata=(("x-pad", "a" * 20000),),
                                          timeout=5)
        self.assertNotEqual(code, grpc.StatusCode.OK)
        self.assertIsNotNone(wait_health(self.srv.address, 5.0))

    def test_headers_and_resets_flood_keeps_health_answering_in_bounded_memory(self):
        per_connection = 100_000 if FULL else 5_000
        block = header_block("/brivak.v1.KvService/Get")
        probe = HealthProbe(self.srv.address, timeout=2.0)
        probe.start()
        peak = [0]
        conns = [RawH2(self.srv.port) for _ in range(4)]

        def flood(conn):
            # The server may end a flooding connection early: that is a defence too.
            try:
                batch = []
                for i in range(per_connection):
                    sid = 2 * i + 1
                    batch.append(frame(1, 0x4, sid, block) + frame(3, 0, sid, struct.pack(">I", 8)))
                    if len(batch) == 500:
                        conn.send(b"".join(batch))
                        batch = []
                        peak[0] = max(peak[0], rss_bytes(self.srv.proc.pid))
                if batch:
                    conn.send(b"".join(batch))
            except OSError:
                pass

        try:
            threads = [threading.Thread(target=flood, args=(c,)) for c in conns]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            time.sleep(1.0)
            peak[0] = max(peak[0], rss_bytes(self.srv.proc.pid))
        finally:
            for c in conns:
                c.close()
            probe.finish()
        report("resets", per_connection=per_connection, health_checks=probe.count, failures=probe.failures,
               slowest_s=round(probe.slowest, 3), peak_rss_mib=peak[0] // MIB)
        self.assertEqual(probe.failures, 0, "health failed %d of %d times" % (probe.failures, probe.count))
        self.assertLess(probe.slowest, 2.0)
        self.assertLess(peak[0], 1024 * MIB)
        self.assertEqual(self.srv.health_check(timeout=5), (grpc.StatusCode.OK, SERVING))

    def test_reconnecting_does_not_renew_the_reset_allowance(self):
        # Each connection stays under its own allowance (1,000 resets at once); the resets
        # of all connections from one address are charged together (10,000 at once, 1,000
        # a second), so a client that reconnects to go on resetting is closed too.
        connections = 60 if FULL else 40
        per_connection = 900
        block = header_block("/brivak.v1.KvService/Get")
        batch = b"".join(frame(1, 0x4, 2 * i + 1, block) + frame(3, 0, 2 * i + 1, struct.pack(">I", 8))
                         for i in range(per_connection))
        probe = HealthProbe(self.srv.address, timeout=2.0)
        probe.start()
        closed_by_server = 0
        try:
            for _ in range(connections):
                conn = RawH2(self.srv.port)
                try:
                    conn.send(batch)
                except OSError:
                    pass
                conn.reader.join(timeout=0.3)
                if conn.closed:
                    closed_by_server += 1
                conn.close()
        finally:
            probe.finish()
        report("reconnecting resets", connections=connections, closed_by_server=closed_by_server,
               health_checks=probe.count, failures=probe.failures)
        self.assertGreater(closed_by_server, 0)
        self.assertEqual(probe.failures, 0)
        self.assertEqual(self.srv.health_check(timeout=5), (grpc.StatusCode.OK, SERVING))

    def test_zero_window_streams_hold_bounded_memory_and_release_it(self):
        streams = 2_000 if FULL else 300
        per_connection = 250  # within the server's 256 concurrent streams
        baseline = rss_bytes(self.srv.proc.pid)
        block = header_block("/brivak.v1.KvService/Get")
        body = grpc_message(kv_pb2.KvGetRequest(key=b"big").SerializeToString())
        conns = []
        peak = 0
        try:
            for first in range(0, streams, per_connection):
                conn = RawH2(self.srv.port, settings=((4, 0),))  # SETTINGS_INITIAL_WINDOW_SIZE 0
                conns.append(conn)
                try:
                    for i in range(min(per_connection, streams - first)):
                        sid = 2 * i + 1
                        conn.send(frame(1, 0x4, sid, block) + frame(0, 0x1, sid, body))
                except OSError:
                    pass  # the server may end a connection that holds too much
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                peak = max(peak, rss_bytes(self.srv.proc.pid))
                time.sleep(0.1)
        finally:
            for conn in conns:
                conn.close()
        self.assertLess(peak, 1024 * MIB)
        report("zero-window", streams=streams, baseline_mib=baseline // MIB, peak_mib=peak // MIB)
        deadline = time.monotonic() + 10
        after = rss_bytes(self.srv.proc.pid)
        while after > baseline + 128 * MIB and time.monotonic() < deadline:
            time.sleep(0.2)
            after = rss_bytes(self.srv.proc.pid)
        self.assertLess(after, baseline + 128 * MIB, "peak %d MiB, baseline %d MiB" % (peak // MIB, baseline // MIB))
        self.assertEqual(self.srv.health_check(timeout=5), (grpc.StatusCode.OK, SERVING))

    def test_unread_answers_are_capped_per_connection(self):
        # Two connections with a zero window ask for 250 answers of 1 MiB each and read
        # none: each holds at most its own share, so a client that reads is still answered.
        # Building the 500 answers (refused or not) copies about 1 GB, seconds of processor
        # time where page faults are slow, so health may wait behind it: the probe allows 5 s.
        block = header_block("/brivak.v1.KvService/Get")
        body = grpc_message(kv_pb2.KvGetRequest(key=b"big").SerializeToString())
        probe = HealthProbe(self.srv.address, timeout=5.0)
        probe.start()
        conns = []
        peak = 0
        try:
            for _ in range(2):
                conn = RawH2(self.srv.port, settings=((4, 0),))  # SETTINGS_INITIAL_WINDOW_SIZE 0
                conns.append(conn)
                conn.send(b"".join(frame(1, 0x4, 2 * i + 1, block) + frame(0, 0x1, 2 * i + 1, body)
                                   for i in range(250)))
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                peak = max(peak, rss_bytes(self.srv.proc.pid))
                time.sleep(0.1)
            with own_channel(self.srv.address) as ch:
                get = ch.unary_unary("/brivak.v1.KvService/Get", request_serializer=lambda b: b,
                                     response_deserializer=kv_pb2.KvGetResponse.FromString)
                answer = get(kv_pb2.KvGetRequest(key=b"big").SerializeToString(), timeout=10)
            self.assertEqual(len(answer.value), MIB)
        finally:
            for conn in conns:
                conn.close()
            probe.finish()
        self.assertEqual(probe.failures, 0, "health failed %d of %d times" % (probe.failures, probe.count))
        self.assertLess(peak, 1024 * MIB)


# ----- resets by well-behaved clients and by flooders -----

class ResetGuardTest(OneServerTest):
    def test_a_client_cancelling_thousands_of_answered_streams_keeps_its_connection(self):
        # 20 rounds of 250 subscriptions (within the 256 concurrent streams), each
        # cancelled at once after its headers came: 5,000 resets on one connection, next to
        # a call that must live on.
        with own_channel(self.srv.address) as ch:
            stub = subscription_pb2_grpc.SubscriptionServiceStub(ch)
            keeper = stub.Subscribe(subscription_pb2.SubscribeRequest(namespace="keep"), timeout=120)
            keeper.initial_metadata()
            health = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
            for _ in range(20):
                calls = [stub.Subscribe(subscription_pb2.SubscribeRequest(namespace="mass"), timeout=60)
                         for _ in range(250)]
                for c in calls:
                    c.initial_metadata()
                for c in calls:
                    c.cancel()
                self.assertEqual(decode_health_status(health(b"", timeout=5)), SERVING)
            self.assertTrue(keeper.is_active(), keeper.code() if not keeper.is_active() else "")
            keeper.cancel()
        self.assertNotIn("Closed gRPC connection", self.srv.stdout())

    def test_a_headers_and_resets_flood_is_cut_off_at_once(self):
        block = header_block("/brivak.v1.KvService/Get")
        flood = b"".join(frame(1, 0x4, 2 * i + 1, block) + frame(3, 0, 2 * i + 1, struct.pack(">I", 8))
                         for i in range(3000))
        conn = RawH2(self.srv.port)
        try:
            start = time.monotonic()
            try:
                conn.send(flood)
            except OSError:
                pass
            conn.reader.join(timeout=5)
            took = time.monotonic() - start
        finally:
            conn.close()
        report("flood cut off", seconds=round(took, 3))
        self.assertTrue(conn.closed)
        self.assertIn("before they were answered", self.srv.stdout())
        self.assertEqual(self.srv.health_check(timeout=5), (grpc.StatusCode.OK, SERVING))

    def test_ping_and_settings_floods_that_never_read_are_closed(self):
        probe = HealthProbe(self.srv.address, timeout=1.0)
        probe.start()
        ping = frame(6, 0, 0, b"p" * 8)
        settings = settings_frame(((4, 65535),))
        socks = []
        peak = 0
        try:
            for i in range(20):
                sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
                socks.append(sock)
                try:
                    sock.sendall(PREFACE + settings_frame(()) + (ping if i % 2 else settings) * 20_000)
                except OSError:
                    pass  # closed by the server mid-way
                peak = max(peak, rss_bytes(self.srv.proc.pid))
            closed = sum(1 for sock in socks if closed_by_peer(sock, 5.0))
        finally:
            for sock in socks:
                sock.close()
            probe.finish()
        self.assertEqual(closed, len(socks))
        self.assertIn("sent PING and SETTINGS frames faster than it may", self.srv.stdout())
        self.assertEqual(probe.failures, 0, "health failed %d of %d times" % (probe.failures, probe.count))
        self.assertLess(max(peak, rss_bytes(self.srv.proc.pid)), 1024 * MIB)


# ----- one address, idle connections -----

class ConnectionsPerAddressTest(unittest.TestCase):
    # 1,264 descriptors: the port takes (1,264 - 64) / 3 = 400 connections, 40 from one
    # address, and counts as crowded from 300 open until fewer than 200 are.
    NOFILE = 1264
    PER_ADDRESS = 40

    def setUp(self):
        self.srv = LimitedServer(self.NOFILE, metrics=False).start()

    def tearDown(self):
        self.srv.stop()

    def hold(self, sources, per_source):
        """Connections that send the preface and an empty SETTINGS, then nothing."""
        socks = []
        for src in sources:
            for _ in range(per_source):
                try:
                    sock = connect_from(src, self.srv.port)
                    sock.sendall(PREFACE + settings_frame(()))
                    socks.append(sock)
                except OSError:
                    pass
        return socks

    def test_one_address_cannot_fill_the_port(self):
        probe = HealthProbe(self.srv.address, timeout=1.0)
        probe.start()
        socks = []
        try:
            socks = self.hold(["127.0.0.2"], 3 * self.PER_ADDRESS)
            time.sleep(1.0)
            held = sum(1 for sock in socks if still_open(sock))
            peak = rss_bytes(self.srv.proc.pid)
        finally:
            for sock in socks:
                sock.close()
            probe.finish()
        self.assertLessEqual(held, self.PER_ADDRESS)
        self.assertGreater(held, self.PER_ADDRESS // 2)
        self.assertIn("gRPC connection limit per address reached", self.srv.stdout())
        self.assertEqual(probe.failures, 0, "health failed %d of %d times" % (probe.failures, probe.count))
        self.assertLess(probe.slowest, 1.0)
        self.assertLess(peak, 1024 * MIB)

    def test_idle_connections_make_room_while_the_port_is_crowded(self):
        probe = HealthProbe(self.srv.address, timeout=1.0)
        probe.start()
        socks = []
        with own_channel(self.srv.address) as ch:
            # A connection with a call open is never idle.
            stub = subscription_pb2_grpc.SubscriptionServiceStub(ch)
            keeper = stub.Subscribe(subscription_pb2.SubscribeRequest(namespace="keep"), timeout=120)
            keeper.initial_metadata()
            try:
                socks = self.hold(["127.0.0.%d" % i for i in range(2, 10)], self.PER_ADDRESS)  # 320
                self.assertGreater(len(socks), 300)
                deadline = time.monotonic() + 10
                held = len(socks)
                while held >= 200 - 2 and time.monotonic() < deadline:
                    time.sleep(0.5)
                    held = sum(1 for sock in socks if still_open(sock))
            finally:
                for sock in socks:
                    sock.close()
                probe.finish()
            # Idle connections went until the port was no longer crowded; the probe's and
            # the keeper's stayed.
            self.assertLess(held, 200 - 2)
            self.assertGreater(held, 100)
            self.assertTrue(keeper.is_active())
            keeper.cancel()
        self.assertEqual(probe.failures, 0, "health failed %d of %d times" % (probe.failures, probe.count))


# ----- answers, policies, status texts -----

class BoundedAnswersTest(OneServerTest):
    def test_batch_get_of_one_large_key_many_times_is_refused_before_it_is_built(self):
        put = kv_pb2.KvPutRequest(key=b"one-mib", value=b"v" * MIB).SerializeToString()
        self.assertEqual(self.srv.call_raw("/brivak.v1.KvService/Put", put)[0], grpc.StatusCode.OK)
        before = rss_bytes(self.srv.proc.pid)
        times = 5_000 if FULL else 200
        req = kv_pb2.KvBatchGetRequest(keys=[b"one-mib"] * times).SerializeToString()
        code, details, _, _ = self.srv.call_raw("/brivak.v1.KvService/BatchGet", req, timeout=30)
        self.assertEqual(code, grpc.StatusCode.OUT_OF_RANGE)
        self.assertRegex(details, r"^Error, encoded message length too large: found \d+ bytes, "
                                  r"the limit is: 67108864 bytes$")
        report("batch-get", times=times, rss_growth_mib=(rss_bytes(self.srv.proc.pid) - before) // MIB)
        self.assertLess(rss_bytes(self.srv.proc.pid) - before, 100 * MIB)
        # A batch within the limit is still answered.
        small = kv_pb2.KvBatchGetRequest(keys=[b"one-mib"] * 2).SerializeToString()
        with grpc.insecure_channel(self.srv.address, options=(("grpc.max_receive_message_length", 8 * MIB),)) as ch:
            method = ch.unary_unary("/brivak.v1.KvService/BatchGet", request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
            answer = kv_pb2.KvBatchGetResponse.FromString(method(small, timeout=10))
        self.assertEqual([len(e.value) for e in answer.entries], [MIB, MIB])

    def test_costly_policy_patterns_keep_writes_quick_and_memory_bounded(self):
        count = 500 if FULL else 100
        before = rss_bytes(self.srv.proc.pid)
        for i in range(count):
            req = policy_pb2.RegisterPolicyRequest(policy=policy_pb2.PolicyRule(
                id="p%d" % i, name="p%d" % i, pattern="*a????????????????????", trigger=2, default_action=2))
            code, details, _, _ = self.srv.call_raw("/brivak.v1.PolicyService/RegisterPolicy",
                                                    req.SerializeToString())
            self.assertEqual(code, grpc.StatusCode.OK, details)
        import random
        rng = random.Random(7)
        slowest = 0.0
        for _ in range(5):
            key = "".join(rng.choice("ab") for _ in range(3000)).encode()
            put = kv_pb2.KvPutRequest(key=key, value=b"x").SerializeToString()
            start = time.monotonic()
            code, details, _, _ = self.srv.call_raw("/brivak.v1.KvService/Put", put, timeout=30)
            slowest = max(slowest, time.monotonic() - start)
            self.assertEqual(code, grpc.StatusCode.OK, details)
        report("policies", count=count, slowest_put_ms=round(slowest * 1000, 1),
               rss_growth_mib=(rss_bytes(self.srv.proc.pid) - before) // MIB)
        # A generous liveness bound: the costly automaton is built once, not per policy.
        self.assertLess(slowest, 2.0)
        self.assertLess(rss_bytes(self.srv.proc.pid) - before, 200 * MIB)
        for i in range(count):
            req = policy_pb2.DeletePolicyRequest(policy_id="p%d" % i).SerializeToString()
            self.srv.call_raw("/brivak.v1.PolicyService/DeletePolicy", req)

    def test_a_huge_namespace_is_echoed_cut_to_one_kibibyte(self):
        req = kv_pb2.KvPutRequest(namespace="n" * 300_000, key=b"k", value=b"v").SerializeToString()
        code, details, _, _ = self.srv.call_raw("/brivak.v1.KvService/Put", req)
        self.assertEqual(code, grpc.StatusCode.PERMISSION_DENIED)
        self.assertEqual(details, "Access denied to namespace '%s...' for tenant 'default'" % ("n" * 1024))


# ----- metrics endpoint -----

class MetricsUnderLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        deadline = time.monotonic() + 10
        while not port_is_listening(cls.srv.metrics_port):
            assert time.monotonic() < deadline
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.srv.metrics_port), timeout=10)

    def read_status(self, sock):
        data = b""
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else None

    def test_slow_and_idle_clients_do_not_stop_a_scrape(self):
        stop = threading.Event()
        drips = []

        def drip():
            s = self.connect()
            drips.append(s)
            try:
                for ch in b"GET /health HTTP/1.1\r\nHost: x\r\n":
                    if stop.wait(0.2):
                        return
                    s.send(bytes([ch]))
            except OSError:
                pass

        threads = [threading.Thread(target=drip) for _ in range(4)]
        for t in threads:
            t.start()
        idle = [self.connect() for _ in range(200)]
        try:
            time.sleep(0.5)
            start = time.monotonic()
            status, _, body = self.srv.http("GET", "/health", timeout=1.0)
            self.assertLess(time.monotonic() - start, 1.0)
            self.assertEqual((status, body), (200, b"OK\n"))
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=10)
            for s in idle + drips:
                s.close()

    def test_a_header_flood_gets_431_in_bounded_memory(self):
        before = rss_bytes(self.srv.proc.pid)
        s = self.connect()
        try:
            line = b"X-Pad: " + b"p" * 1000 + b"\r\n"
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + line * 1000 + b"\r\n")
            self.assertEqual(self.read_status(s), 431)
        finally:
            s.close()
        self.assertLess(abs(rss_bytes(self.srv.proc.pid) - before), 20 * MIB)
        self.assertEqual(self.srv.http("GET", "/health")[0], 200)

    def test_a_large_body_is_refused(self):
        s = self.connect()
        try:
            body = b"b" * MIB
            s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            self.assertEqual(self.read_status(s), 413)
        finally:
            s.close()
        self.assertEqual(self.srv.http("GET", "/health")[0], 200)

    def test_connections_beyond_the_cap_are_closed_and_serving_goes_on(self):
        socks = [self.connect() for _ in range(300)]
        try:
            time.sleep(0.5)
            closed = 0
            for s in socks:
                s.settimeout(0.01)
                try:
                    if s.recv(1) == b"":
                        closed += 1
                except socket.timeout:
                    pass
                except OSError:
                    closed += 1
            self.assertGreaterEqual(closed, 300 - 256)
        finally:
            for s in socks:
                s.close()
        deadline = time.monotonic() + 5
        while True:
            try:
                if self.srv.http("GET", "/health", timeout=1.0)[0] == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
