"""Black-box tests of aggregate queries: a server with --pg-data-dir driven by `psql -X -A`
(exact headers and texts) and psycopg2 (bulk loads): COUNT, SUM, AVG/MEAN, MEDIAN, STDDEV
and COUNT DISTINCT with GROUP BY, HAVING and ORDER BY, the answer over empty tables, the
same groups below and from the parallel-fold threshold on, the refusals of what the
aggregate evaluator cannot compute, and pgbench's point scripts over a PRIMARY KEY table."""

import os
import shutil
import statistics
import subprocess
import tempfile
import unittest

from harness import Server

PSQL = shutil.which("psql")
PGBENCH = shutil.which("pgbench")

# Rows at which the fold of a plain-column aggregate query goes parallel.
PARALLEL_ROWS = 100000


class SqlAggregateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.srv = Server(pg=True, args=["--pg-data-dir", os.path.join(cls.tmp.name, "pgdata")])
        cls.srv.start()
        cls.srv.wait_pg()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.tmp.cleanup()

    def psql(self, sql):
        """(stdout, stderr) of `psql -X -A -c sql`: header, rows and the row-count footer."""
        r = subprocess.run([PSQL, "-X", "-A", "-c", sql], env=self.srv.pg_env(),
                           capture_output=True, text=True, timeout=60)
        return r.stdout.strip("\n"), r.stderr.strip("\n")

    def connect(self):
        return self.srv.pg_connect()

    def execute_all(self, statements):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                for sql in statements:
                    cur.execute(sql)
        finally:
            conn.close()

    def load(self, table, columns, rows, batch=2000):
        """Creates `table` and inserts `rows` (tuples of SQL literal texts) in multi-row
        INSERTs of `batch` rows."""
        statements = ["CREATE TABLE %s (%s)" % (table, columns)]
        for start in range(0, len(rows), batch):
            values = ", ".join("(" + ", ".join(r) + ")" for r in rows[start:start + batch])
            statements.append("INSERT INTO %s VALUES %s" % (table, values))
        self.execute_all(statements)

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_functions_names_and_empty_tables(self):
        self.load("e0", "x INT", [])
        self.load("m", "x INT", [(str(x),) for x in (1, 2, 3, 4)])
        self.load("m3", "x INT", [(str(x),) for x in (3, 1, 2)])
        cases = [
            ("SELECT COUNT(*), SUM(x) FROM e0", "count(*)|sum(x)\n0|\n(1 row)"),
            ("SELECT COUNT(*), SUM(x) FROM e0 GROUP BY x", "count(*)|sum(x)\n(0 rows)"),
            ("SELECT MEDIAN(x), AVG(x), STDDEV(x), SUM(x) FROM m",
             "median(x)|avg(x)|stddev(x)|sum(x)\n2.5|2.5|1.2909944487358056|10\n(1 row)"),
            ("SELECT MEDIAN(x) FROM m3", "median(x)\n2\n(1 row)"),
            ("SELECT COUNT(*), sum(x), MEAN(x), COUNT(DISTINCT x) FROM m",
             "count(*)|sum(x)|avg(x)|count(distinct x)\n4|10|2.5|4\n(1 row)"),
            ("SELECT SUM(x) / COUNT(*) AS q, COUNT(*) / 0 FROM m", "q|count(*) / 0\n2.5|\n(1 row)"),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.psql(sql), (want, ""))

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_group_by_having_order_by(self):
        # g: a a b c b a d d d d
        groups = ["a", "a", "b", "c", "b", "a", "d", "d", "d", "d"]
        self.load("t", "id INT, g TEXT, v INT",
                  [(str(i), "'%s'" % g, str(i * 10)) for i, g in enumerate(groups)])
        cases = [
            ("SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING COUNT(*) > 1 ORDER BY c DESC",
             "g|c\nd|4\na|3\nb|2\n(3 rows)"),
            ("SELECT g, COUNT(*) AS c FROM t GROUP BY g HAVING c > 1", "g|c\n(0 rows)"),
            # The ungrouped column is the group's first row; groups keep first appearance in
            # the store's key order of the row ids (1, 10, 2, ..., 9): id 9 is row 10.
            ("SELECT g, id, MIN(v), MAX(v) FROM t GROUP BY g",
             "g|id|min(v)|max(v)\na|0|0|50\nd|9|60|90\nb|2|20|40\nc|3|30|30\n(4 rows)"),
            ("SELECT g, SUM(v) FROM t WHERE id > 2 GROUP BY g ORDER BY g DESC LIMIT 2 OFFSET 1",
             "g|sum(v)\nc|30\nb|40\n(2 rows)"),
            ("SELECT * FROM t GROUP BY g HAVING SUM(v) > 50", "g|sum(v)\na|60\nd|300\nb|60\n(3 rows)"),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.psql(sql), (want, ""))

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_refuses_what_it_cannot_compute(self):
        self.load("r", "a TEXT, n INT", [("'x'", "1"), ("'y'", "2")])
        cases = [
            ("SELECT UPPER(a), COUNT(*) FROM r GROUP BY a",
             "ERROR:  Not implemented: Function not yet supported: UPPER"),
            ("SELECT a || 'x', COUNT(*) FROM r GROUP BY a",
             "ERROR:  Not implemented: Expression not yet supported: ||"),
            ("SELECT SUM(CASE WHEN n > 1 THEN 1 ELSE 0 END) FROM r",
             "ERROR:  Not implemented: Expression not yet supported: CASE"),
            ("SELECT SUM(COUNT(n)) FROM r", "ERROR:  Not implemented: Nested aggregates not yet supported"),
            ("SELECT COUNT(*) FROM r GROUP BY MAX(n)",
             "ERROR:  Not implemented: Nested aggregates not yet supported"),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.psql(sql), ("", want))

    @unittest.skipUnless(PGBENCH, "pgbench not installed")
    def test_pgbench_point_scripts_run_without_errors(self):
        # PRIMARY KEY is accepted (and, like every constraint but NOT NULL, not enforced).
        self.load("kv", "k INT PRIMARY KEY, v INT", [(str(k), "0") for k in range(1, 101)])
        self.execute_all(["CREATE TABLE ins (k INT, v INT)"])
        scripts = {
            "select": "\\set k random(1, 100)\nSELECT v FROM kv WHERE k = :k;\n",
            "insert": "\\set k random(1, 100)\nINSERT INTO ins VALUES (:k, 1);\n",
        }
        for name, body in scripts.items():
            with self.subTest(script=name):
                path = os.path.join(self.tmp.name, name + ".sql")
                with open(path, "w") as f:
                    f.write(body)
                r = subprocess.run([PGBENCH, "-n", "-M", "simple", "-f", path, "-c", "4", "-j", "2", "-t", "25"],
                                   env=self.srv.pg_env(), capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("number of transactions actually processed: 100/100", r.stdout)
                self.assertIn("number of failed transactions: 0 ", r.stdout)
        self.assertEqual(self.psql("SELECT COUNT(*) FROM ins"), ("count(*)\n100\n(1 row)", ""))

    def test_same_groups_below_and_from_the_parallel_threshold(self):
        # PARALLEL_ROWS rows; the last one opens a group of its own, so the first
        # PARALLEL_ROWS - 1 rows (folded sequentially) must give exactly the other groups.
        n = PARALLEL_ROWS
        rows = []
        for i in range(n):
            g = (i * 7919) % 97 if i < n - 1 else 1000
            rows.append((str(i), str(g), str((i * 31) % 1009), "'r%d'" % i))
        self.load("big", "id INT, g INT, x INT, tag TEXT", rows)

        def expected_groups(kept):
            """The groups of `kept` rows in order of first appearance, the rows read in the
            store's key order of their row ids (row i has id i + 1: 1, 10, 100, ..., 2)."""
            order, members = [], {}
            for i, g, x, tag in sorted(kept, key=lambda r: str(int(r[0]) + 1)):
                if g not in members:
                    order.append(g)
                    members[g] = (tag.strip("'"), [])
                members[g][1].append(int(x))
            out = []
            for g in order:
                tag, xs = members[g]
                med = statistics.median(xs)
                out.append((g, tag, str(len(xs)), str(min(xs)), str(max(xs)),
                            str(int(med)) if med == int(med) else str(med)))
            return out

        sql = "SELECT g, tag, COUNT(*), MIN(x), MAX(x), MEDIAN(x) FROM big%s GROUP BY g"
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(sql % (" WHERE id < %d" % (n - 1)))
                below = cur.fetchall()
                cur.execute(sql % "")
                at = cur.fetchall()
        finally:
            conn.close()
        self.assertEqual(below, expected_groups(rows[:-1]))
        self.assertEqual(at, expected_groups(rows))


if __name__ == "__main__":
    unittest.main()
