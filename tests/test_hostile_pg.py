"""brivak-grpc-server's PostgreSQL listener against hostile clients: idle and half-started
connections from one address, spent descriptors, slow statements queued behind one
another, answers their clients never read and huge unauthenticated passwords. During each
attack the gRPC health check answers within 1 s, the resident size stays under 1 GiB, the
process lives on and a well-behaved PostgreSQL client is served.

Every load is bounded in count and time and stays on the loopback interface (other
addresses of 127.0.0.0/8 stand for other peers). The volumes are scaled down from the
figures of the attacks they stand for so the file runs in well under a minute.
"""

import re
import selectors
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

import grpc

from harness import Server
from test_hostile import HealthProbe, LimitedServer, rss_bytes
from test_ws_hostile import close_all, ensure_client_descriptors

MIB = 1024 * 1024
GIB = 1024 * MIB
SSL_REQUEST = struct.pack(">II", 8, 80877103)


def startup_packet():
    body = struct.pack(">I", 196608) + b"user\0tester\0database\0brivak\0\0"
    return struct.pack(">I", len(body) + 4) + body


def query_message(sql):
    body = sql.encode() + b"\0"
    return b"Q" + struct.pack(">I", len(body) + 4) + body


def connect_from(source, port, timeout=5.0):
    """A TCP connection to the listener from the loopback address `source`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def wait_closed(socks, within):
    """The sockets of `socks` the server closes within `within` seconds (what it sends
    before is read and dropped)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = []
    deadline = time.monotonic() + within
    while len(closed) < len(socks):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for key, _ in sel.select(timeout=min(left, 0.5)):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                closed.append(key.fileobj)
    sel.close()
    return closed


class Watch:
    """Health probes (1 s deadline, one channel opened before the attack) and resident-size
    samples for the length of a `with` block; checks both at its end."""

    def __init__(self, test, srv):
        self.test, self.srv = test, srv
        self.probe = HealthProbe(srv.address, timeout=1.0, interval=0.2)
        self.peak_rss = 0
        self.stop = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self.stop.is_set():
            try:
                self.peak_rss = max(self.peak_rss, rss_bytes(self.srv.proc.pid))
            except OSError:
                return
            self.stop.wait(0.1)

    def __enter__(self):
        self.probe.start()
        self.sampler.start()
        deadline = time.monotonic() + 10
        while self.probe.count == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.probe.finish()
        self.stop.set()
        self.sampler.join(timeout=5)
        if exc[0] is None:
            self.test.assertIsNone(self.srv.proc.poll(), "the server died\n" + self.srv.stdout()[-3000:])
            self.test.assertGreater(self.probe.count, 0)
            self.test.assertEqual(self.probe.failures, 0, "health failed %d of %d times" %
                                  (self.probe.failures, self.probe.count))
            self.test.assertLess(self.probe.slowest, 1.0)
            self.test.assertLess(self.peak_rss, GIB)
        return False


def served(srv, password=None, sql="SHOW x", within=5.0):
    """Seconds a new psycopg2 client takes to connect and get an answer to `sql`."""
    import psycopg2
    start = time.monotonic()
    conn = psycopg2.connect(host="127.0.0.1", port=srv.pg_port, user="tester", dbname="brivak",
                            sslmode="disable", connect_timeout=int(within), password=password)
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(sql)
            cur.fetchall()
    finally:
        conn.close()
    return time.monotonic() - start


