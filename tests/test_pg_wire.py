"""Black-box tests of the PostgreSQL wire front end: exact bytes over raw sockets, the
password check, the echo executor's answers, real clients (psql, psycopg2, pgbench) and
the start-up step (refused at-rest key, busy port, disabled port)."""

import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Server, free_port, ipv6_loopback_available, run_to_exit

PSQL = shutil.which("psql")
PGBENCH = shutil.which("pgbench")


def be32(n):
    return struct.pack("!i", n)


def first_packet(code, body=b""):
    return be32(8 + len(body)) + be32(code) + body


def startup_packet(params=(("user", "tester"), ("database", "brivak"))):
    body = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in params) + b"\0"
    return first_packet(196608, body)


def message(kind, body=b""):
    return kind + be32(len(body) + 4) + body


def query(sql):
    return message(b"Q", sql.encode() + b"\0")


class Conn:
    """A raw client connection with a bounded, message-framed reader."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_bytes(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_message(self):
        head = self.read_bytes(5)
        (length,) = struct.unpack("!i", head[1:5])
        return head[:1], self.read_bytes(length - 4)

    def read_until_ready(self):
        """Messages up to and including the next ReadyForQuery."""
        out = []
        while True:
            kind, body = self.read_message()
            out.append((kind, body))
            if kind == b"Z":
                return out

    def closed_without_bytes(self):
        """True when the server closes the connection without sending anything more."""
        try:
            return self.sock.recv(1) == b"" and self.buf == b""
        except ConnectionResetError:
            return self.buf == b""

    def startup(self, params=(("user", "tester"), ("database", "brivak"))):
        self.send(startup_packet(params))
        return self.read_until_ready()


def error_fields(body):
    fields = []
    for part in body.rstrip(b"\0").split(b"\0"):
        if part:
            fields.append((part[:1].decode(), part[1:].decode()))
    return fields


def row_answer(messages):
    """(column names, rows, tag, ready status) of a row answer."""
    cols, rows, tag, status = [], [], None, None
    for kind, body in messages:
        if kind == b"T":
            (n,) = struct.unpack("!h", body[:2])
            pos = 2
            for _ in range(n):
                end = body.index(b"\0", pos)
                cols.append(body[pos:end].decode())
                oid, size, mod = struct.unpack("!ihi", body[end + 7:end + 17])
                assert (oid, size, mod) == (25, -1, -1), (oid, size, mod)
                pos = end + 19
        elif kind == b"D":
            (n,) = struct.unpack("!h", body[:2])
            pos, row = 2, []
            for _ in range(n):
                (length,) = struct.unpack("!i", body[pos:pos + 4])
                pos += 4
                row.append(None if length < 0 else body[pos:pos + length].decode())
                pos += max(length, 0)
            rows.append(row)
        elif kind == b"C":
            tag = body.rstrip(b"\0").decode()
        elif kind == b"Z":
            status = body.decode()
    return cols, rows, tag, status


class RawProtocolTest(unittest.TestCase):
    """One server for the byte-level cases; each test opens its own connections."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(pg=True, args=["--debug"]).start()
        cls.srv.wait_pg()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        c = Conn(self.srv.pg_port)
        self.addCleanup(c.close)
        return c

    def test_startup_answer_is_exact(self):
        c = self.connect()
        msgs = c.startup((("user", "tester"), ("application_name", "myapp")))
        self.assertEqual(msgs[0], (b"R", be32(0)))
        self.assertEqual(msgs[1:8], [
            (b"S", b"server_version\0Brivak 2.0.12\0"),
            (b"S", b"server_encoding\0UTF8\0"),
            (b"S", b"client_encoding\0UTF8\0"),
            (b"S", b"DateStyle\0ISO, MDY\0"),
            (b"S", b"integer_datetimes\0on\0"),
            (b"S", b"standard_conforming_strings\0on\0"),
            (b"S", b"application_name\0\0"),
        ])
        kind, body = msgs[8]
        self.assertEqual(kind, b"K")
        conn_id, secret = struct.unpack("!iI", body)
        self.assertGreater(conn_id, 0)
        self.assertEqual(secret, 0)
        self.assertEqual(msgs[9:], [(b"Z", b"I")])

    def test_encryption_requests_are_declined(self):
        c = self.connect()
        c.send(first_packet(80877103))
        self.assertEqual(c.read_bytes(1), b"N")
        c.send(first_packet(80877103))
        self.assertEqual(c.read_bytes(1), b"N")
        c.send(first_packet(80877104))  # GSSENCRequest
        self.assertEqual(c.read_bytes(1), b"N")
        self.assertEqual(c.startup()[-1], (b"Z", b"I"))

    def test_refused_first_packets_close_without_a_byte(self):
        cases = {
            "length 7": be32(7),
            "length 10,241": be32(10241),
            "cancel request": first_packet(80877102, be32(1) + be32(0)),
            "protocol 3.2": first_packet(196610),
        }
        for name, data in cases.items():
            with self.subTest(name):
                c = self.connect()
                c.send(data)
                self.assertTrue(c.closed_without_bytes())

    def test_message_length_out_of_range_closes_without_answer(self):
        for length in (3, 16777217):
            with self.subTest(length=length):
                c = self.connect()
                c.startup()
                c.send(b"Q" + be32(length))
                self.assertTrue(c.closed_without_bytes())

    def test_unsupported_message_then_query(self):
        c = self.connect()
        c.startup()
        c.send(message(b"F", b"abc"))
        msgs = c.read_until_ready()
        self.assertEqual(msgs[0][0], b"E")
        self.assertEqual(error_fields(msgs[0][1]), [("S", "ERROR"), ("V", "ERROR"), ("C", "0A000"),
                                                    ("M", "Unsupported message type: F")])
        self.assertEqual(msgs[1:], [(b"Z", b"I")])
        c.send(query("select 1"))
        self.assertEqual(row_answer(c.read_until_ready())[1], [["Executed: select 1"]])

    def test_extended_query_run_gets_one_error_and_one_ready(self):
        c = self.connect()
        c.startup()
        c.send(message(b"P", b"\0select 1\0\0\0") + message(b"B", b"\0\0\0\0\0\0\0\0") +
               message(b"D", b"P\0") + message(b"E", b"\0\0\0\0\0") + message(b"S"))
        msgs = c.read_until_ready()
        self.assertEqual(len(msgs), 2)
        self.assertEqual(error_fields(msgs[0][1])[2:], [("C", "0A000"), ("M", "Unsupported message type: P")])
        self.assertEqual(msgs[1], (b"Z", b"I"))
        c.send(query("SHOW x ;"))
        self.assertEqual(row_answer(c.read_until_ready())[:2], (["x "], [["on"]]))

    def test_blank_query_and_terminate(self):
        c = self.connect()
        c.startup()
        c.send(query(" \n\t"))
        self.assertEqual(c.read_until_ready(), [(b"I", b""), (b"Z", b"I")])
        c.send(message(b"X"))
        self.assertTrue(c.closed_without_bytes())

    def test_echo_answers(self):
        c = self.connect()
        c.startup()
        cases = [
            ("SHOW x ;", (["x "], [["on"]], "SELECT 1", "I")),
            ("  select 1  ", (["result"], [["Executed: select 1"]], "SELECT 1", "I")),
            ("reset all", ([], [], "SET", "I")),
            ("SET", (["result"], [["Executed: SET"]], "SELECT 1", "I")),
            ("\u017fet x = 1", ([], [], "SET", "I")),
            ("begin", (["result"], [["Executed: begin"]], "SELECT 1", "T")),
            ("commit", (["result"], [["Executed: commit"]], "SELECT 1", "I")),
        ]
        for sql, want in cases:
            with self.subTest(sql):
                c.send(query(sql))
                self.assertEqual(row_answer(c.read_until_ready()), want)

    def test_debug_lines_name_the_connection(self):
        c = self.connect()
        msgs = c.startup()
        conn_id = struct.unpack("!i", msgs[8][1][:4])[0]
        c.send(query("select 42") + message(b"X"))
        self.assertEqual(row_answer(c.read_until_ready())[1], [["Executed: select 42"]])
        self.assertTrue(c.closed_without_bytes())
        self.assertTrue(self.srv.wait_for_output("PG wire client %d sent Terminate" % conn_id))
        out = self.srv.stdout()
        self.assertIn("brivak_grpc::pg_wire: PG query (conn=%d): select 42" % conn_id, out)
        self.assertRegex(out, r"PG wire connection from 127\.0\.0\.1:\d+ \(id=%d\)" % conn_id)


