"""Black-box tests of SQL on the persistent store: a server with --pg-data-dir, driven by
psql, psycopg2 and raw protocol bytes (ReadyForQuery status), including a kill -9 and a
restart over the same directory."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Server

PSQL = shutil.which("psql")


def be32(n):
    return struct.pack("!i", n)


def startup_packet():
    body = b"user\0tester\0database\0brivak\0\0"
    return be32(8 + len(body)) + be32(196608) + body


def query(sql):
    body = sql.encode() + b"\0"
    return b"Q" + be32(len(body) + 4) + body


class RawClient:
    """One connection speaking the simple query protocol; `run` returns the messages of one
    answer up to and including ReadyForQuery as (type, body) pairs."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.sock.sendall(startup_packet())
        self._until_ready()

    def _message(self):
        deadline = time.monotonic() + 10
        while True:
            if len(self.buf) >= 5:
                length = struct.unpack("!i", self.buf[1:5])[0]
                if len(self.buf) >= 1 + length:
                    kind, body = self.buf[:1], self.buf[5:1 + length]
                    self.buf = self.buf[1 + length:]
                    return kind, body
            if time.monotonic() > deadline:
                raise TimeoutError("no complete message")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def _until_ready(self):
        out = []
        for _ in range(100000):
            kind, body = self._message()
            out.append((kind, body))
            if kind == b"Z":
                return out
        raise AssertionError("no ReadyForQuery")

    def run(self, sql):
        self.sock.sendall(query(sql))
        return self._until_ready()

    def status_and_error(self, sql):
        msgs = self.run(sql)
        error = None
        for kind, body in msgs:
            if kind == b"E":
                fields = dict((f[:1], f[1:].decode()) for f in body.split(b"\0") if f)
                error = fields.get(b"M")
        return msgs[-1][1].decode(), error

    def close(self):
        try:
            self.sock.sendall(b"X" + be32(4))
        finally:
            self.sock.close()


class SqlServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_dir = os.path.join(self.tmp.name, "pgdata")
        self.srv = self.start_server()

    def tearDown(self):
        self.srv.stop()
        self.tmp.cleanup()

    def start_server(self):
        srv = Server(pg=True, args=["--pg-data-dir", self.data_dir])
        srv.start()
        srv.wait_pg()
        return srv

    def psql(self, sql):
        """(stdout, stderr) of `psql -X -A -t -c sql`."""
        r = subprocess.run([PSQL, "-X", "-A", "-t", "-c", sql], env=self.srv.pg_env(),
                           capture_output=True, text=True, timeout=30)
        return r.stdout.strip("\n"), r.stderr.strip("\n")

    def connect(self):
        return self.srv.pg_connect()

    def rows(self, conn, sql):
        with conn.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall()

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_psql_statements_and_refusals(self):
        cases = [
            ("CREATE TABLE t (id INT, name TEXT)", "CREATE TABLE", ""),
            ("INSERT INTO t VALUES (1, 'a'), (2, 'b')", "INSERT 0 2", ""),
            ("SELECT name FROM t WHERE id = 2", "b", ""),
            ("SELECT 1", "", "ERROR:  Invalid argument: SELECT requires FROM clause"),
            ("SELECT ?", "", "ERROR:  Invalid argument: Query contains 1 placeholders but only 0 parameters provided"),
            ("SELECT * FROM t LIMIT 1+1", "", "ERROR:  Invalid argument: LIMIT/OFFSET must be an integer literal"),
            ("SELECT * FROM (SELECT 1) s", "", "ERROR:  Not implemented: Subqueries not yet supported"),
            ("SAVEPOINT a", "", "ERROR:  Not implemented: SAVEPOINT not yet implemented"),
            ("SELECT id + 1 AS n, * FROM t ORDER BY id DESC", "3|2|b\n2|1|a", ""),
            ("RELATE a->b->c", "", "ERROR:  Not implemented: RELATE not yet implemented \u2014 graph execution engine required"),
        ]
        for sql, out, err in cases:
            with self.subTest(sql=sql):
                got_out, got_err = self.psql(sql)
                self.assertEqual(got_out, out)
                self.assertEqual(got_err, err)

    def test_values_order_and_operators(self):
        conn = self.connect()
        try:
            for sql in ["CREATE TABLE f (x DOUBLE, b BOOL)",
                        "INSERT INTO f VALUES (3.0, TRUE), (0.1, FALSE), (-0.0, NULL), (1e21, TRUE)",
                        "CREATE TABLE e (a INT, s TEXT)",
                        "INSERT INTO e VALUES (7, 'abc'), (-7, NULL)"]:
                with conn.cursor() as cur:
                    cur.execute(sql)
            self.assertEqual(self.rows(conn, "SELECT x, b FROM f ORDER BY x"),
                             [("-0", None), ("0.1", "f"), ("3", "t"), ("1000000000000000000000", "t")])
            cases = [
                ("a / 2 = 3", ["7"]),
                ("a % 2 = -1", ["-7"]),
                ("s LIKE '_b_'", ["7"]),
                ("s < 'b' ORDER BY a", ["-7", "7"]),
                ("'ab' || a = 'ab7'", ["7"]),
                ("a + 9223372036854775807 < 0", ["7"]),
            ]
            for where, expected in cases:
                with self.subTest(where=where):
                    self.assertEqual([r[0] for r in self.rows(conn, "SELECT a FROM e WHERE " + where)], expected)
        finally:
            conn.close()

    def test_ready_for_query_follows_the_connection_transaction(self):
        c = RawClient(self.srv.pg_port)
        other = RawClient(self.srv.pg_port)
        try:
            self.assertEqual(c.status_and_error("CREATE TABLE t (id INT)"), ("I", None))
            got = [c.status_and_error(sql) for sql in ["BEGIN", "BEGIN", "COMMIT", "COMMIT"]]
            self.assertEqual(got, [("T", None), ("E", "Transaction error: Transaction already active"),
                                   ("I", None), ("I", "Transaction error: No active transaction")])
            self.assertEqual(c.status_and_error("BEGIN"), ("T", None))
            self.assertEqual(c.status_and_error("INSERT INTO t VALUES (1)"), ("T", None))
            # The other connection has no transaction and does not see the uncommitted row.
            self.assertEqual(other.status_and_error("COMMIT"), ("I", "Transaction error: No active transaction"))
            self.assertFalse([m for m in other.run("SELECT id FROM t") if m[0] == b"D"])
            self.assertEqual(c.status_and_error("END"), ("I", None))
            self.assertEqual(len([m for m in other.run("SELECT id FROM t") if m[0] == b"D"]), 1)
            # A connection that closes inside a transaction leaves nothing behind.
            self.assertEqual(c.status_and_error("BEGIN"), ("T", None))
            self.assertEqual(c.status_and_error("INSERT INTO t VALUES (2)"), ("T", None))
        finally:
            c.close()
        try:
            deadline = time.monotonic() + 10
            rows = None
            while time.monotonic() < deadline:
                rows = [m for m in other.run("SELECT id FROM t") if m[0] == b"D"]
                if len(rows) == 1:
                    break
                time.sleep(0.05)
            self.assertEqual(len(rows), 1)
            self.assertEqual(other.status_and_error("INSERT INTO t VALUES (3)"), ("I", None))
        finally:
            other.close()

    def test_rows_survive_kill_and_come_back_with_their_table(self):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE t (id INT, name TEXT)")
                cur.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        finally:
            conn.close()
        self.srv.proc.kill()
        self.srv.proc.wait(timeout=30)
        self.srv.stop()
        self.srv = self.start_server()
        conn = self.connect()
        try:
            # The table's definition was stored with its rows: no CREATE TABLE again.
            self.assertEqual(self.rows(conn, "SELECT id FROM t ORDER BY id"), [("1",), ("2",)])
            with conn.cursor() as cur:
                cur.execute("INSERT INTO t VALUES (3, 'c')")
            self.assertEqual(self.rows(conn, "SELECT id, name FROM t"), [("1", "a"), ("2", "b"), ("3", "c")])
        finally:
            conn.close()

    def test_failed_insert_writes_nothing(self):
        conn = self.connect()
        try:
            import psycopg2
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE v (id INT NOT NULL, name TEXT)")
                for sql, text in [
                    ("INSERT INTO v VALUES (1, 'a'), (NULL, 'b')",
                     "Constraint violation: NOT NULL constraint failed: v.id"),
                    ("INSERT INTO v VALUES (1, 'a'), (2, 3)",
                     "Type error: Column 'name' of type Text cannot hold a value of kind Int"),
                ]:
                    with self.subTest(sql=sql):
                        with self.assertRaises(psycopg2.Error) as ctx:
                            cur.execute(sql)
                        self.assertEqual(ctx.exception.pgerror.strip(), "ERROR:  " + text)
            self.assertEqual(self.rows(conn, "SELECT id FROM v"), [])
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