class ListenerLimitsTest(unittest.TestCase):
    def test_idle_and_half_started_connections_are_capped_per_address_and_closed_after_ten_seconds(self):
        attackers = 1200  # one address; its cap is a tenth of 10,000 (less with fewer descriptors)
        ensure_client_descriptors(attackers + 256)
        with Server(pg=True, metrics=False) as srv:
            srv.wait_pg()
            with Watch(self, srv):
                socks = []
                try:
                    openings = [b"", startup_packet()[:10], SSL_REQUEST]
                    for i in range(attackers):
                        s = connect_from("127.0.0.2", srv.pg_port)
                        if openings[i % 3]:
                            s.sendall(openings[i % 3])
                        socks.append(s)
                    past_cap = wait_closed(socks, within=2.0)
                    found = re.search(r"limit per peer address reached \((\d+) from 127\.0\.0\.2\)", srv.stdout())
                    self.assertIsNotNone(found, srv.stdout()[-3000:])
                    cap = int(found.group(1))
                    self.assertLessEqual(cap, 1000)
                    self.assertEqual(len(past_cap), attackers - cap)
                    self.assertLess(served(srv), 2.0)
                    closed_at_once = set(past_cap)
                    held = [s for s in socks if s not in closed_at_once]
                    timed_out = wait_closed(held, within=12.0)
                    self.assertEqual(len(timed_out), len(held))
                    self.assertLess(served(srv), 2.0)
                finally:
                    close_all(socks)
            out = srv.stdout()
            self.assertLessEqual(out.count("PG wire connection limit per peer address reached"), 2)

    def test_spent_descriptors_back_off_and_log_once(self):
        # 512 descriptors: idle connections to the gateway (up to 256) and the gRPC port (up
        # to 149, from several addresses, as each address may hold only a few) leave the
        # PostgreSQL listener none to accept with. They are given time to be accepted before
        # the PostgreSQL connections come, so it is that listener that runs out.
        ensure_client_descriptors(1200)
        with LimitedServer(512, metrics=False, ws=True, pg=True) as srv:
            srv.wait_pg()
            with Watch(self, srv):
                socks = []
                try:
                    for _ in range(300):
                        socks.append(socket.create_connection(("127.0.0.1", srv.ws_port), timeout=5))
                    for i in range(200):
                        socks.append(connect_from("127.0.2.%d" % (1 + i // 10), srv.port))
                    time.sleep(1.5)
                    for i in range(300):
                        socks.append(connect_from("127.0.1.%d" % (1 + i // 20), srv.pg_port))
                    time.sleep(3.0)
                finally:
                    close_all(socks)
                # The server notices the closed connections as it reads them; until then a
                # new one may still find the listener at its cap and be closed at once.
                import psycopg2
                took = None
                deadline = time.monotonic() + 5.0
                while took is None:
                    try:
                        took = served(srv, within=5.0)
                    except psycopg2.OperationalError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.1)
                self.assertLess(took, 3.0)
            out = srv.stdout()
            self.assertIn("PG wire accept error: Too many open files", out, out[-3000:])
            self.assertEqual(out.count("PG wire accept error"), 1)
            self.assertIn("is accepting connections again", out)


class SqlServerMixin:
    def start_sql_server(self, **kwargs):
        self.data_dir = tempfile.mkdtemp(prefix="brivak-hostile-pg-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        srv = Server(pg=True, metrics=False, args=["--pg-data-dir", self.data_dir], **kwargs)
        srv.start()
        self.addCleanup(srv.stop)
        srv.wait_pg()
        return srv


class StatementsTest(SqlServerMixin, unittest.TestCase):
    def test_queued_slow_statements_leave_the_services_pool_free(self):
        srv = self.start_sql_server()
        # A self-join that takes at least 0.4 s here: with 20 of them queued, a services pool
        # they held would keep GetStats waiting for several of them.
        slow = "SELECT count(*) FROM n x CROSS JOIN n y WHERE x.a + y.a = -1"
        conn = srv.pg_connect()
        rows = 0
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE n (a INT)")
            target = 500
            while True:
                while rows < target:
                    cur.execute("INSERT INTO n (a) VALUES " + ", ".join("(%d)" % (rows + i) for i in range(100)))
                    rows += 100
                took = served(srv, sql=slow, within=30)
                if took >= 0.4 or rows >= 4000:
                    break
                # The join's time grows with the square of the rows.
                target = rows + max(100, int(rows * (min(4.0, 0.5 / took) ** 0.5 - 1)) // 100 * 100)
        conn.close()
        answers, errors = [], []

        def run():
            try:
                c = srv.pg_connect()
                with c.cursor() as cur:
                    cur.execute(slow)
                    answers.append(cur.fetchall())
                c.close()
            except Exception as e:  # noqa: BLE001  (reported by the assertion below)
                errors.append(e)

        with Watch(self, srv):
            threads = [threading.Thread(target=run, daemon=True) for _ in range(20)]
            for t in threads:
                t.start()
            # While statements wait for their turn, the threads they came in on serve other
            # connections: a new client's start-up and lone SHOW need no turn, and are
            # answered before half the queue (at least 8 s of statements) has run.
            time.sleep(0.5)
            served(srv, sql="SHOW x", within=30)
            self.assertLess(len(answers) + len(errors), 10, "SHOW waited for the queued statements")
            slowest, calls = 0.0, 0
            deadline = time.monotonic() + 20 * took + 30
            while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
                start = time.monotonic()
                code, _, _, _ = srv.call_raw("/brivak.v1.VectorIndexService/GetStats", b"", timeout=1.0)
                slowest = max(slowest, time.monotonic() - start)
                calls += 1
                self.assertNotEqual(code, grpc.StatusCode.DEADLINE_EXCEEDED,
                                    "GetStats waited behind the statements (each takes %.2f s)" % took)
                time.sleep(0.1)
            for t in threads:
                t.join(timeout=60)
        self.assertEqual(errors, [])
        self.assertEqual(answers, [[("0",)]] * 20)
        self.assertGreater(calls, 3)
        self.assertLess(slowest, 1.0)


class AnswerBudgetTest(SqlServerMixin, unittest.TestCase):
    def test_answers_nobody_reads_are_bounded_and_a_statement_past_the_budget_is_refused(self):
        srv = self.start_sql_server()
        conn = srv.pg_connect()
        cur = conn.cursor()
        cur.execute("CREATE TABLE big (v TEXT)")
        cur.execute("CREATE TABLE small (k INT)")
        text = "x" * 1000
        for _ in range(10):
            cur.execute("INSERT INTO big (v) VALUES " + ", ".join("('%s')" % text for _ in range(100)))
        cur.execute("INSERT INTO small (k) VALUES " + ", ".join("(%d)" % i for i in range(20)))
        # About 40 MB of text rows: seven fit the 256 MiB budget.
        huge = "SELECT a.v, b.k, a.v FROM big a CROSS JOIN small b"
        refused = "Too many answers waiting for their readers"

        import psycopg2
        with Watch(self, srv):
            socks = []
            try:
                for _ in range(16):
                    s = socket.create_connection(("127.0.0.1", srv.pg_port), timeout=5)
                    s.sendall(startup_packet() + query_message(huge))
                    socks.append(s)  # never read
                deadline = time.monotonic() + 40
                message = None
                while message is None and time.monotonic() < deadline:
                    try:
                        cur.execute(huge)
                        cur.fetchall()
                    except psycopg2.Error as e:
                        message = str(e)
                        self.assertEqual(e.pgcode, "53000")
                self.assertIsNotNone(message, "the budget was never reached")
                self.assertIn(refused, message)
                # The connection that was refused serves on.
                cur.execute("SELECT count(*) FROM big")
                self.assertEqual(cur.fetchall(), [("1000",)])
                self.assertLess(served(srv, sql="SELECT count(*) FROM small"), 2.0)
            finally:
                close_all(socks)
            # Once the readers are gone their answers are given back.
            deadline = time.monotonic() + 10
            while True:
                try:
                    cur.execute(huge)
                    self.assertEqual(len(cur.fetchall()), 20000)
                    break
                except psycopg2.Error as e:
                    self.assertIn(refused, str(e))
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.2)
        conn.close()


class UnauthenticatedBytesTest(unittest.TestCase):
    def test_huge_passwords_before_authentication_are_bounded(self):
        attackers = 60
        sent_each = 12 * MIB  # of an announced 16 MiB PasswordMessage
        with Server(pg=True, metrics=False, env={"BRIVAK_PG_PASSWORD": "secret"}) as srv:
            srv.wait_pg()
            outcome = {}  # attacker -> seconds until the server closed it
            start = time.monotonic()

            def attack(i):
                try:
                    s = socket.create_connection(("127.0.0.1", srv.pg_port), timeout=15)
                except OSError:
                    outcome[i] = 0.0
                    return
                try:
                    s.sendall(startup_packet())
                    s.recv(64)  # AuthenticationCleartextPassword
                    s.sendall(b"p" + struct.pack(">I", 16 * MIB))
                    chunk = b"p" * MIB
                    for _ in range(sent_each // MIB):
                        s.sendall(chunk)
                    s.recv(1)
                except OSError:
                    pass
                finally:
                    outcome[i] = time.monotonic() - start
                    s.close()

            with Watch(self, srv):
                threads = [threading.Thread(target=attack, args=(i,), daemon=True) for i in range(attackers)]
                for t in threads:
                    t.start()
                time.sleep(1.0)
                self.assertLess(served(srv, password="secret"), 2.0)
                for t in threads:
                    t.join(timeout=30)
                self.assertLess(served(srv, password="secret"), 2.0)
            # The budget holds four such messages at most; the rest were closed as they grew,
            # long before the start-up deadline closed those it held.
            self.assertEqual(len(outcome), attackers)
            self.assertGreaterEqual(sum(1 for t in outcome.values() if t < 8.0), attackers - 4, sorted(outcome.values()))


if __name__ == "__main__":
    unittest.main()