class ConnectionNumbersTest(unittest.TestCase):
    def test_first_two_clients_get_one_and_two(self):
        with Server(pg=True) as srv:
            srv.wait_pg()
            ids = []
            for _ in range(2):
                c = Conn(srv.pg_port)
                try:
                    ids.append(struct.unpack("!i", c.startup()[8][1][:4])[0])
                finally:
                    c.close()
            self.assertEqual(ids, [1, 2])
            self.assertIn("brivak_grpc::pg_wire: PG wire server listening on 127.0.0.1:%d" % srv.pg_port,
                          srv.stdout())
            self.assertIn("PG wire protocol using echo executor (set --pg-data-dir to enable real SQL)",
                          srv.stdout())


class PasswordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(pg=True, env={"BRIVAK_PG_PASSWORD": "pw"}).start()
        cls.srv.wait_pg()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def authenticate(self, password):
        c = Conn(self.srv.pg_port)
        self.addCleanup(c.close)
        c.send(startup_packet())
        self.assertEqual(c.read_message(), (b"R", be32(3)))
        c.send(message(b"p", password))
        return c

    def test_right_password_with_or_without_zero(self):
        for sent in (b"pw\0", b"pw"):
            with self.subTest(sent=sent):
                c = self.authenticate(sent)
                self.assertEqual(c.read_until_ready()[-1], (b"Z", b"I"))

    def test_wrong_password_is_fatal_and_logged(self):
        c = self.authenticate(b"PW\0")
        kind, body = c.read_message()
        self.assertEqual(kind, b"E")
        self.assertEqual(error_fields(body), [("S", "FATAL"), ("C", "28P01"),
                                              ("M", "password authentication failed")])
        self.assertTrue(c.closed_without_bytes())
        self.assertTrue(self.srv.wait_for_output("PG wire: password authentication failed (conn="))
        out = self.srv.stdout()
        self.assertIn("PG wire: cleartext-password authentication ENABLED", out)

    @unittest.skipUnless(PSQL, "psql is not installed")
    def test_psql_with_password(self):
        out = subprocess.run([PSQL, "-X", "-A", "-t", "-c", "select 1"], env=self.srv.pg_env("pw"),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "Executed: select 1")
        bad = subprocess.run([PSQL, "-X", "-A", "-t", "-c", "select 1"], env=self.srv.pg_env("nope"),
                             capture_output=True, text=True, timeout=30)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("password authentication failed", bad.stderr)


class RealClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(pg=True).start()
        cls.srv.wait_pg()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    @unittest.skipUnless(PSQL, "psql is not installed")
    def test_psql(self):
        # libpq's default sslmode (prefer): an SSLRequest, declined, then the startup packet.
        env = self.srv.pg_env()
        del env["PGSSLMODE"]
        out = subprocess.run([PSQL, "-X", "-A", "-t", "-h", "127.0.0.1", "-p", str(self.srv.pg_port),
                              "-c", "select 1"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "Executed: select 1")

    def test_psycopg2_autocommit(self):
        import psycopg2
        conn = psycopg2.connect(host="127.0.0.1", port=self.srv.pg_port, user="tester", dbname="brivak",
                                sslmode="disable", connect_timeout=10)
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute("select 1")
                self.assertEqual(cur.fetchall(), [("Executed: select 1",)])
                self.assertEqual([d[0] for d in cur.description], ["result"])
                cur.execute("SHOW search_path")
                self.assertEqual(cur.fetchall(), [("on",)])
        finally:
            conn.close()

    @unittest.skipUnless(PGBENCH, "pgbench is not installed")
    def test_pgbench_simple_protocol(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "select1.sql")
            with open(script, "w") as f:
                f.write("SELECT 1;\n")
            out = subprocess.run([PGBENCH, "-n", "-M", "simple", "-f", script, "-c", "4", "-j", "2", "-t", "50"],
                                 env=self.srv.pg_env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr + out.stdout)
        self.assertIn("number of transactions actually processed: 200/200", out.stdout)


class StartupTest(unittest.TestCase):
    def test_invalid_at_rest_key_refuses_to_start(self):
        with tempfile.TemporaryDirectory() as parent:
            data_dir = os.path.join(parent, "pgdata")
            key = base64.b64encode(os.urandom(31)).decode()
            srv = Server(pg=True, args=["--pg-data-dir", data_dir], env={"BRIVAK_ENCRYPTION_KEY": key})
            srv.start(wait=False)
            try:
                self.assertEqual(srv.wait_exit(30), 1)
            finally:
                srv.stop()
            self.assertIn("encryption key is configured but invalid (must be base64 of exactly 32 bytes); "
                          "refusing to start the PG SQL database at '%s'" % data_dir, srv.stderr())
            self.assertFalse(os.path.exists(data_dir))

    def test_busy_port_is_logged_and_grpc_serves_on(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        try:
            srv = Server(pg=True)
            srv.pg_port = blocker.getsockname()[1]
            with srv:
                self.assertTrue(srv.wait_for_output("Failed to bind PG wire server to 127.0.0.1:%d: "
                                                    % srv.pg_port))
                self.assertEqual(srv.health_check()[1], 1)
        finally:
            blocker.close()

    def test_disabled_port_reads_nothing(self):
        with tempfile.TemporaryDirectory() as parent:
            data_dir = os.path.join(parent, "pgdata")
            env = {"BRIVAK_ENCRYPTION_KEY": "not base64", "BRIVAK_PG_PASSWORD": "pw"}
            with Server(pg=False, args=["--pg-data-dir", data_dir], env=env) as srv:
                out = srv.stdout()
                self.assertIn("PG wire protocol disabled", out)
                self.assertNotIn("cleartext-password", out)
                self.assertFalse(os.path.exists(data_dir))

    def test_data_dir_warns_off_loopback_and_accepts_a_valid_key(self):
        host = "[::1]" if ipv6_loopback_available() else None
        if host is None:
            self.skipTest("no IPv6 loopback")
        with tempfile.TemporaryDirectory() as parent:
            data_dir = os.path.join(parent, "pgdata")
            key = base64.b64encode(os.urandom(32)).decode()
            with Server(pg=True, host=host, args=["--pg-data-dir", data_dir],
                        env={"BRIVAK_ENCRYPTION_KEY": key}) as srv:
                srv.wait_pg()
                self.assertIn("PG wire protocol is serving a WRITABLE SQL database on non-loopback address "
                              "'[::1]' with NO authentication (trust auth).", srv.stdout())
                c = socket.create_connection(("::1", srv.pg_port), timeout=5)
                try:
                    c.sendall(startup_packet() + message(b"X"))
                    data = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                finally:
                    c.close()
                self.assertTrue(data.endswith(b"Z\0\0\0\x05I"), data)
                self.assertIn("PG wire server listening on [::1]:%d" % srv.pg_port, srv.stdout())
        with tempfile.TemporaryDirectory() as parent:
            data_dir = os.path.join(parent, "pgdata")
            with Server(pg=True, args=["--pg-data-dir", data_dir]) as srv:
                srv.wait_pg()
                self.assertNotIn("WRITABLE", srv.stdout())


if __name__ == "__main__":
    unittest.main()
