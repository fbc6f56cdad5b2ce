"""Black-box tests of SELECT over joins on the persistent store: a server with --pg-data-dir,
driven by psql (-X -A) and psycopg2."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server

PSQL = shutil.which("psql")

TABLES = [
    "CREATE TABLE a (id INT, name TEXT)",
    "INSERT INTO a VALUES (1, 'ann'), (2, 'bob'), (NULL, 'nul'), (4, 'dan')",
    "CREATE TABLE b (a_id INT, x TEXT)",
    "INSERT INTO b VALUES (2, 'b2'), (1, 'b1'), (NULL, 'bn'), (2, 'b2bis'), (9, 'b9')",
    "CREATE TABLE c (k INT)",
    "INSERT INTO c VALUES (10), (20), (30)",
    "CREATE TABLE e (a_id INT, y TEXT)",
]


class SqlJoinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.srv = Server(pg=True, args=["--pg-data-dir", os.path.join(cls.tmp.name, "pgdata")])
        cls.srv.start()
        cls.srv.wait_pg()
        conn = cls.connect()
        try:
            for sql in TABLES:
                with conn.cursor() as cur:
                    cur.execute(sql)
        finally:
            conn.close()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.tmp.cleanup()

    @classmethod
    def connect(cls):
        import psycopg2
        conn = psycopg2.connect(host="127.0.0.1", port=cls.srv.pg_port, user="tester", dbname="brivak",
                                sslmode="disable", connect_timeout=10)
        conn.autocommit = True
        return conn

    def psql(self, sql):
        """(stdout, stderr) of `psql -X -A -c sql`: the header line, the rows, the row count."""
        r = subprocess.run([PSQL, "-X", "-A", "-c", sql], env=self.srv.pg_env(),
                           capture_output=True, text=True, timeout=30)
        return r.stdout.strip("\n"), r.stderr.strip("\n")

    def query(self, sql):
        """(column names, rows) through psycopg2."""
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(sql)
                return [d[0] for d in cur.description], cur.fetchall()
        finally:
            conn.close()

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_psql_join_answers(self):
        inner = "id|name|a_id|x\n1|ann|1|b1\n2|bob|2|b2\n2|bob|2|b2bis\n|nul||bn\n(4 rows)"
        cases = [
            # The header is every qualified key in byte order; NULL keys meet NULL keys.
            ("SELECT * FROM a JOIN b ON a.id = b.a_id",
             inner, ""),
            ("SELECT * FROM a JOIN b ON b.a_id = a.id",
             inner, ""),
            ("SELECT * FROM a NATURAL JOIN b", "", "ERROR:  Not implemented: NATURAL JOIN not yet supported"),
            ("SELECT * FROM (SELECT 1) s JOIN b ON s.x = b.x", "",
             "ERROR:  Not implemented: Subqueries in FROM not yet supported"),
            ("SELECT * FROM a, b", "",
             "ERROR:  Not implemented: Multi-table queries (comma-separated) not yet supported"),
            ("SELECT a.id FROM a JOIN b ON a.id = b.a_id LIMIT 1+1", "",
             "ERROR:  Invalid argument: LIMIT/OFFSET must be an integer literal"),
        ]
        for sql, out, err in cases:
            with self.subTest(sql=sql):
                got_out, got_err = self.psql(sql)
                self.assertEqual(got_err, err)
                self.assertEqual(got_out, out)

    def test_join_kinds_rows_and_order(self):
        cases = [
            # Cross join: left-major, right rows in their order within each left row.
            ("SELECT a.name, c.k FROM a CROSS JOIN c WHERE a.id IN (1, 2)",
             ["name", "k"], [("ann", "10"), ("ann", "20"), ("ann", "30"),
                             ("bob", "10"), ("bob", "20"), ("bob", "30")]),
            # An empty right side adds no keys: only a's columns, every row of a.
            ("SELECT * FROM a LEFT JOIN e ON a.id = e.a_id",
             ["id", "name"], [("1", "ann"), ("2", "bob"), (None, "nul"), ("4", "dan")]),
            ("SELECT * FROM a JOIN e ON a.id = e.a_id", [], []),
            # FULL: matches in left order, unmatched left rows in place, unmatched right last.
            ("SELECT a.name, b.x FROM a FULL JOIN b ON a.id = b.a_id",
             ["name", "x"], [("ann", "b1"), ("bob", "b2"), ("bob", "b2bis"), ("nul", "bn"),
                             ("dan", None), (None, "b9")]),
            ("SELECT a.name, b.x FROM a RIGHT JOIN b ON a.id = b.a_id",
             ["name", "x"], [("ann", "b1"), ("bob", "b2"), ("bob", "b2bis"), ("nul", "bn"), (None, "b9")]),
            # The nested loop (a condition that is no plain equality) gives the same rows.
            ("SELECT a.name, b.x FROM a LEFT JOIN b ON a.id = b.a_id AND b.x <> 'b2bis'",
             ["name", "x"], [("ann", "b1"), ("bob", "b2"), ("nul", "bn"), ("dan", None)]),
            ("SELECT b.x, t.x FROM b JOIN b t USING (a_id) WHERE b.x = 'b2'",
             ["x", "x"], [("b2", "b2"), ("b2", "b2bis")]),
            # WHERE, then ORDER BY, then OFFSET before LIMIT.
            ("SELECT b.x FROM a JOIN b ON a.id = b.a_id WHERE a.id > 0 ORDER BY b.x DESC LIMIT 2 OFFSET 1",
             ["x"], [("b2",), ("b1",)]),
            ("SELECT a.name, b.x AS bx FROM a LEFT JOIN b ON a.id = b.a_id ORDER BY x DESC, name",
             ["name", "bx"], [("nul", "bn"), ("bob", "b2bis"), ("bob", "b2"), ("ann", "b1"), ("dan", None)]),
            # Select items are evaluated over the joined row; a qualified column reads its side.
            ("SELECT a.id + 1 AS n, upper(b.x), b.a_id FROM a JOIN b ON a.id = b.a_id WHERE a.id = 1",
             ["n", "upper()", "a_id"], [("2", "B1", "1")]),
            # A three-table chain, then t.* expanding one leaf's columns.
            ("SELECT a.name, b.x, c.k FROM a JOIN b ON a.id = b.a_id JOIN c ON c.k = a.id * 10 ORDER BY c.k",
             ["name", "x", "k"], [("ann", "b1", "10"), ("bob", "b2", "20"), ("bob", "b2bis", "20")]),
            ("SELECT b.* FROM a JOIN b ON a.id = b.a_id WHERE a.id = 1", ["a_id", "x"], [("1", "b1")]),
            ("SELECT 1 AS one FROM c CROSS JOIN c t", ["one"], [("1",)] * 9),
            ("SELECT DISTINCT a.name FROM a JOIN b ON a.id = b.a_id", ["name"], [("ann",), ("bob",), ("nul",)]),
        ]
        for sql, columns, rows in cases:
            with self.subTest(sql=sql):
                got_columns, got_rows = self.query(sql)
                self.assertEqual(got_rows, rows)
                if rows:
                    self.assertEqual(got_columns, columns)

    def test_aggregates_over_joins(self):
        cases = [
            ("SELECT count(*) FROM a JOIN b ON a.id = b.a_id", [("4",)]),
            ("SELECT count(*) FROM a JOIN b ON a.id = b.a_id WHERE b.x LIKE 'b2%'", [("2",)]),
            ("SELECT a.name, count(*) AS n FROM a LEFT JOIN b ON a.id = b.a_id GROUP BY a.name ORDER BY n DESC, a.name",
             [("bob", "2"), ("ann", "1"), ("dan", "1"), ("nul", "1")]),
        ]
        for sql, rows in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.query(sql)[1], rows)

    def test_permission_rules_hold_on_every_leaf(self):
        import psycopg2
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE pa (id INT, owner TEXT, secret TEXT)")
                cur.execute("INSERT INTO pa VALUES (1, 'ann', 's1'), (2, 'bob', 's2'), (4, 'ann', 's4')")
                cur.execute("CREATE TABLE pz (id INT)")
                cur.execute("INSERT INTO pz VALUES (1)")
                # The condition reads a column the statement does not name.
                cur.execute("DEFINE TABLE pa PERMISSIONS FOR select WHERE owner = 'ann'")
                cur.execute("DEFINE TABLE pz PERMISSIONS FOR select WHERE false")
        finally:
            conn.close()
        cases = [
            ("SELECT a.name, pa.secret FROM a JOIN pa ON a.id = pa.id ORDER BY a.name",
             [("ann", "s1"), ("dan", "s4")]),
            ("SELECT a.name, pa.secret FROM a LEFT JOIN pa ON a.id = pa.id ORDER BY a.name",
             [("ann", "s1"), ("bob", None), ("dan", "s4"), ("nul", None)]),
            ("SELECT count(*) FROM a CROSS JOIN pa", [("8",)]),
        ]
        for sql, rows in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.query(sql)[1], rows)
        with self.assertRaises(psycopg2.Error) as caught:
            self.query("SELECT * FROM a JOIN pz ON a.id = pz.id")
        self.assertIn("Select denied on table 'pz' by table permission rule", str(caught.exception))

    def test_join_inside_a_transaction_reads_its_writes(self):
        conn = self.connect()
        other = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE tx (a_id INT, z TEXT)")
                cur.execute("BEGIN")
                cur.execute("INSERT INTO tx VALUES (4, 'mine')")
                cur.execute("SELECT a.name, tx.z FROM a JOIN tx ON a.id = tx.a_id")
                self.assertEqual(cur.fetchall(), [("dan", "mine")])
            with other.cursor() as cur:  # another connection does not see the open transaction
                cur.execute("SELECT a.name, tx.z FROM a JOIN tx ON a.id = tx.a_id")
                self.assertEqual(cur.fetchall(), [])
            with conn.cursor() as cur:
                cur.execute("ROLLBACK")
                cur.execute("SELECT a.name, tx.z FROM a JOIN tx ON a.id = tx.a_id")
                self.assertEqual(cur.fetchall(), [])
        finally:
            conn.close()
            other.close()


if __name__ == "__main__":
    unittest.main()
