"""UPDATE, DELETE, DROP TABLE, ALTER TABLE and table permission rules through the PostgreSQL
front end of the built server over a store in a temporary directory, driven with `psql -X
-A` (headers, command tags, error texts) and psycopg2; row ids across a kill -9."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server

PSQL = shutil.which("psql")


@unittest.skipUnless(PSQL, "psql not installed")
class SqlChangeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.srv = None
        self.restart()

    def tearDown(self):
        self.srv.stop()
        self.tmp.cleanup()

    def restart(self, kill=False):
        """Starts the server over the same store; with `kill`, kills the running one first."""
        if self.srv is not None:
            if kill:
                self.srv.proc.kill()
                self.srv.proc.wait(timeout=30)
            self.srv.stop()
        self.srv = Server(pg=True, args=["--pg-data-dir", os.path.join(self.tmp.name, "pgdata")])
        self.srv.start()
        self.srv.wait_pg()

    def sql(self, text):
        """(stdout, stderr) of `psql -X -A -c text`: header, rows and footer, or the error."""
        r = subprocess.run([PSQL, "-X", "-A", "-c", text], env=self.srv.pg_env(), capture_output=True,
                           text=True, timeout=30)
        return r.stdout.strip("\n"), r.stderr.strip("\n")

    def expect(self, steps):
        """Runs (sql, stdout, stderr) steps in order; stdout of a SELECT without its footer."""
        for text, out, err in steps:
            with self.subTest(sql=text):
                got_out, got_err = self.sql(text)
                if got_out.endswith(")") and "\n(" in got_out:
                    got_out = got_out[:got_out.rindex("\n(")]
                elif got_out.startswith("(") and got_out.endswith(")"):
                    got_out = ""
                self.assertEqual((got_out, got_err), (out, err))

    def test_update_and_delete(self):
        self.expect([
            ("CREATE TABLE s (a INT, b INT)", "CREATE TABLE", ""),
            ("INSERT INTO s VALUES (1, 2), (3, 4)", "INSERT 0 2", ""),
            ("UPDATE s SET a = b, b = a", "UPDATE 2", ""),
            ("SELECT * FROM s", "a|b\n2|1\n4|3", ""),
            ("UPDATE s SET b = b * 10 WHERE a = 4", "UPDATE 1", ""),
            ("SELECT * FROM s", "a|b\n2|1\n4|30", ""),
            ("CREATE TABLE d (a INT)", "CREATE TABLE", ""),
            ("INSERT INTO d VALUES (1), (1), (1), (2)", "INSERT 0 4", ""),
            ("DELETE FROM d WHERE a = 1", "DELETE 3", ""),
            ("SELECT a FROM d", "a\n2", ""),
            ("CREATE TABLE n (id INT NOT NULL, v TEXT)", "CREATE TABLE", ""),
            ("INSERT INTO n VALUES (1, 'x'), (2, 'y')", "INSERT 0 2", ""),
            ("UPDATE n SET id = NULL WHERE id = 2", "",
             "ERROR:  Constraint violation: NOT NULL constraint failed: n.id"),
            ("UPDATE n SET v = 1", "", "ERROR:  Type error: Column 'v' of type Text cannot hold a value of kind Int"),
            ("SELECT * FROM n", "id|v\n1|x\n2|y", ""),
        ])

    def test_changes_inside_a_transaction(self):
        import psycopg2
        conn = psycopg2.connect(host="127.0.0.1", port=self.srv.pg_port, user="tester", dbname="brivak",
                                sslmode="disable", connect_timeout=10)
        try:
            cur = conn.cursor()  # psycopg2 opens a transaction before the first statement
            cur.execute("CREATE TABLE t (id INT)")
            cur.execute("INSERT INTO t VALUES (1), (2), (3)")
            conn.commit()
            cur.execute("DELETE FROM t WHERE id >= 2")
            self.assertEqual(cur.rowcount, 2)
            cur.execute("UPDATE t SET id = 10")
            self.assertEqual(cur.rowcount, 1)
            self.assertEqual(self.sql("SELECT id FROM t")[0], "id\n1\n2\n3\n(3 rows)")  # not yet committed
            conn.rollback()
            self.assertEqual(self.sql("SELECT id FROM t")[0], "id\n1\n2\n3\n(3 rows)")
            cur.execute("UPDATE t SET id = id + 100 WHERE id = 2")
            conn.commit()
            self.assertEqual(self.sql("SELECT id FROM t")[0], "id\n1\n102\n3\n(3 rows)")
        finally:
            conn.close()

    def test_alter_and_drop(self):
        self.expect([
            ("CREATE TABLE al (a INT, m TEXT, z INT)", "CREATE TABLE", ""),
            ("INSERT INTO al VALUES (1, 'one', 10), (2, 'two', 20)", "INSERT 0 2", ""),
            ("ALTER TABLE al ADD COLUMN b TEXT", "ALTER TABLE", ""),
            ("SELECT * FROM al", "a|m|z|b\n1|one|10|\n2|two|20|", ""),
            ("ALTER TABLE al DROP COLUMN m", "ALTER TABLE", ""),
            ("SELECT * FROM al", "a|z|b\n1|10|\n2|20|", ""),
            ("ALTER TABLE al RENAME TO al2", "ALTER TABLE", ""),
            ("SELECT * FROM al2", "a|z|b\n1|10|\n2|20|", ""),
            ("SELECT * FROM al", "", ""),
            ("CREATE TABLE x (a INT)", "CREATE TABLE", ""),
            ("INSERT INTO x VALUES (5)", "INSERT 0 1", ""),
            ("ALTER TABLE al2 RENAME TO x", "", "ERROR:  Invalid argument: Table 'x' already exists"),
            ("ALTER TABLE al2 RENAME COLUMN a TO z", "", "ERROR:  Invalid argument: Column 'z' already exists in table 'al2'"),
            ("DROP TABLE x, nosuch", "", "ERROR:  Table not found: nosuch"),
            ("SELECT a FROM x", "a\n5", ""),
            ("DROP TABLE x", "DROP TABLE", ""),
            ("CREATE TABLE x (a INT)", "CREATE TABLE", ""),
            ("SELECT a FROM x", "a", ""),
        ])

    def test_permission_rules(self):
        self.expect([
            ("CREATE TABLE p (a INT)", "CREATE TABLE", ""),
            ("INSERT INTO p VALUES (1)", "INSERT 0 1", ""),
            ("DEFINE TABLE p PERMISSIONS FOR select WHERE false", "DEFINE", ""),
            ("SELECT * FROM p", "", "ERROR:  Permission denied: Select denied on table 'p' by table permission rule"),
            ("INSERT INTO p VALUES (2)", "",
             "ERROR:  Permission denied: Create not permitted on table 'p' (no matching permission rule)"),
            ("CREATE TABLE q (a INT, b TEXT)", "CREATE TABLE", ""),
            ("INSERT INTO q VALUES (1, 'x'), (2, 'y'), (3, 'z')", "INSERT 0 3", ""),
            ("DEFINE TABLE q PERMISSIONS FOR select WHERE a > 1 FOR update WHERE a > 2", "DEFINE", ""),
            ("SELECT * FROM q", "a|b\n2|y\n3|z", ""),
            ("SELECT b FROM q", "b\ny\nz", ""),
            ("UPDATE q SET b = 'w'", "UPDATE 1", ""),
            ("SELECT * FROM q", "a|b\n2|y\n3|w", ""),
            ("DELETE FROM q", "", "ERROR:  Permission denied: Delete not permitted on table 'q' (no matching permission rule)"),
        ])

    def test_row_ids_after_deleting_the_smallest_and_a_kill(self):
        self.expect([
            ("CREATE TABLE r (k INT)", "CREATE TABLE", ""),
            ("INSERT INTO r VALUES (1), (2), (3)", "INSERT 0 3", ""),
            ("DELETE FROM r WHERE k = 1", "DELETE 1", ""),
        ])
        self.restart(kill=True)
        self.expect([
            ("CREATE TABLE r (k INT)", "", "ERROR:  Invalid argument: Table 'r' already exists"),
            ("SELECT k FROM r", "k\n2\n3", ""),
            ("INSERT INTO r VALUES (4)", "INSERT 0 1", ""),
            ("INSERT INTO r VALUES (5)", "INSERT 0 1", ""),
            ("SELECT k FROM r", "k\n2\n3\n4\n5", ""),
        ])


if __name__ == "__main__":
    unittest.main()
