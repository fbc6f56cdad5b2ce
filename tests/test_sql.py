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

    def kinds_and_tags(self, msgs):
        """The message types of one answer, CommandComplete shown with its tag."""
        out = []
        for kind, body in msgs:
            out.append("C:" + body.rstrip(b"\0").decode() if kind == b"C" else kind.decode())
        return out

    def test_a_query_of_several_statements_runs_each_in_order(self):
        c = RawClient(self.srv.pg_port)
        try:
            self.assertEqual(c.status_and_error("CREATE TABLE t (a INT, s TEXT)"), ("I", None))
            cases = [
                # One answer per statement, then one ReadyForQuery.
                ("INSERT INTO t VALUES (1, 'x;y'); SELECT a, s FROM t; DELETE FROM t WHERE a = 0",
                 ["C:INSERT 0 1", "T", "D", "C:SELECT 1", "C:DELETE 0", "Z"]),
                # Empty statements between semicolons are skipped; separators alone are an empty query.
                (";; INSERT INTO t VALUES (2, 'it''s; fine') ;;", ["C:INSERT 0 1", "Z"]),
                (" ; ; ", ["I", "Z"]),
                # The first error ends the Query and rolls back what ran before it.
                ("INSERT INTO t VALUES (3, 'a'); SELECT 1; INSERT INTO t VALUES (4, 'b')",
                 ["C:INSERT 0 1", "E", "Z"]),
                # A parse error anywhere runs nothing.
                ("INSERT INTO t VALUES (5, 'a'); SELEC a FROM t", ["E", "Z"]),
            ]
            for sql, want in cases:
                with self.subTest(sql=sql):
                    self.assertEqual(self.kinds_and_tags(c.run(sql)), want)
            rows = [m for m in c.run("SELECT a, s FROM t ORDER BY a") if m[0] == b"D"]
            self.assertEqual(len(rows), 2)
            self.assertIn(b"it's; fine", rows[1][1])
        finally:
            c.close()

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_psql_and_psycopg2_send_several_statements_in_one_query(self):
        self.assertEqual(self.psql("CREATE TABLE t (a INT)"), ("CREATE TABLE", ""))
        out, err = self.psql("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); DELETE FROM t WHERE a = 1")
        self.assertEqual((out.splitlines(), err), (["INSERT 0 1", "INSERT 0 1", "DELETE 1"], ""))
        self.assertEqual(self.psql("SELECT a FROM t"), ("2", ""))
        # The failing statement rolls back the whole Query and nothing after it runs.
        out, err = self.psql("INSERT INTO t VALUES (3); SELECT 1; INSERT INTO t VALUES (4)")
        self.assertEqual(err, "ERROR:  Invalid argument: SELECT requires FROM clause")
        self.assertEqual(self.psql("SELECT a FROM t"), ("2", ""))
        conn = self.connect()
        try:
            import psycopg2
            with conn.cursor() as cur:
                cur.execute("INSERT INTO t VALUES (10); INSERT INTO t VALUES (11)")
                with self.assertRaises(psycopg2.Error):
                    cur.execute("INSERT INTO t VALUES (12); INSERT INTO t VALUES ('twelve')")
            self.assertEqual(self.rows(conn, "SELECT a FROM t ORDER BY a"), [("2",), ("10",), ("11",)])
        finally:
            conn.close()

    def test_failed_block_refuses_statements_and_commit_rolls_back(self):
        import psycopg2
        c = RawClient(self.srv.pg_port)
        try:
            self.assertEqual(c.status_and_error("CREATE TABLE t (a INT)"), ("I", None))
            self.assertEqual(c.status_and_error("BEGIN"), ("T", None))
            self.assertEqual(c.status_and_error("INSERT INTO t VALUES (1)"), ("T", None))
            self.assertEqual(c.status_and_error("SELECT 1"), ("E", "Invalid argument: SELECT requires FROM clause"))
            msgs = c.run("INSERT INTO t VALUES (2)")
            fields = dict((f[:1], f[1:].decode()) for f in msgs[0][1].split(b"\0") if f)
            self.assertEqual((fields[b"C"], fields[b"M"], msgs[-1][1]), (
                "25P02", "current transaction is aborted, commands ignored until end of transaction block", b"E"))
            self.assertEqual(self.kinds_and_tags(c.run("COMMIT")), ["C:ROLLBACK", "Z"])
            self.assertEqual(c.status_and_error("SELECT a FROM t"), ("I", None))
            self.assertFalse([m for m in c.run("SELECT a FROM t") if m[0] == b"D"])
        finally:
            c.close()
        # psycopg2 outside autocommit: its own BEGIN, then the same refusal and a silent rollback.
        conn = self.connect()
        conn.autocommit = False
        try:
            with conn.cursor() as cur:
                cur.execute("INSERT INTO t VALUES (3)")
                with self.assertRaises(psycopg2.Error):
                    cur.execute("SELECT 1")
                with self.assertRaises(psycopg2.Error) as ctx:
                    cur.execute("INSERT INTO t VALUES (4)")
                self.assertEqual(ctx.exception.pgcode, "25P02")
            conn.commit()
            conn.autocommit = True
            self.assertEqual(self.rows(conn, "SELECT a FROM t"), [])
        finally:
            conn.close()

    def test_write_conflict_inside_a_block_commits_nothing(self):
        import psycopg2
        a = self.connect()
        b = self.connect()
        try:
            with a.cursor() as cur:
                cur.execute("CREATE TABLE c (k INT, v INT)")
                cur.execute("INSERT INTO c VALUES (1, 0)")
            a.autocommit = False
            b.autocommit = False
            with a.cursor() as ca, b.cursor() as cb:
                ca.execute("UPDATE c SET v = 1 WHERE k = 1")
                cb.execute("INSERT INTO c VALUES (100, 100)")
                with self.assertRaises(psycopg2.Error) as ctx:
                    cb.execute("UPDATE c SET v = 2 WHERE k = 1")
                self.assertIn("Write-write conflict", str(ctx.exception))
                for sql in ["INSERT INTO c VALUES (200, 200)", "INSERT INTO c VALUES (300, 300)"]:
                    with self.assertRaises(psycopg2.Error) as ctx:
                        cb.execute(sql)
                    self.assertEqual(ctx.exception.pgcode, "25P02")
            b.commit()
            a.commit()
            a.autocommit = True
            self.assertEqual(self.rows(a, "SELECT k, v FROM c ORDER BY k"), [("1", "1")])
            if PSQL:
                # The same with psql as the second client: its COMMIT answers ROLLBACK.
                a.autocommit = False
                with a.cursor() as ca:
                    ca.execute("UPDATE c SET v = 3 WHERE k = 1")
                script = ("BEGIN;\nINSERT INTO c VALUES (100, 100);\nUPDATE c SET v = 2 WHERE k = 1;\n"
                          "INSERT INTO c VALUES (200, 200);\nINSERT INTO c VALUES (300, 300);\nCOMMIT;\n")
                r = subprocess.run([PSQL, "-X", "-A", "-t"], input=script, env=self.srv.pg_env(),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.stdout.splitlines(), ["BEGIN", "INSERT 0 1", "ROLLBACK"])
                self.assertIn("Write-write conflict", r.stderr)
                self.assertEqual(r.stderr.count("current transaction is aborted"), 2, r.stderr)
                a.commit()
                a.autocommit = True
                self.assertEqual(self.rows(a, "SELECT k, v FROM c ORDER BY k"), [("1", "3")])
        finally:
            a.close()
            b.close()

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_psql_script_with_a_failed_block_answers_rollback(self):
        self.assertEqual(self.psql("CREATE TABLE t (a INT)"), ("CREATE TABLE", ""))
        script = "BEGIN;\nINSERT INTO t VALUES (1);\nSELECT 1;\nINSERT INTO t VALUES (2);\nCOMMIT;\n"
        r = subprocess.run([PSQL, "-X", "-A", "-t"], input=script, env=self.srv.pg_env(),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.splitlines(), ["BEGIN", "INSERT 0 1", "ROLLBACK"])
        self.assertIn("ERROR:  current transaction is aborted, commands ignored until end of transaction block",
                      r.stderr)
        self.assertEqual(self.psql("SELECT count(*) FROM t"), ("0", ""))

    def test_rows_come_in_the_stores_key_order(self):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE k (n INT, g TEXT)")
                # Row ids 1 .. 12; keys k/1, k/10, k/11, k/12, k/2, ... k/9.
                groups = ["a", "b", "b", "b", "b", "b", "b", "b", "b", "c", "b", "a"]
                cur.execute("INSERT INTO k VALUES " + ", ".join("(%d, '%s')" % (i + 1, g) for i, g in enumerate(groups)))
            key_order = [1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9]
            self.assertEqual([int(r[0]) for r in self.rows(conn, "SELECT n FROM k")], key_order)
            # Ties of ORDER BY and the groups of GROUP BY follow the same order.
            self.assertEqual([int(r[0]) for r in self.rows(conn, "SELECT n FROM k ORDER BY g")],
                             [1, 12, 11, 2, 3, 4, 5, 6, 7, 8, 9, 10])
            self.assertEqual([int(r[0]) for r in self.rows(conn, "SELECT n FROM k ORDER BY g DESC")],
                             [10, 11, 2, 3, 4, 5, 6, 7, 8, 9, 1, 12])
            self.assertEqual(self.rows(conn, "SELECT g, COUNT(*) FROM k GROUP BY g"),
                             [("a", "2"), ("c", "1"), ("b", "9")])
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
